/* The demo IOC as a process of its own for the soak and hostile-client tests,
 * with what the tests read of it through /proc, and the test durations. */
#ifndef DEMO_PROCESS_H
#define DEMO_PROCESS_H

#include <sys/types.h>

#include <map>
#include <string>

class DemoProcess {
public:
    /* Starts zeltoDemo without a shell on the tests' start-up script, on a free
     * port, with the given extra environment (for example ZELTO_HTTP_MAXIDLE).
     * The system kills it should the constructing thread end first. */
    explicit DemoProcess(const std::map<std::string, std::string> &environment);
    /* Stops the process by its pid (SIGTERM, then SIGKILL after 10 s). */
    ~DemoProcess();
    DemoProcess(const DemoProcess &) = delete;
    DemoProcess &operator=(const DemoProcess &) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    /* True while the process has not ended. */
    bool running();
    /* Waits until the content page links CAM1's snapshot: the start-up script
     * has created the stream (before, every path gets the content page). */
    bool waitUntilListed(double seconds);
    /* Waits until a snapshot of CAM1 arrives as an image. */
    bool waitUntilServing(double seconds);
    /* Resident memory in KiB (VmRSS of /proc/PID/status), -1 when unreadable. */
    long residentKiB() const;
    /* Entries of /proc/PID/fd, -1 when unreadable. */
    int openDescriptors() const;
    /* The descriptor count once it has stayed the same for a second (a
     * connection just served may still be closing), waiting at most 30 s. */
    int settledDescriptors() const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int exitStatus_ = -1;
};

/* Seconds a soak test runs: ZELTO_SOAK_SECONDS, or the CI default of 60. */
double soakSeconds();

#endif
