// The idle time-out of every receive and send on a connection and the wait
// for a request line behind blank lines, shortened to fractions of a second
// through the settings (the slow suite checks them with their real durations).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "client.h"
#include "tarnweb_private.h"
#include "test_server.h"
#include "timing_rules.h"

using namespace tarnweb;

namespace {

using testkit::Client;
using testkit::field;
using testkit::Response;

class IdleTimeout : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        testkit::ServerOptions options;
        options.idle_ms = kIdleMs;
        options.request_line_wait_ms = kRequestLineWaitMs;
        port_ = testkit::start_server(options);
    }
    void SetUp() override { ASSERT_TRUE(testkit::wait_until_idle()); }

    // Expects the server to end the connection, sending nothing, no sooner than the idle time.
    static void expect_closed_silently(Client &client, std::chrono::steady_clock::time_point since)
    {
        std::string received;
        EXPECT_TRUE(client.ends_within(15, &received));
        EXPECT_EQ("", received);
        EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count(),
                  kIdleMs / 1000.0 * 0.9);
        EXPECT_TRUE(testkit::wait_until_idle());
    }

    static constexpr long kIdleMs = 500;
    static constexpr long kRequestLineWaitMs = 300;
    static int port_;
};
int IdleTimeout::port_ = 0;

TEST_F(IdleTimeout, ClientThatSendsNothingLosesItsSlot)
{
    Client client(port_);
    expect_closed_silently(client, std::chrono::steady_clock::now());
}

TEST_F(IdleTimeout, ClientThatStopsInTheMiddleOfTheRequestLineLosesItsSlot)
{
    Client client(port_);
    client.send("GET /echo HT");
    expect_closed_silently(client, std::chrono::steady_clock::now());
}

TEST_F(IdleTimeout, ClientThatStopsInTheMiddleOfAPostBodyLosesItsSlot)
{
    Client client(port_);
    client.send("POST /body HTTP/1.0\r\nContent-Length: 100\r\n\r\nonly ten b");
    expect_closed_silently(client, std::chrono::steady_clock::now());
}

TEST_F(IdleTimeout, KeepAliveConnectionWithoutANextRequestIsClosed)
{
    Client client(port_);
    client.send("GET /echo HTTP/1.1\r\nConnection: Keep-Alive\r\nUser-Agent: MSIE 6.0\r\n\r\n");
    Response r = testkit::read_response(client);
    ASSERT_EQ("Keep-Alive", testkit::header_value(r, "Connection"));
    expect_closed_silently(client, std::chrono::steady_clock::now());
}

TEST_F(IdleTimeout, SlowButSteadyClientIsServed)
{
    // The limit holds for each receive, not for the whole request.
    Client client(port_);
    for (const char *piece : {"GET /ec", "ho?slow HT", "TP/1.0\r\n", "Host: patient\r\n", "\r\n"}) {
        client.send(piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMs * 2 / 5));
    }
    Response r = testkit::read_response(client);
    EXPECT_EQ("slow", field(r.body, "query"));
    EXPECT_EQ("patient", field(r.body, "host"));
}

TEST_F(IdleTimeout, ClientThatStopsReadingLosesItsSlotWhileOthersAreServed)
{
    // A small receive buffer and a reply far larger than the socket buffers
    // leave the server's send blocked until the time-out ends it.
    Client stalled(port_, 4096);
    stalled.send("GET /fill?n=16000000&chunk=2046 HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(stalled.readable_within(10));

    Response other = testkit::fetch(port_, "GET /echo?meanwhile HTTP/1.0\r\n\r\n");
    EXPECT_EQ("meanwhile", field(other.body, "query"));

    EXPECT_TRUE(testkit::wait_until_idle(30));
    std::string received;
    EXPECT_TRUE(stalled.ends_within(30, &received));  // what was in flight, then the end
    EXPECT_LT(received.size(), 16000000u);
}

TEST_F(IdleTimeout, BlankLinesAheadOfTheRequestLineEndTheConnectionOnceTheWaitIsOver)
{
    // Sent well within the idle time, so that only the wait can end it.
    testkit::expect_blank_lines_end_the_connection(port_, kRequestLineWaitMs, 50);
    EXPECT_TRUE(testkit::wait_until_idle());
}

}  // namespace
