// The listener, the connection table and threads, closeconnect, the log files
// and the descriptors the table can hold, over loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "dispatcher.h"
#include "syscalls.h"
#include "tarnweb_private.h"
#include "test_server.h"

using namespace tarnweb;

namespace {

using testkit::Client;
using testkit::field;
using testkit::Response;

// What the next accepted connection is turned into before the server sees it.
enum class AcceptTwist { none, fail, out_of_descriptors, descriptor_zero, descriptor_too_high };
std::atomic<AcceptTwist> g_twist{AcceptTwist::none};
constexpr int kTooHigh = 40000;  // above the 16-bit socket field; cannot be open here (limit 20000)
// Accepts that fail with EMFILE before reaching the socket, as they do while the
// process has no descriptor left.
std::atomic<int> g_descriptor_failures{0};
std::atomic<int> g_accept_calls{0};

int twisting_accept(int fd, sockaddr *address, socklen_t *length)
{
    g_accept_calls++;
    if (g_descriptor_failures > 0) {
        g_descriptor_failures--;
        errno = EMFILE;
        return -1;
    }
    int accepted = ::accept(fd, address, length);
    if (accepted < 0)
        return accepted;
    switch (g_twist.exchange(AcceptTwist::none)) {
    case AcceptTwist::none: return accepted;
    case AcceptTwist::fail:
        close(accepted);
        errno = ECONNABORTED;
        return -1;
    case AcceptTwist::out_of_descriptors:
        close(accepted);
        g_descriptor_failures = 4;
        errno = EMFILE;
        return -1;
    case AcceptTwist::descriptor_zero:
        dup2(accepted, 0);
        close(accepted);
        return 0;
    case AcceptTwist::descriptor_too_high: close(accepted); return kTooHigh;
    }
    return accepted;
}

class Server : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The accept is twisted after it returns, so a change takes effect with
        // the next connection even while the listener waits in accept.
        tw_sys.accept = twisting_accept;
        port_ = testkit::start_server();
    }
    void SetUp() override { ASSERT_TRUE(testkit::wait_until_idle()); }

    static Response ask(const std::string &target)
    {
        return testkit::fetch(port_, "GET " + target + " HTTP/1.0\r\n\r\n");
    }

    static int port_;
};
int Server::port_ = 0;

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(Server, FiftyFirstClientWaitsWhileAllSlotsServeRequestsAndTakesTheFirstThatFrees)
{
    // Requests that are being answered are never cut off for a new client.
    std::vector<std::unique_ptr<Client>> holders;
    for (int i = 0; i < 50; i++) {
        holders.push_back(std::make_unique<Client>(port_));
        holders.back()->send("GET /wait HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(testkit::wait_for([&] { return testkit::wait_route.waiting == i + 1; }, 10))
            << i;
    }
    Client late(port_);
    ASSERT_TRUE(late.connected());  // the kernel completes it; it waits in the backlog
    late.send("GET /echo?late HTTP/1.0\r\n\r\n");
    EXPECT_FALSE(late.readable_within(2.5));

    holders[0]->close();  // the client in slot 0 leaves
    auto freed = std::chrono::steady_clock::now();
    Response r = testkit::read_response(late);
    EXPECT_EQ("late", field(r.body, "query"));
    EXPECT_EQ("0", field(r.body, "sid"));
    EXPECT_LT(seconds_since(freed), 5.0);
}

TEST_F(Server, AFullTableOfConnectionsWithoutARequestLetsANewClientInAtOnce)
{
    // 60 clients connect and send nothing (or half a request line): each
    // newcomer takes the slot of the one that has waited longest.
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 60; i++) {
        silent.push_back(std::make_unique<Client>(port_));
        if (i % 2)
            silent.back()->send("GET /ec");
    }
    ASSERT_TRUE(testkit::wait_for([] { return testkit::busy_slots() == 50; }, 10));
    auto start = std::chrono::steady_clock::now();
    Response r = testkit::fetch(port_, "GET /echo?newcomer HTTP/1.0\r\n\r\n");
    EXPECT_EQ("newcomer", field(r.body, "query"));
    EXPECT_LT(seconds_since(start), 2.0);
    // The oldest were cut off without a reply; the newest still hold their slots.
    std::string received;
    EXPECT_TRUE(silent[0]->ends_within(5, &received));
    EXPECT_EQ("", received);
    EXPECT_FALSE(silent[59]->readable_within(0.2));
    EXPECT_LE(11, testkit::count_log_lines_containing(testkit::error_log_path(),
                                                      "for its request: every slot was busy"));
}

TEST_F(Server, MoreClientsThanSlotsAreAllServedInTurn)
{
    const int clients = 70;
    std::vector<std::unique_ptr<Client>> all;
    for (int i = 0; i < clients; i++) {
        all.push_back(std::make_unique<Client>(port_));
        all.back()->send("GET /echo?n=" + std::to_string(i) + " HTTP/1.0\r\n\r\n");
    }
    for (int i = 0; i < clients; i++) {
        Response r = testkit::read_response(*all[i], 30);
        EXPECT_EQ("n=" + std::to_string(i), field(r.body, "query")) << i;
    }
}

TEST_F(Server, RecordsOfACrowdAreKeptForNewcomersUntilTheLastClientHasLeft)
{
    std::vector<std::unique_ptr<Client>> crowd;
    for (int i = 0; i < 20; i++) {
        crowd.push_back(std::make_unique<Client>(port_));
        crowd.back()->send("GET /wait HTTP/1.0\r\n\r\n");
    }
    ASSERT_TRUE(testkit::wait_for([] { return testkit::wait_route.waiting == 20; }, 10));
    // 19 leave while one waits on: their records wait for the next clients, up to 16.
    for (int i = 1; i < 20; i++)
        crowd[i]->close();
    EXPECT_TRUE(testkit::wait_for([] { return testkit::wait_route.waiting == 1; }, 10));
    EXPECT_TRUE(testkit::wait_for([] { return spare_record_count() == 16; }, 10))
        << spare_record_count();
    // The last one leaves: all but two go back to the system.
    crowd[0]->close();
    ASSERT_TRUE(testkit::wait_until_idle());
    EXPECT_TRUE(testkit::wait_for([] { return spare_record_count() <= 2; }, 10))
        << spare_record_count();
}

TEST_F(Server, SlotIndexFollowsTheCallingThread)
{
    EXPECT_EQ(-1, tarnweb_getsid());  // the test's own thread serves no slot
    // The listener picks a slot before it accepts, so it takes at most two idle
    // connections until slot 0 is held.
    std::vector<std::unique_ptr<Client>> holders;
    while (__atomic_load_n(&conn[0].socket, __ATOMIC_ACQUIRE) == 0 && holders.size() < 2) {
        holders.push_back(std::make_unique<Client>(port_));
        size_t held = holders.size();
        ASSERT_TRUE(
            testkit::wait_for([&] { return testkit::busy_slots() == static_cast<int>(held); }, 10));
    }
    ASSERT_NE(0, __atomic_load_n(&conn[0].socket, __ATOMIC_ACQUIRE));
    Response r = ask("/echo");
    std::string sid = field(r.body, "sid");
    EXPECT_NE("0", sid);
    EXPECT_NE("", sid);
    EXPECT_EQ(sid, field(r.body, "getsid"));
}

TEST_F(Server, ConnectionThreadsAreDetachedWith64KiBStacks)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer enlarges thread stacks";
#endif
    Response r = ask("/threadinfo");
    EXPECT_EQ("65536", field(r.body, "stack"));
    EXPECT_EQ("1", field(r.body, "detached"));
}

TEST_F(Server, CloseConnectWithoutExitFlagClosesTheSocketAndKeepsTheSlot)
{
    testkit::close_observations.result = -99;
    Client client(port_);
    client.send("GET /closeconnect0 HTTP/1.0\r\n\r\n");
    std::string received;
    EXPECT_TRUE(client.ends_within(10, &received));
    EXPECT_EQ("", received);
    ASSERT_TRUE(testkit::wait_until_idle());
    EXPECT_EQ(0, testkit::close_observations.result.load());
    EXPECT_TRUE(testkit::close_observations.slot_in_use.load());
    EXPECT_TRUE(testkit::close_observations.descriptor_closed.load());
}

TEST_F(Server, CloseConnectWithExitFlagEndsTheThreadAndFreesTheSlot)
{
    testkit::close_observations.returned_from_exit = false;
    Client client(port_);
    client.send("GET /closeconnect1 HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(client.ends_within(10));
    ASSERT_TRUE(testkit::wait_until_idle());
    EXPECT_FALSE(testkit::close_observations.returned_from_exit.load());
    EXPECT_EQ("more", field(ask("/echo?more").body, "query"));
}

TEST_F(Server, FailedAcceptDoesNotUseUpASlot)
{
    g_twist = AcceptTwist::fail;
    Client refused(port_);
    EXPECT_TRUE(refused.ends_within(10));
    EXPECT_EQ(0, testkit::busy_slots());
    Response r = ask("/echo?after");
    EXPECT_EQ("after", field(r.body, "query"));
    EXPECT_EQ("0", field(r.body, "sid"));  // the listener took the lowest free slot afresh
}

TEST_F(Server, ListenerOutOfDescriptorsPausesBetweenAcceptsInsteadOfSpinning)
{
    g_twist = AcceptTwist::out_of_descriptors;
    int calls_before = g_accept_calls;
    auto start = std::chrono::steady_clock::now();
    Client refused(port_);
    EXPECT_TRUE(refused.ends_within(10));
    Response r = ask("/echo?recovered");
    EXPECT_EQ("recovered", field(r.body, "query"));
    // Five failed accepts with a pause after each: half a second at the least,
    // however fast the machine, and no more calls than that.
    EXPECT_GE(seconds_since(start), 0.45);
    EXPECT_LE(g_accept_calls - calls_before, 7);
}

TEST_F(Server, ConnectionOnDescriptorZeroIsMovedAndServed)
{
    g_twist = AcceptTwist::descriptor_zero;
    Response r = ask("/echo?zero");
    EXPECT_EQ("zero", field(r.body, "query"));
    EXPECT_EQ(AcceptTwist::none, g_twist.load());  // the twist was used
    EXPECT_TRUE(testkit::wait_until_idle());
    // Give the test program its standard input back if the server left 0 free.
    if (fcntl(0, F_GETFD) == -1)
        open("/dev/null", O_RDONLY);
}

TEST_F(Server, DescriptorAboveTheSocketFieldIsRefusedNotTruncated)
{
    const std::string refusal =
        "Connection refused: descriptor 40000 does not fit the connection table";
    int before = testkit::count_log_lines(testkit::error_log_path(), refusal);
    g_twist = AcceptTwist::descriptor_too_high;
    Client refused(port_);
    EXPECT_TRUE(refused.ends_within(10));
    ASSERT_TRUE(testkit::wait_for(
        [&] { return testkit::count_log_lines(testkit::error_log_path(), refusal) == before + 1; },
        10));
    EXPECT_EQ(0, testkit::busy_slots());
    EXPECT_EQ("next", field(ask("/echo?next").body, "query"));
}

TEST_F(Server, AccessLogStartsWithTheStartLine)
{
    std::vector<std::string> lines = testkit::lines_of(testkit::access_log_path());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(testkit::starts_with_log_stamp(lines[0])) << lines[0];
    EXPECT_EQ("[0] Starting Tarnweb 0.5.1", lines[0].substr(testkit::kLogStampLength)) << lines[0];
}

// "thread/descriptor" of every level-4 line of this kind, such as "[4] Closing [123][7]".
std::vector<std::string> level4_lines(const std::string &what)
{
    std::vector<std::string> found;
    std::string prefix = "[4] " + what + " [";
    for (const auto &line : testkit::lines_of(testkit::access_log_path())) {
        if (!testkit::starts_with_log_stamp(line) ||
            line.compare(testkit::kLogStampLength, prefix.size(), prefix) != 0)
            continue;
        unsigned long thread = 0, descriptor = 0;
        int consumed = 0;
        std::string rest = line.substr(testkit::kLogStampLength + prefix.size());
        if (sscanf(rest.c_str(), "%lu][%lu]%n", &thread, &descriptor, &consumed) == 2 &&
            static_cast<size_t>(consumed) == rest.size())
            found.push_back(std::to_string(thread) + "/" + std::to_string(descriptor));
    }
    return found;
}

TEST_F(Server, EachConnectionLogsItsOpeningAndClosingWithThreadAndDescriptor)
{
    size_t opened = level4_lines("New client").size();
    size_t closed = level4_lines("Closing").size();
    ask("/echo");
    ASSERT_TRUE(testkit::wait_for([&] { return level4_lines("Closing").size() == closed + 1; }, 10));
    std::vector<std::string> news = level4_lines("New client");
    ASSERT_EQ(opened + 1, news.size());
    EXPECT_EQ(news.back(), level4_lines("Closing").back());  // same thread id and descriptor
}

TEST_F(Server, LogCallsWriteOneLineEachInTheirFormats)
{
    const std::string access = testkit::access_log_path();
    const std::string error = testkit::error_log_path();
    logaccess(3, "level %d line", 3);
    logaccess(5, "above the configured level");
    logerror("error %s", "line");
    logaccess(0, "%s", std::string(2000, 'x').c_str());

    EXPECT_EQ(1, testkit::count_log_lines(access, "[3] level 3 line"));
    EXPECT_EQ(0, testkit::count_log_lines(access, "[5] above the configured level"));
    EXPECT_EQ(1, testkit::count_log_lines(error, "error line"));
    EXPECT_EQ(1, testkit::count_log_lines(access, "[0] " + std::string(1022, 'x')));
    EXPECT_EQ(std::string::npos, testkit::read_file(error).find("above the configured level"));
}

TEST_F(Server, ManyThreadsLoggingAtOnceKeepTheirLinesWhole)
{
    const int threads = 8, lines = 50;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; t++)
        writers.emplace_back([t] {
            for (int i = 0; i < lines; i++)
                logaccess(1, "writer %d line %d %s", t, i, std::string(300, 'w').c_str());
        });
    for (auto &w : writers)
        w.join();
    int whole = 0;
    for (int t = 0; t < threads; t++)
        for (int i = 0; i < lines; i++)
            whole += testkit::count_log_lines(testkit::access_log_path(),
                                              "[1] writer " + std::to_string(t) + " line " +
                                                  std::to_string(i) + " " + std::string(300, 'w'));
    EXPECT_EQ(threads * lines, whole);
}

}  // namespace
