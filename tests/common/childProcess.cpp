/*
 * Runs a program under fork and execve with its three standard streams on pipes. The constructor
 * keeps the parent's ends, write() and closeInput() work the input, and pump() is the single place
 * that reads, appending to out_ and err_. Both waitForLine() and wait() call pump() in short
 * turns, so output gathers while either of them waits. scanned_ marks how far waitForLine() has
 * looked through out_, and reaped_ records in wait() that the pid has been collected.
 */
#include "childProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const std::string &dir,
                           const std::vector<std::string> &environment)
{
    /* Everything the child needs is prepared before fork. */
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    // execve finds the end of both arrays by a null pointer.
    args.push_back(nullptr);
    /* getenv takes the first entry of a name, so the additions go first. */
    std::vector<char *> env;
    for (const std::string &e : environment)
        env.push_back(const_cast<char *>(e.c_str()));
    for (char **e = environ; *e; e++)
        env.push_back(*e);
    env.push_back(nullptr);

    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The child must drop in[1] as well: while it held a write end of its own input, it would
        // never see that input end.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        if (!dir.empty() && chdir(dir.c_str()) != 0)
            _exit(126);
        // execve does not search PATH, so argv[0] has to be a path; a relative one is resolved
        // after the chdir. A failed chdir or execve shows up as exit status 126 or 127, while
        // started() is still true.
        execve(args[0], args.data(), env.data());
        _exit(127);
    }
    // With out[1] or err[1] left open here, reading would never reach the end of the child's
    // output.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    outFd_ = out[0];
    errFd_ = err[0];
}

ChildProcess::~ChildProcess()
{
    // After reaping, the system may give the pid to another process, so it is no longer signalled.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
    for (int fd : {in_, outFd_, errFd_})
        if (fd >= 0)
            close(fd);
}

void ChildProcess::write(const std::string &text)
{
    /* A child that has ended closes the pipe: the write then fails, which the
     * test sees in the child's status, instead of ending the test by SIGPIPE. */
    static const bool pipeSignalIgnored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)pipeSignalIgnored;
    if (in_ >= 0 && ::write(in_, text.data(), text.size()) < 0) {
        close(in_);
        in_ = -1;
    }
}

void ChildProcess::closeInput()
{
    if (in_ >= 0)
        close(in_);
    in_ = -1;
}

void ChildProcess::signal(int sig)
{
    if (pid_ > 0 && !reaped_ && sig != 0)
        kill(pid_, sig);
}

/* Reads what is available within the time; false when both outputs ended. */
bool ChildProcess::pump(std::chrono::milliseconds limit)
{
    // poll skips negative descriptors, so an output that has ended needs no special case.
    struct pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (outFd_ < 0 && errFd_ < 0)
        return false;
    int n = poll(fds, 2, static_cast<int>(limit.count()));
    if (n <= 0)
        return true;
    int *fdOf[2] = {&outFd_, &errFd_};
    std::string *textOf[2] = {&out_, &err_};
    for (int i = 0; i < 2; i++) {
        // POLLHUP counts as readable because a closed pipe may still hold data; only a read of 0
        // or an error closes it.
        if (*fdOf[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buffer[4096];
        ssize_t got = read(*fdOf[i], buffer, sizeof buffer);
        if (got > 0) {
            textOf[i]->append(buffer, static_cast<size_t>(got));
        } else {
            close(*fdOf[i]);
            *fdOf[i] = -1;
        }
    }
    return true;
}

std::string ChildProcess::waitForLine(const std::string &text, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        size_t end;
        // Lines that do not match are passed for good, so a later call never returns them. With
        // "a\nbc" in out_, scanned_ stops at 2 and "bc" waits for its newline.
        while ((end = out_.find('\n', scanned_)) != std::string::npos) {
            std::string line = out_.substr(scanned_, end - scanned_);
            scanned_ = end + 1;
            if (line.find(text) != std::string::npos)
                return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !pump(std::min(left, std::chrono::milliseconds(100))))
            return "";
        // Standard error may still be open and keep pump() true, so the end of standard output is
        // tested by itself. An unfinished last line is not returned.
        if (outFd_ < 0 && out_.find('\n', scanned_) == std::string::npos)
            return "";
    }
}

int ChildProcess::wait(std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reaped_) {
        pid_t r = waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        // Reading between the checks keeps a child with much output from blocking on a full pipe
        // and never ending.
        pump(std::chrono::milliseconds(20));
    }
    // What the child wrote just before it ended may still be in the pipes.
    while (pump(std::chrono::milliseconds(50)) && (outFd_ >= 0 || errFd_ >= 0)) {
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}
