/* The demo IOC's stop signals end the process through its exit handlers, also
 * when a module has installed its own handler for them afterwards (as the HTTP
 * server does, to stop only its listener). */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "epicsExit.h"
#include "epicsThread.h"
#include "stopSignals.h"

namespace {

void moduleHandler(int)
{
    /* Reaching this would mean the module, not the IOC, took the signal. */
    _exit(5);
}

void raiseAfterModuleHandlers(int sig)
{
    stopSignalsBlock();
    ASSERT_TRUE(stopSignalsWatch());
    epicsAtExit([](void *) { fprintf(stderr, "exit handler ran\n"); }, nullptr);
    struct sigaction action;
    action.sa_handler = moduleHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    /* A thread started now, like the server's listener, inherits the block. */
    epicsThreadCreate("listener", 50, 0, [](void *) { for (;;) epicsThreadSleep(1); }, nullptr);
    kill(getpid(), sig);
    for (;;)
        epicsThreadSleep(1);
}

}  // namespace

TEST(StopSignalsDeathTest, SigtermRunsTheExitHandlersDespiteAModulesOwnHandler)
{
    EXPECT_EXIT(raiseAfterModuleHandlers(SIGTERM), testing::ExitedWithCode(0), "exit handler ran");
}

TEST(StopSignalsDeathTest, SigintRunsTheExitHandlersDespiteAModulesOwnHandler)
{
    EXPECT_EXIT(raiseAfterModuleHandlers(SIGINT), testing::ExitedWithCode(0), "exit handler ran");
}
