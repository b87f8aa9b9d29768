/* Threads on POSIX threads. Priorities are recorded only: the IOC runs under the
 * normal scheduler, which needs no privileges. */
#include "epicsThread.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <string>

struct epicsThreadOSD {
    std::string name;
    EPICSTHREADFUNC func;
    void *parm;
    unsigned int priority;
    bool joinable;
    pthread_t tid;
};

namespace {

thread_local const epicsThreadOSD *currentThread = nullptr;

/* Sizes per class, for 64-bit code. The small size is also the least stack a
 * thread gets: code built with sanitizers needs much more stack than without. */
const unsigned int stackSizes[] = {256 * 1024, 512 * 1024, 1024 * 1024};

void *threadMain(void *arg)
{
    epicsThreadOSD *thread = static_cast<epicsThreadOSD *>(arg);
    currentThread = thread;
    /* Thread names are limited to 15 characters. */
    pthread_setname_np(pthread_self(), thread->name.substr(0, 15).c_str());
    thread->func(thread->parm);
    currentThread = nullptr;
    if (!thread->joinable)
        delete thread;
    return nullptr;
}

}  // namespace

unsigned int epicsThreadGetStackSize(epicsThreadStackSizeClass size)
{
    return epicsThreadGetStackSize(static_cast<int>(size));
}

unsigned int epicsThreadGetStackSize(int size)
{
    if (size < 0)
        size = 0;
    if (size > 2)
        size = 2;
    return stackSizes[size];
}

epicsThreadId epicsThreadCreateOpt(const char *name, EPICSTHREADFUNC funptr, void *parm,
                                   const epicsThreadOpts *opts)
{
    if (!funptr)
        return nullptr;
    epicsThreadOpts defaults = EPICS_THREAD_OPTS_INIT;
    if (!opts)
        opts = &defaults;
    epicsThreadOSD *thread = new epicsThreadOSD{
        name ? name : "", funptr, parm, opts->priority, opts->joinable != 0, pthread_t()};
    size_t stackSize = opts->stackSize < stackSizes[0] ? stackSizes[0] : opts->stackSize;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackSize);
    const bool joinable = thread->joinable;
    pthread_attr_setdetachstate(&attr, joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
    /* A detached thread may end and delete its record at once: after
     * pthread_create only a joinable record is touched here. */
    pthread_t tid;
    int status = pthread_create(&tid, &attr, threadMain, thread);
    pthread_attr_destroy(&attr);
    if (status != 0) {
        delete thread;
        return nullptr;
    }
    if (joinable)
        thread->tid = tid;
    return thread;
}

epicsThreadId epicsThreadCreate(const char *name, unsigned int priority, unsigned int stackSize,
                                EPICSTHREADFUNC funptr, void *parm)
{
    epicsThreadOpts opts = {priority, stackSize, 0};
    return epicsThreadCreateOpt(name, funptr, parm, &opts);
}

void epicsThreadMustJoin(epicsThreadId id)
{
    if (!id || !id->joinable)
        return;
    pthread_join(id->tid, nullptr);
    delete id;
}

void epicsThreadSleep(double seconds)
{
    if (!(seconds > 0))
        return;
    struct timespec delay;
    delay.tv_sec = static_cast<time_t>(seconds);
    delay.tv_nsec = static_cast<long>((seconds - static_cast<double>(delay.tv_sec)) * 1e9);
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

const char *epicsThreadGetNameSelf(void)
{
    return currentThread ? currentThread->name.c_str() : "main";
}
