/* Exit handlers: run once each, latest registered first. */
#include "epicsExit.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

namespace {

struct ExitHandlers {
    std::mutex mutex;
    std::vector<std::pair<epicsExitFunc, void *>> handlers;
    std::mutex exiting; /* held by the thread that ends the process */
};

/* Never destroyed: handlers may be registered and run while the process ends. */
ExitHandlers &exitHandlers()
{
    static ExitHandlers *handlers = new ExitHandlers;
    return *handlers;
}

}  // namespace

int epicsAtExit(epicsExitFunc func, void *arg)
{
    if (!func)
        return -1;
    ExitHandlers &h = exitHandlers();
    std::lock_guard<std::mutex> guard(h.mutex);
    h.handlers.emplace_back(func, arg);
    return 0;
}

void epicsExitCallAtExits(void)
{
    ExitHandlers &h = exitHandlers();
    for (;;) {
        std::pair<epicsExitFunc, void *> handler;
        {
            std::lock_guard<std::mutex> guard(h.mutex);
            if (h.handlers.empty())
                return;
            handler = h.handlers.back();
            h.handlers.pop_back();
        }
        handler.first(handler.second);
    }
}

void epicsExit(int status)
{
    /* The first caller runs the handlers and ends the process; any other caller
     * blocks here until that has happened. */
    exitHandlers().exiting.lock();
    epicsExitCallAtExits();
    fflush(stdout);
    fflush(stderr);
    exit(status);
}
