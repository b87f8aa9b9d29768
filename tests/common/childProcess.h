/* A child process with pipes to its standard input, output and error, for
 * tests that run a program as a user would. */
#ifndef CHILDPROCESS_H
#define CHILDPROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class ChildProcess {
public:
    /* Starts argv[0] with the arguments in the folder `dir` (empty: this one). */
    ChildProcess(const std::vector<std::string> &argv, const std::string &dir,
                 const std::vector<std::string> &environment = {});
    /* Kills the process if it still runs, and reaps it. */
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void write(const std::string &text);
    void closeInput();
    /* Reads standard output until a line containing `text` has arrived; returns
     * that line, or "" when the time is up or the output ended. */
    std::string waitForLine(const std::string &text,
                            std::chrono::milliseconds limit = std::chrono::seconds(20));
    /* Waits for the process to end: its exit status, or -1 when it did not end in
     * time or ended by a signal. */
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
    void signal(int sig);
    /* Everything read so far. */
    const std::string &output() const { return out_; }
    const std::string &errors() const { return err_; }

private:
    bool pump(std::chrono::milliseconds limit);

    pid_t pid_ = -1;
    int in_ = -1, outFd_ = -1, errFd_ = -1;
    std::string out_, err_;
    size_t scanned_ = 0;
    bool reaped_ = false;
    int status_ = 0;
};

#endif
