/*
 * Ends the IOC on SIGINT or SIGTERM; one set serves both the blocking and the waiting, so the two
 * cannot differ.
 */
#include "stopSignals.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "epicsExit.h"
#include "epicsThread.h"

namespace {

sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void watchTask(void *)
{
    sigset_t set = stopSignals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    // This is an ordinary thread, not a signal handler, so printf and epicsExit may be called
    // here.
    printf("\nzeltoDemo: %s, exiting\n", strsignal(signal));
    epicsExit(0);
}

}  // namespace

void stopSignalsBlock(void)
{
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool stopSignalsWatch(void)
{
    return epicsThreadCreate("stopSignals", epicsThreadPriorityHigh,
                             epicsThreadGetStackSize(epicsThreadStackSmall), watchTask,
                             nullptr) != nullptr;
}
