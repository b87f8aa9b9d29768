// What ends or changes the whole process: start-up failures (which leave it
// running without the server), stopping (which is one-way), the stop signals,
// the listening address and detaching from the terminal. Each server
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

#include "child.h"
#include "client.h"
#include "syscalls.h"
#include "tarnweb_private.h"
#include "test_server.h"
#include "timing_rules.h"

using namespace tarnweb;

namespace {

using testkit::child_exit;
using testkit::Client;

void *failing_table_calloc(size_t count, size_t size)
{
    return size == sizeof(CONNECTION) ? nullptr : calloc(count, size);
}

// Sends standard output to a file so that the parent can read what was printed.
std::string capture_stdout_path()
{
    return testkit::base_dir() + "/stdout.txt";
}
void capture_stdout()
{
    freopen(capture_stdout_path().c_str(), "w", stdout);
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

int start(const testkit::ServerOptions &options = testkit::ServerOptions())
{
    return init(testkit::prepared_settings(), options.handler);
}

// Start-up failures are reported and leave the process running without the
// server: init returns -1 and the child goes on to end normally.
TEST(StartUp, PortHeldByAnotherSocketFailsAfterEveryAttemptWithItsPauseAndTheProcessGoesOn)
{
    testkit::expect_bind_retries(7, 100);
}

TEST(StartUp, ConnectionTableThatCannotBeAllocatedFailsWithAMessage)
{
    testkit::prepare_settings(testkit::ServerOptions());
    EXPECT_EXIT(
        {
            tw_sys.calloc = failing_table_calloc;
            CHILD_CHECK(start() == -1);
            child_exit(0);
        },
        ::testing::ExitedWithCode(0), "Cannot allocate the connection table for 50 connections");
    EXPECT_EQ(1,
              testkit::count_log_lines(testkit::error_log_path(),
                                       "Cannot allocate the connection table for 50 connections"));
}

TEST(StartUp, HostNameThatCannotBeLookedUpFails)
{
    testkit::ServerOptions options;
    options.hostname = "no-such-host.invalid";
    int port = testkit::prepare_settings(options);
    EXPECT_EXIT(
        {
            capture_stdout();
            CHILD_CHECK(start() == -1);
            child_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ("Tarnweb 0.5.1\r\nBinding to 'http://no-such-host.invalid:" + std::to_string(port) +
                  "/'...DNS Lookup failure.\r\n",
              testkit::read_file(capture_stdout_path()));
}

TEST(StartUp, AFailedStartLeavesTheSignalsAloneAndCanBeTriedAgain)
{
    testkit::ServerOptions options;
    options.bind_attempts = 1;
    options.bind_retry_ms = 0;
    testkit::prepare_settings(options);
    EXPECT_EXIT(
        {
            int port = 0;
            int holder = holdFreePort(&port);
            tarnweb::settings settings = testkit::prepared_settings();
            settings.port = port;
            CHILD_CHECK(init(settings, testkit::dispatch) == -1);
            struct sigaction term;
            sigaction(SIGTERM, nullptr, &term);
            CHILD_CHECK(term.sa_handler == SIG_DFL);
            close(holder);
            // Nothing of the failed start holds on: the port can be bound now.
            CHILD_CHECK(init(settings, testkit::dispatch) == 0);
            CHILD_CHECK(connects("127.0.0.1", port));
            child_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

struct AddressCase {
    const char *hostname;
    bool all_interfaces;
};

TEST(StartUp, AnyInEveryCaseListensOnAllInterfacesAndOtherNamesAreLookedUp)
{
    const AddressCase cases[] = {
        {"any", true}, {"ANY", true}, {"aNy", true}, {"127.0.0.1", false}, {"localhost", false}};
    for (const auto &c : cases) {
        testkit::ServerOptions options;
        options.hostname = c.hostname;
        int port = testkit::prepare_settings(options);
        EXPECT_EXIT(
            {
                capture_stdout();
                CHILD_CHECK(start() == 0);
                CHILD_CHECK(connects("127.0.0.1", port));
                // 127.0.0.2 is loopback too, but reaches only a socket bound to every interface.
                CHILD_CHECK(connects("127.0.0.2", port) == c.all_interfaces);
                child_exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << c.hostname;
        EXPECT_EQ("Tarnweb 0.5.1\r\nBinding to 'http://" + std::string(c.hostname) + ":" +
                      std::to_string(port) + "/'...OK.\r\n",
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

bool disposition_is_default(int sig)
{
    struct sigaction current;
    sigaction(sig, nullptr, &current);
    return current.sa_handler == SIG_DFL;
}

// In the child: a running server, one connection open, then the stop. The
// listener must leave at once, take no new connection, and the open one goes on.
TEST(Stop, ShutdownCallMakesTheListenerLeaveAtOnceWhileOpenConnectionsGoOn)
{
    testkit::prepare_settings(testkit::ServerOptions());
    EXPECT_EXIT(
        {
            int port = testkit::start_server(testkit::ServerOptions());
            {
                Client before(port);
                CHILD_CHECK(echo_query(before, "before") == "before");
            }
            CHILD_CHECK(testkit::wait_until_idle());
            Client open_connection(port);
            CHILD_CHECK(testkit::wait_for([] { return testkit::busy_slots() == 1; }, 10));
            CHILD_CHECK(!disposition_is_default(SIGTERM));

            server_shutdown();
            CHILD_CHECK(listener_ends_within(5));
            CHILD_CHECK(!Client(port).connected());
            CHILD_CHECK(echo_query(open_connection, "still") == "still");
            // The stop signals are the process's own again.
            CHILD_CHECK(disposition_is_default(SIGTERM) && disposition_is_default(SIGINT));
            // A later call from the exit path adds no second line.
            server_shutdown();
            CHILD_CHECK(testkit::count_log_lines(testkit::access_log_path(),
                                                 "[0] Stopping Tarnweb 0.5.1") == 1);
            child_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(1,
              testkit::count_log_lines(testkit::access_log_path(), "[0] Stopping Tarnweb 0.5.1"));
}

// What the process does once a stop signal has stopped the server.
enum class Afterwards { as_by_default, by_an_earlier_handler, by_the_stop_action };

struct SignalCase {
    const char *name;
    int sig;
    Afterwards afterwards;
};

int g_stop_port = 0;
int g_expected_signal = 0;
volatile sig_atomic_t g_earlier_handler_ran = 0;

void earlier_handler(int)
{
    g_earlier_handler_ran = 1;
}

// The embedder's stop action: by the time it runs the server has stopped.
void checking_stop_action(int signo)
{
    CHILD_CHECK(signo == g_expected_signal);
    CHILD_CHECK(!Client(g_stop_port).connected());
    CHILD_CHECK(
        testkit::count_log_lines(testkit::access_log_path(), "[0] Stopping Tarnweb 0.5.1") == 1);
    CHILD_CHECK(disposition_is_default(SIGTERM) && disposition_is_default(SIGINT));
    fprintf(stderr, "the stop action ran\n");
    child_exit(0);
}

[[noreturn]] void signal_scenario(const SignalCase &c)
{
    if (c.afterwards == Afterwards::by_an_earlier_handler)
        signal(c.sig, earlier_handler);
    g_expected_signal = c.sig;
    g_stop_port = testkit::start_server();
    Client client(g_stop_port);
    CHILD_CHECK(echo_query(client, "before") == "before");
    kill(getpid(), c.sig);
    // The default disposition and the stop action end the process; the earlier
    // handler is seen to run once the listener has left.
    while (!g_earlier_handler_ran)
        usleep(1000);
    pthread_join(testkit::listener_thread(), nullptr);
    fprintf(stderr, "the earlier handler ran\n");
    child_exit(7);
}

TEST(Stop, AStopSignalStopsTheServerThenEndsTheProcessAsItWouldHaveWithoutIt)
{
    const SignalCase cases[] = {
        {"SIGTERM, default disposition", SIGTERM, Afterwards::as_by_default},
        {"SIGINT, default disposition", SIGINT, Afterwards::as_by_default},
        {"SIGTERM, earlier handler", SIGTERM, Afterwards::by_an_earlier_handler},
        {"SIGINT, earlier handler", SIGINT, Afterwards::by_an_earlier_handler},
        {"SIGTERM, stop action", SIGTERM, Afterwards::by_the_stop_action},
        {"SIGINT, stop action", SIGINT, Afterwards::by_the_stop_action},
    };
    for (const auto &c : cases) {
        testkit::ServerOptions options;
        if (c.afterwards == Afterwards::by_the_stop_action)
            options.on_stop_signal = checking_stop_action;
        testkit::prepare_settings(options);
        switch (c.afterwards) {
        case Afterwards::as_by_default:
            EXPECT_EXIT(signal_scenario(c), ::testing::KilledBySignal(c.sig), "") << c.name;
            break;
        case Afterwards::by_an_earlier_handler:
            EXPECT_EXIT(signal_scenario(c), ::testing::ExitedWithCode(7), "the earlier handler ran")
                << c.name;
            break;
        case Afterwards::by_the_stop_action:
            EXPECT_EXIT(signal_scenario(c), ::testing::ExitedWithCode(0), "the stop action ran")
                << c.name;
            break;
        }
        // The server stopped before the process ended.
        EXPECT_EQ(
            1, testkit::count_log_lines(testkit::access_log_path(), "[0] Stopping Tarnweb 0.5.1"))
            << c.name;
    }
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
        report.stderr_unchanged = fstat(2, &stderr_after) == 0 &&
                                  stderr_after.st_ino == stderr_before.st_ino &&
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
        ssize_t n = read(report_pipe[0], reinterpret_cast<char *>(&report) + got,
                         sizeof(report) - got);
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
