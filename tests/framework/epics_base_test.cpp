/* Threads, sleeping and exit handlers. */
#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "epicsExit.h"
#include "epicsThread.h"
#include "testSupport.h"

// Exercises thread creation, joining and sleeping, then the registration and running of exit
// handlers. The thread tests hand a local's address to the new thread through its void argument,
// so they wait, by polling a flag or by joining, before they read the result. The exit tests
// register handlers first and then trigger them; the order they ran in is collected in a vector at
// file scope. The call that ends the process is made in a child process.
TEST(EpicsThread, StackSizeClassesGrowFromSmallToBig)
{
    unsigned int small = epicsThreadGetStackSize(epicsThreadStackSmall);
    unsigned int medium = epicsThreadGetStackSize(epicsThreadStackMedium);
    unsigned int big = epicsThreadGetStackSize(epicsThreadStackBig);
    EXPECT_GE(small, 128000u);
    EXPECT_LT(small, medium);
    EXPECT_LT(medium, big);
    EXPECT_EQ(epicsThreadGetStackSize(1), medium);
}

TEST(EpicsThread, CreateRunsTheFunctionWithItsArgumentOnANamedThread)
{
    struct Result {
        std::atomic<bool> done{false};
        std::string name;
        std::thread::id id;
    } result;
    epicsThreadId thread = epicsThreadCreate(
        "httpServer", epicsThreadPriorityMedium, epicsThreadGetStackSize(1),
        [](void *arg) {
            Result *r = static_cast<Result *>(arg);
            r->name = epicsThreadGetNameSelf();
            r->id = std::this_thread::get_id();
            // Stored last: name and id are plain fields, and this atomic store is what makes them
            // visible to the test thread polling done.
            r->done = true;
        },
        &result);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(waitFor([&] { return result.done.load(); }));
    EXPECT_EQ(result.name, "httpServer");
    EXPECT_NE(result.id, std::this_thread::get_id());
    EXPECT_STREQ(epicsThreadGetNameSelf(), "main");
}

TEST(EpicsThread, AJoinableThreadIsWaitedFor)
{
    std::atomic<int> value{0};
    epicsThreadOpts opts = EPICS_THREAD_OPTS_INIT;
    opts.joinable = 1;
    epicsThreadId thread = epicsThreadCreateOpt(
        "worker",
        [](void *arg) {
            // The delay makes a join that returned too early show up, because value would still be
            // 0.
            epicsThreadSleep(0.02);
            static_cast<std::atomic<int> *>(arg)->store(7);
        },
        &value, &opts);
    ASSERT_NE(thread, nullptr);
    epicsThreadMustJoin(thread);
    EXPECT_EQ(value, 7);
}

TEST(EpicsThread, SleepLastsAtLeastTheTimeGiven)
{
    auto start = std::chrono::steady_clock::now();
    epicsThreadSleep(0.05);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    epicsThreadSleep(-1);
}

namespace {
std::vector<int> exitOrder;
void recordExit(void *arg)
{
    exitOrder.push_back(*static_cast<int *>(arg));
}
}  // namespace

TEST(EpicsExit, HandlersRunOnceEachTheLatestFirst)
{
    static int one = 1, two = 2, three = 3;
    exitOrder.clear();
    epicsAtExit(recordExit, &one);
    epicsAtExit(recordExit, &two);
    epicsAtExit(recordExit, &three);
    epicsExitCallAtExits();
    EXPECT_EQ(exitOrder, (std::vector<int>{3, 2, 1}));
    // The first call used up the list, so the size stays 3 and does not become 6.
    epicsExitCallAtExits();
    EXPECT_EQ(exitOrder.size(), 3u);
    EXPECT_EQ(epicsAtExit(nullptr, nullptr), -1);
}

TEST(EpicsExitDeathTest, EpicsExitRunsTheHandlersAndEndsWithTheStatus)
{
    // The block runs in a child process whose exit code and stderr are checked, hence the handler
    // prints to stderr.
    EXPECT_EXIT(
        {
            epicsAtExit([](void *) { fprintf(stderr, "handler ran\n"); }, nullptr);
            epicsExit(3);
        },
        testing::ExitedWithCode(3), "handler ran");
}
