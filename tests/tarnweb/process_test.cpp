// What ends or changes the whole process: start-up failures, stopping (which is
// one-way), the listening address and detaching from the terminal. Each server
// runs in a child process forked by a death test; this program's own process
// starts no threads, so forking it is safe.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "client.h"
#include "syscalls.h"
#include "tarnweb.h"
#include "test_server.h"

namespace {

using testkit::Client;

// Ends a child without running the parent's exit handlers, output flushed first.
[[noreturn]] void child_exit(int status)
{
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

// A failed check inside a child: say which, and end with status 2.
#define CHILD_CHECK(condition)                                                             \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            child_exit(2);                                                                 \
        }                                                                                  \
    } while (0)

std::string g_record_path;

long monotonic_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Notes the time of every bind attempt in a file the parent reads afterwards.
int recording_bind(int fd, const sockaddr *address, socklen_t length)
{
    FILE *record = fopen(g_record_path.c_str(), "a");
    if (record) {
        fprintf(record, "%ld\n", monotonic_ms());
        fclose(record);
    }
    return ::bind(fd, address, length);
}

void *failing_table_calloc(size_t count, size_t size)
{
    return size == sizeof(CONNECTION) ? nullptr : calloc(count, size);
}

// Sends standard output to a file so that the parent can read what was printed.
std::string capture_stdout_path() { return testkit::base_dir() + "/stdout.txt"; }
void capture_stdout() { freopen(capture_stdout_path().c_str(), "w", stdout); }

int listening_socket_on_free_port(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    listen(fd, 1);
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

bool connects(const char *ip, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    inet_pton(AF_INET, ip, &address.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

TEST(StartUp, PortHeldByAnotherSocketEndsTheProcessAfterSevenAttemptsFiveSecondsApart)
{
    int port = 0;
    int holder = listening_socket_on_free_port(&port);
    testkit::prepare_settings(testkit::ServerOptions());
    config.server_port = static_cast<short>(port);
    g_record_path = testkit::base_dir() + "/bind-attempts";

    EXPECT_EXIT(
        {
            tw_sys.bind = recording_bind;
            init();
        },
        ::testing::ExitedWithCode(1), "\nBind error: Address already in use");
    close(holder);

    std::vector<std::string> attempts = testkit::lines_of(g_record_path);
    ASSERT_EQ(7u, attempts.size());
    for (size_t i = 1; i < attempts.size(); i++)
        EXPECT_GE(std::stol(attempts[i]) - std::stol(attempts[i - 1]), 4900) << "between attempts " << i << " and "
                                                                              << i + 1;
    EXPECT_EQ(1, testkit::count_log_lines(testkit::error_log_path(),
                                          "bind() error [any:" + std::to_string(port) + "]"));
}

TEST(StartUp, ConnectionTableThatCannotBeAllocatedEndsTheProcessWithAMessage)
{
    testkit::prepare_settings(testkit::ServerOptions());
    EXPECT_EXIT(
        {
            tw_sys.calloc = failing_table_calloc;
            init();
        },
        ::testing::ExitedWithCode(1), "Cannot allocate the connection table for 50 connections");
    EXPECT_EQ(1, testkit::count_log_lines(testkit::error_log_path(),
                                          "Cannot allocate the connection table for 50 connections"));
}

TEST(StartUp, FailedConfigurationReadEndsTheProcess)
{
    testkit::prepare_settings(testkit::ServerOptions());
    EXPECT_EXIT(
        {
            capture_stdout();
            testkit::config_read_result = 1;
            init();
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ("Tarnweb 0.5.1\r\n\r\nError reading configuration file\r\n", testkit::read_file(capture_stdout_path()));
}

TEST(StartUp, HostNameThatCannotBeLookedUpEndsTheProcess)
{
    testkit::ServerOptions options;
    options.hostname = "no-such-host.invalid";
    int port = testkit::prepare_settings(options);
    EXPECT_EXIT(
        {
            capture_stdout();
            init();
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ("Tarnweb 0.5.1\r\nBinding to 'http://no-such-host.invalid:" + std::to_string(port) +
                  "/'...DNS Lookup failure.\r\n",
              testkit::read_file(capture_stdout_path()));
}

struct AddressCase {
    const char *hostname;
    bool all_interfaces;
};

TEST(StartUp, AnyInEveryCaseListensOnAllInterfacesAndOtherNamesAreLookedUp)
{
    const AddressCase cases[] = {{"any", true}, {"ANY", true}, {"aNy", true}, {"127.0.0.1", false},
                                 {"localhost", false}};
    for (const auto &c : cases) {
        testkit::ServerOptions options;
        options.hostname = c.hostname;
        int port = testkit::prepare_settings(options);
        EXPECT_EXIT(
            {
                capture_stdout();
                init();
                CHILD_CHECK(connects("127.0.0.1", port));
                // 127.0.0.2 is loopback too, but reaches only a socket bound to every interface.
                CHILD_CHECK(connects("127.0.0.2", port) == c.all_interfaces);
                child_exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << c.hostname;
        EXPECT_EQ("Tarnweb 0.5.1\r\nBinding to 'http://" + std::string(c.hostname) + ":" + std::to_string(port) +
                      "/'...OK.\r\n",
                  testkit::read_file(capture_stdout_path()))
            << c.hostname;
    }
}

bool listener_ends_within(int seconds)
{
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;
    return pthread_timedjoin_np(testkit::listener_thread(), nullptr, &deadline) == 0;
}

std::string echo_query(Client &client, const std::string &query)
{
    client.send("GET /echo?" + query + " HTTP/1.0\r\n\r\n");
    return testkit::field(testkit::read_response(client).body, "query");
}

enum class StopBy { shutdown_call, sigterm, sigint };

// In the child: a running server, one connection open, then the stop. The
// listener must leave at once, take no new connection, and the open one goes on.
[[noreturn]] void stop_scenario(StopBy how)
{
    int port = testkit::start_server(testkit::ServerOptions());
    Client before(port);
    CHILD_CHECK(echo_query(before, "before") == "before");
    Client open_connection(port);
    CHILD_CHECK(testkit::wait_for([] { return testkit::busy_slots() == 1; }, 10));

    if (how == StopBy::shutdown_call)
        server_shutdown();
    else
        kill(getpid(), how == StopBy::sigterm ? SIGTERM : SIGINT);

    CHILD_CHECK(listener_ends_within(5));
    CHILD_CHECK(!Client(port).connected());
    CHILD_CHECK(echo_query(open_connection, "still") == "still");
    // A later call from the exit path adds no second line.
    server_shutdown();
    CHILD_CHECK(testkit::count_log_lines(testkit::access_log_path(), "[0] Stopping Tarnweb 0.5.1") == 1);
    child_exit(0);
}

TEST(Stop, ShutdownCallMakesTheListenerLeaveAtOnceWhileOpenConnectionsGoOn)
{
    testkit::prepare_settings(testkit::ServerOptions());
    EXPECT_EXIT(stop_scenario(StopBy::shutdown_call), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(1, testkit::count_log_lines(testkit::access_log_path(), "[0] Stopping Tarnweb 0.5.1"));
}

TEST(Stop, TermSignalStopsTheListenerInsteadOfTheProcess)
{
    testkit::prepare_settings(testkit::ServerOptions());
    EXPECT_EXIT(stop_scenario(StopBy::sigterm), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(1, testkit::count_log_lines(testkit::access_log_path(), "[0] Stopping Tarnweb 0.5.1"));
}

TEST(Stop, InterruptSignalStopsTheListenerInsteadOfTheProcess)
{
    testkit::prepare_settings(testkit::ServerOptions());
    EXPECT_EXIT(stop_scenario(StopBy::sigint), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(1, testkit::count_log_lines(testkit::access_log_path(), "[0] Stopping Tarnweb 0.5.1"));
}

TEST(Stop, ListenerWaitingForAFreeSlotAlsoLeaves)
{
    testkit::ServerOptions options;
    options.maxconn = 2;
    testkit::prepare_settings(options);
    EXPECT_EXIT(
        {
            int port = testkit::start_server(options);
            Client first(port);
            Client second(port);
            CHILD_CHECK(testkit::wait_for([] { return testkit::busy_slots() == 2; }, 10));
            server_shutdown();
            CHILD_CHECK(listener_ends_within(5));
            child_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Logs, MissingLogDirectoryLeavesTheServerWorkingWithoutLogs)
{
    testkit::ServerOptions options;
    options.with_etc_dir = false;
    testkit::prepare_settings(options);
    EXPECT_EXIT(
        {
            int port = testkit::start_server(options);
            Client client(port);
            CHILD_CHECK(echo_query(client, "unlogged") == "unlogged");
            logerror("nowhere to go");
            child_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(testkit::file_exists(testkit::base_dir() + "/etc"));
}

struct DetachReport {
    int result;
    int session_leader;
    char cwd[512];
    int standard_devices;  // how many of descriptors 0 to 2 are /dev/null
    int stderr_unchanged;
};

bool is_dev_null(int fd)
{
    struct stat device, null;
    return fstat(fd, &device) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(device.st_mode) &&
           device.st_rdev == null.st_rdev;
}

// Runs daemon() in a forked child; the report comes from the detached grandchild.
DetachReport detach(int noclose, int *intermediate_status)
{
    struct stat stderr_before;
    fstat(2, &stderr_before);
    int report_pipe[2];
    EXPECT_EQ(0, pipe(report_pipe));
    pid_t child = fork();
    if (child == 0) {
        close(report_pipe[0]);
        DetachReport report{};
        report.result = tarnweb::daemon(0, noclose);  // only the grandchild comes back
        report.session_leader = getsid(0) == getpid();
        if (getcwd(report.cwd, sizeof(report.cwd)) == nullptr)
            report.cwd[0] = '\0';
        for (int fd = 0; fd <= 2; fd++)
            report.standard_devices += is_dev_null(fd);
        struct stat stderr_after;
        report.stderr_unchanged = fstat(2, &stderr_after) == 0 && stderr_after.st_ino == stderr_before.st_ino &&
                                  stderr_after.st_dev == stderr_before.st_dev;
        ssize_t written = write(report_pipe[1], &report, sizeof(report));
        _exit(written == sizeof(report) ? 0 : 3);
    }
    close(report_pipe[1]);
    waitpid(child, intermediate_status, 0);
    DetachReport report{};
    report.result = -99;
    size_t got = 0;
    while (got < sizeof(report)) {
        ssize_t n = read(report_pipe[0], reinterpret_cast<char *>(&report) + got, sizeof(report) - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(report_pipe[0]);
    EXPECT_EQ(sizeof(report), got);
    return report;
}

TEST(Daemon, DetachesIntoANewSessionOnDevNullWithoutChangingDirectory)
{
    char cwd[512];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    int status = -1;
    DetachReport report = detach(0, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);  // the parent side ends at once with 0
    EXPECT_EQ(0, report.result);
    EXPECT_EQ(1, report.session_leader);
    EXPECT_STREQ(cwd, report.cwd);  // the C library's daemon would have moved to "/"
    EXPECT_EQ(3, report.standard_devices);
}

TEST(Daemon, KeepsTheStandardDescriptorsWhenAskedTo)
{
    int status = -1;
    DetachReport report = detach(1, &status);
    EXPECT_EQ(0, report.result);
    EXPECT_EQ(1, report.session_leader);
    EXPECT_EQ(1, report.stderr_unchanged);
}

}  // namespace
