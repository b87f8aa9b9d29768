// Waiting on a connection (waitlist_wait): woken by the embedder's event,
// bounded by a deadline, ended at once when the client leaves, over loopback
// with the test dispatcher's /wait route.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "dispatcher.h"
#include "tarnweb_private.h"
#include "test_server.h"

namespace {

using testkit::Client;
using testkit::field;
using testkit::Response;
using testkit::wait_route;

class Wait : public ::testing::Test {
protected:
    static void SetUpTestSuite() { port_ = testkit::start_server(); }
    void SetUp() override { ASSERT_TRUE(testkit::wait_until_idle()); }

    // A client whose request waits in the route.
    static std::unique_ptr<Client> waiting_client(const std::string &query = "")
    {
        int before = wait_route.waiting;
        auto client = std::make_unique<Client>(port_);
        client->send("GET /wait" + query + " HTTP/1.0\r\n\r\n");
        EXPECT_TRUE(testkit::wait_for([&] { return wait_route.waiting == before + 1; }, 10));
        return client;
    }

    static double seconds_since(std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    static int port_;
};
int Wait::port_ = 0;

TEST_F(Wait, EveryWaitingConnectionIsWokenByOneWakeUp)
{
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 10; i++)
        clients.push_back(waiting_client());
    EXPECT_FALSE(clients[0]->readable_within(0.2));  // nothing happens without the event
    testkit::signal_wait_route();
    for (auto &client : clients)
        EXPECT_EQ("woken", field(testkit::read_response(*client).body, "result"));
}

TEST_F(Wait, ADeadlineEndsTheWaitWhenNoEventComes)
{
    auto start = std::chrono::steady_clock::now();
    Response r = testkit::fetch(port_, "GET /wait?ms=150 HTTP/1.0\r\n\r\n");
    EXPECT_EQ("timed_out", field(r.body, "result"));
    EXPECT_GE(seconds_since(start), 0.15);
}

TEST_F(Wait, AClientThatLeavesEndsItsWaitAtOnceAndFreesItsSlot)
{
    for (bool reset : {false, true}) {
        int ended = wait_route.ended;
        auto client = waiting_client();
        auto left = std::chrono::steady_clock::now();
        if (reset) {
            // A zero linger turns the close into a reset.
            struct linger abort_on_close = {1, 0};
            setsockopt(client->fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
        }
        client->close();
        EXPECT_TRUE(testkit::wait_until_idle(5)) << (reset ? "reset" : "closed");
        EXPECT_LT(seconds_since(left), 1.0) << (reset ? "reset" : "closed");
        EXPECT_EQ(ended + 1, wait_route.ended.load()) << (reset ? "reset" : "closed");
    }
}

TEST_F(Wait, BytesTheClientSendsWhileWaitingNeitherEndNorWakeTheWait)
{
    auto client = waiting_client();
    client->send("GET /echo?next HTTP/1.0\r\n\r\n");
    EXPECT_FALSE(client->readable_within(0.3));
    EXPECT_EQ(1, wait_route.waiting.load());
    testkit::signal_wait_route();
    EXPECT_EQ("woken", field(testkit::read_response(*client).body, "result"));
}

TEST_F(Wait, AWakeUpRightAfterTheWaitBeganIsNotLost)
{
    // The event comes as soon as the route counts itself waiting, which is
    // while it still holds the mutex or just after the wait released it: a
    // wake-up lost in between would leave the request hanging.
    for (int i = 0; i < 200; i++) {
        Client client(port_);
        client.send("GET /wait HTTP/1.0\r\n\r\n");
        while (wait_route.waiting.load() == 0) {
        }
        testkit::signal_wait_route();
        ASSERT_EQ("woken", field(testkit::read_response(client, 2).body, "result")) << i;
        ASSERT_TRUE(testkit::wait_for([] { return wait_route.waiting == 0; }, 10));
    }
}

TEST_F(Wait, AThreadThatServesNoConnectionCannotWait)
{
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&mutex);
    EXPECT_EQ(tarnweb::wait_ended,
              tarnweb::waitlist_wait(wait_route.list, 0, &mutex, tarnweb::no_deadline));
    pthread_mutex_unlock(&mutex);
}

}  // namespace
