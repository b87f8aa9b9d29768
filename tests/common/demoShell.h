/* The demo IOC as a process with its shell on a pipe, for tests and
 * benchmarks that drive it as a user at its prompt would: parameters are set
 * with paramSet and read back with paramGet. */
#ifndef DEMO_SHELL_H
#define DEMO_SHELL_H

#include <string>

#include "childProcess.h"

class DemoShell {
public:
    /* Starts the demo IOC (demoPath) on its own start-up script, or on
     * `script` when given, in the source folder, on a free HTTP port. */
    explicit DemoShell(const std::string &demoPath, const std::string &script = "");
    /* Ends the IOC through its shell's exit (killed when that fails). */
    ~DemoShell();

    bool started() { return process_.started(); }
    ChildProcess &process() { return process_; }
    int httpPort() const { return httpPort_; }
    /* paramSet PORT NAME VALUE */
    void set(const std::string &port, const std::string &name, const std::string &value);
    void set(const std::string &port, const std::string &name, long value);
    /* paramGet PORT NAME: the value as the shell prints it; "?" when no answer came. */
    std::string get(const std::string &port, const std::string &name);
    long getInt(const std::string &port, const std::string &name);
    /* Arrays per second that the counter NAME of PORT goes up by over `seconds`. */
    double rate(const std::string &port, const std::string &name, double seconds);
    /* Waits until PORT has received an array (UNIQUE_ID above 0). */
    bool waitForArray(const std::string &port, double seconds);
    /* Ends the IOC through exit; its exit status, -1 when it did not end in time. */
    int exit();

private:
    int httpPort_;
    ChildProcess process_;
};

#endif
