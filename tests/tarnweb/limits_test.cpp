// Clients that try to hold the server's slots, over loopback against the
// in-process server with its time limits shortened through the settings:
// slow request heads, slow bodies, streams that would take every slot and a
// stream client that stops reading. Each leaves room for a new client, and
// each is written to the error log once.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "dispatcher.h"
#include "tarnweb_private.h"
#include "test_server.h"

namespace {

using testkit::Client;
using testkit::field;
using testkit::Response;

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class Limits : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        testkit::ServerOptions options;
        options.header_timeout_ms = kHeaderMs;
        options.idle_ms = kIdleMs;
        port_ = testkit::start_server(options);
    }
    void SetUp() override { ASSERT_TRUE(testkit::wait_until_idle()); }

    static int logged(const std::string &part)
    {
        return testkit::count_log_lines_containing(testkit::error_log_path(), part);
    }

    static constexpr long kHeaderMs = 600;
    static constexpr long kIdleMs = 1500;
    static int port_;
};
int Limits::port_ = 0;

TEST_F(Limits, SlowlorisClientsLoseTheirSlotsAtTheHeaderDeadlineAndNewClientsAreServedMeanwhile)
{
    // 50 clients, each sending a header byte every 100 ms: well within the
    // idle time per receive, far beyond the deadline for the whole head.
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 50; i++) {
        slow.push_back(std::make_unique<Client>(port_));
        slow.back()->send("GET /echo HTTP/1.1\r\n");
    }
    ASSERT_TRUE(testkit::wait_for([] { return testkit::busy_slots() == 50; }, 10));
    auto start = std::chrono::steady_clock::now();
    std::thread dripping([&] {
        for (int round = 0; round < 15; round++) {
            for (auto &client : slow)
                client->send("X");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    Response r = testkit::fetch(port_, "GET /echo?meanwhile HTTP/1.0\r\n\r\n");
    EXPECT_EQ("meanwhile", field(r.body, "query"));
    EXPECT_LT(seconds_since(start), 2.0);
    dripping.join();

    // Every slow client is gone by its deadline, without a reply.
    EXPECT_TRUE(testkit::wait_until_idle(5));
    int ended = 0;
    for (auto &client : slow) {
        std::string received;
        ended += client->ends_within(2, &received) && received.empty();
    }
    EXPECT_EQ(50, ended);
    EXPECT_GE(seconds_since(start), kHeaderMs / 1000.0);
    EXPECT_LE(49, logged("Request line and headers not complete within 600 ms"));
}

TEST_F(Limits, AClientThatConnectsAndSendsNothingIsClosedAtTheHeaderDeadline)
{
    Client client(port_);
    auto start = std::chrono::steady_clock::now();
    std::string received;
    EXPECT_TRUE(client.ends_within(5, &received));
    EXPECT_EQ("", received);
    double waited = seconds_since(start);
    EXPECT_GE(waited, kHeaderMs / 1000.0 * 0.9);
    EXPECT_LT(waited, kIdleMs / 1000.0);
}

TEST_F(Limits, ABodySlowerThanTheLeastRateEndsTheConnection)
{
    // 1 KiB/s after a second's grace: 200 bytes are due within about 1.2 s.
    Client client(port_);
    client.send("POST /body HTTP/1.0\r\nContent-Length: 100000\r\n\r\n" + std::string(200, 'b'));
    auto start = std::chrono::steady_clock::now();
    std::string received;
    EXPECT_TRUE(client.ends_within(5, &received));
    EXPECT_EQ("", received);
    EXPECT_GE(seconds_since(start), 1.0);
    EXPECT_LE(1, logged("Request body slower than 1024 bytes/s"));

    // A body sent at a steady 2 KiB/s is read whole.
    Client steady(port_);
    steady.send("POST /body HTTP/1.0\r\nContent-Length: 6000\r\n\r\n");
    for (int i = 0; i < 6; i++) {
        steady.send(std::string(1000, 's'));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ("6000", field(testkit::read_response(steady).body, "bodylen"));
}

TEST_F(Limits, StreamsLeaveFiveSlotsAndTheNextStreamIsRefusedAtOnce)
{
    std::vector<std::unique_ptr<Client>> viewers;
    for (int i = 0; i < 45; i++) {
        viewers.push_back(std::make_unique<Client>(port_));
        viewers.back()->send("GET /stream HTTP/1.0\r\n\r\n");
    }
    ASSERT_TRUE(testkit::wait_for([] { return testkit::stream_observations.streaming == 45; }, 10));

    auto start = std::chrono::steady_clock::now();
    Client refused(port_);
    refused.send("GET /stream HTTP/1.0\r\n\r\n");
    Response r = testkit::read_response(refused);
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_EQ("HTTP/1.0 503 Service Unavailable", r.status_line);
    EXPECT_EQ("5", testkit::header_value(r, "Retry-After"));
    EXPECT_NE(std::string::npos, r.body.find("<H1>503 Service Unavailable</H1>"));
    EXPECT_LE(1, logged("Stream refused: 45 streams hold every slot they may"));

    // Other requests still get through, one after another on the five slots.
    for (int i = 0; i < 10; i++) {
        auto asked = std::chrono::steady_clock::now();
        Response other = testkit::fetch(port_, "GET /echo?other HTTP/1.0\r\n\r\n");
        EXPECT_EQ("other", field(other.body, "query")) << i;
        EXPECT_LT(seconds_since(asked), 1.0) << i;
    }
    // A viewer that leaves makes room for the next stream.
    std::string ticks;
    EXPECT_TRUE(viewers[0]->readable_within(1));
    viewers[0]->close();
    ASSERT_TRUE(testkit::wait_for([] { return testkit::stream_observations.streaming == 44; }, 5));
    Client next(port_);
    next.send("GET /stream HTTP/1.0\r\n\r\n");
    EXPECT_NE(std::string::npos, next.read_until("tick\n", 5).find("tick\n"));
}

TEST_F(Limits, AStreamClientThatStopsReadingIsEndedWithinTheIdleTimeOfAPart)
{
    // Each part of /stream?window is sent within a send window of the idle
    // time; a client with a tiny receive buffer that reads nothing is cut off
    // once the kernel's buffers are full and a part has waited that long.
    Client stalled(port_, 4096);
    stalled.send("GET /stream?window=1&size=65536 HTTP/1.0\r\n\r\n");
    Client healthy(port_);
    healthy.send("GET /stream?window=1&size=65536 HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(testkit::wait_for([] { return testkit::stream_observations.streaming == 2; }, 10));
    auto start = std::chrono::steady_clock::now();
    // The healthy viewer keeps receiving meanwhile, and afterwards.
    size_t received = 0;
    while (seconds_since(start) < 30 && testkit::stream_observations.streaming > 1)
        received += healthy.read_exact(65536, 1).size();
    EXPECT_EQ(1, testkit::stream_observations.streaming.load());
    EXPECT_GT(received, 65536u * 4);
    EXPECT_EQ(65536u * 4, healthy.read_exact(65536 * 4, 5).size());
    EXPECT_LE(1, logged("Client ended: it did not take an image within 1500 ms"));
    healthy.close();
}

}  // namespace
