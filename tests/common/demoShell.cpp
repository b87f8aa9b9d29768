/*
 * Drives the demo program by writing shell commands to its input and picking the answers out of
 * its output. set() sends a command and waits for nothing, while get() waits for the line that
 * carries its answer; getInt(), rate() and waitForArray() are built on get(). exit() ends the
 * process and is also what the destructor calls.
 */
#include "demoShell.h"

#include <chrono>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "loopback.h"

namespace {

std::vector<std::string> demoArguments(const std::string &demoPath, const std::string &script)
{
    std::vector<std::string> argv{demoPath};
    if (!script.empty())
        argv.push_back(script);
    return argv;
}

}  // namespace

// httpPort_ is declared before process_ and so initialised first, which the HTTP_PORT entry relies
// on.
DemoShell::DemoShell(const std::string &demoPath, const std::string &script)
    : httpPort_(freePort()),
      process_(demoArguments(demoPath, script), ZELTO_SOURCE_DIR,
               {"HTTP_PORT=" + std::to_string(httpPort_)})
{
}

DemoShell::~DemoShell()
{
    exit();
}

void DemoShell::set(const std::string &port, const std::string &name, const std::string &value)
{
    process_.write("paramSet " + port + " " + name + " " + value + "\n");
}

void DemoShell::set(const std::string &port, const std::string &name, long value)
{
    set(port, name, std::to_string(value));
}

std::string DemoShell::get(const std::string &port, const std::string &name)
{
    // The answer is recognised by this prefix and may stand anywhere in the line, for example
    // after a prompt. For port "P" and name "N", the line "> P N = 5" gives "5".
    const std::string prefix = port + " " + name + " = ";
    process_.write("paramGet " + port + " " + name + "\n");
    std::string line = process_.waitForLine(prefix);
    size_t at = line.find(prefix);
    return at == std::string::npos ? "?" : line.substr(at + prefix.size());
}

long DemoShell::getInt(const std::string &port, const std::string &name)
{
    std::string value = get(port, name);
    char *end = nullptr;
    long number = strtol(value.c_str(), &end, 10);
    // Text that does not start with a number, such as the "?" of get(), gives -1.
    return end && end != value.c_str() ? number : -1;
}

double DemoShell::rate(const std::string &port, const std::string &name, double seconds)
{
    auto t0 = std::chrono::steady_clock::now();
    long first = getInt(port, name);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    long last = getInt(port, name);
    // The time is measured around both reads rather than taken from `seconds`, as each read costs
    // a round trip: 100 to 150 in 2.5 s is 20 a second.
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return (last - first) / elapsed;
}

bool DemoShell::waitForArray(const std::string &port, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (getInt(port, "UNIQUE_ID") > 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

int DemoShell::exit()
{
    // A second call, as from the destructor after an explicit exit(), writes nothing because the
    // input is closed, and wait() returns the stored status again.
    if (!process_.started())
        return -1;
    process_.write("exit\n");
    process_.closeInput();
    int status = process_.wait(std::chrono::seconds(30));
    // -1 also stands for an end by a signal; the process is then already reaped and signal() does
    // nothing.
    if (status == -1)
        process_.signal(SIGKILL);
    return status;
}
