/*
 * Forks and executes the demo on its own port, then observes it from outside through HTTP, /proc
 * and waitpid. The running() method collects the exit status and remembers it, and both the
 * waiting methods and the destructor rely on it to notice an early end. The descriptor and memory
 * readings leave the process undisturbed, so tests can compare them before and after a load.
 */
#include "demoProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "zeltoTestSupport.h"

using namespace zeltotest;

DemoProcess::DemoProcess(const std::map<std::string, std::string> &environment)
{
    port_ = freePort();
    // Taken before the fork, so the child can tell whether its parent is still the same process.
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        /* A test that a sanitizer halts skips the destructor: the demo then
         * ends with the thread that started it instead of holding its port
         * and threads. */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended before prctl took effect, no death signal would ever come; a changed
        // parent pid reveals that case.
        if (getppid() != parent)
            _exit(127);
        setenv("HTTP_PORT", std::to_string(port_).c_str(), 1);
        // Applied after HTTP_PORT, so an entry of that name would replace the chosen port while
        // port() kept the old one.
        for (const auto &entry : environment)
            setenv(entry.first.c_str(), entry.second.c_str(), 1);
        /* An instrumented build keeps freed memory in quarantine; a small one
         * lets resident memory show whether the server returns what it used. */
        if (const char *asan = getenv("ASAN_OPTIONS")) {
            std::string options = std::string(asan) + ":quarantine_size_mb=16";
            setenv("ASAN_OPTIONS", options.c_str(), 1);
        }
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 1);
        execl(ZELTO_DEMO_PATH, ZELTO_DEMO_PATH, "-S", ZELTO_SOURCE_DIR "/tests/hostile/st.cmd",
              (char *)nullptr);
        // Reached only when execl fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test process.
        _exit(127);
    }
}

DemoProcess::~DemoProcess()
{
    if (pid_ <= 0 || !running())
        return;
    kill(pid_, SIGTERM);
    // 100 polls of 100 ms give the 10 s of grace, and running() reaps the process as soon as it
    // ends.
    for (int i = 0; i < 100; i++) {
        if (!running())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

bool DemoProcess::running()
{
    // A child can be reaped only once. After that waitpid no longer returns pid_, which would read
    // as still running, so the stored status has to answer.
    if (exitStatus_ != -1)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exitStatus_ = status;
        return false;
    }
    return true;
}

bool DemoProcess::waitUntilListed(double seconds)
{
    return eventually(seconds,
                      [&] {
                          // An ended process satisfies the condition just to stop the wait early;
                          // the running() after the wait then turns the result into false.
                          if (!running())
                              return true;
                          return splitReply(httpGet(port_, "/")).body.find("CAM1.jpg") !=
                                 std::string::npos;
                      }) &&
           running();
}

bool DemoProcess::waitUntilServing(double seconds)
{
    return eventually(seconds,
                      [&] {
                          if (!running())
                              return true;
                          /* The content page answers every path with 200 until the script has
         * created the stream, so only an image counts. */
                          Reply reply = splitReply(httpGet(port_, "/CAM1.jpg"));
                          return !reply.headerLines.empty() &&
                                 reply.headerLines[0] == "HTTP/1.0 200 OK" &&
                                 headerValue(reply, "Content-Type") == "image/jpeg";
                      }) &&
           running();
}

long DemoProcess::residentKiB() const
{
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return atol(line.c_str() + 6);
    // Reached when the file can't be opened or has no VmRSS line.
    return -1;
}

int DemoProcess::openDescriptors() const
{
    DIR *dir = opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
    if (!dir)
        return -1;
    int count = 0;
    // The dot test skips the "." and ".." entries. The directory handle belongs to the test
    // process, so it doesn't add to the demo's count.
    while (struct dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            count++;
    closedir(dir);
    return count;
}

int DemoProcess::settledDescriptors() const
{
    int count = openDescriptors();
    for (int i = 0; i < 30; i++) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        int now = openDescriptors();
        // Two equal samples a second apart end the loop: 12, 10, 10 returns 10 after two seconds.
        // If the count never settles, the last sample is returned.
        if (now == count)
            break;
        count = now;
    }
    return count;
}

double soakSeconds()
{
    const char *text = getenv("ZELTO_SOAK_SECONDS");
    double seconds = text ? atof(text) : 0;
    // Unset, zero, negative and non-numeric values all fall back to 60, since atof gives 0 for
    // text it can't parse.
    return seconds > 0 ? seconds : 60;
}
