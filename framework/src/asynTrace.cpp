/* The trace facility: per-port masks and time-stamped output lines. */
#include <stdarg.h>
#include <sys/time.h>
#include <time.h>

#include <mutex>

#include "asynDriver.h"
#include "asynTracePort.h"

namespace {

/* Keeps lines of different threads whole and guards the output files. */
std::mutex &outputLock()
{
    static std::mutex *lock = new std::mutex;
    return *lock;
}

asynStatus setTraceMask(asynUser *pasynUser, int mask)
{
    if (!pasynUser || !pasynUser->tracePort)
        return asynError;
    // The mask is atomic, so it is stored without the output lock, and a change applies to all
    // users of the port.
    pasynUser->tracePort->mask = mask;
    return asynSuccess;
}

int getTraceMask(asynUser *pasynUser)
{
    // Without a trace port errors are still let through.
    if (!pasynUser || !pasynUser->tracePort)
        return ASYN_TRACE_ERROR;
    return pasynUser->tracePort->mask;
}

asynStatus setTraceFile(asynUser *pasynUser, FILE *fp)
{
    if (!pasynUser || !pasynUser->tracePort)
        return asynError;
    // Waits for a line being written, so the file isn't switched in the middle of it.
    std::lock_guard<std::mutex> guard(outputLock());
    pasynUser->tracePort->fp = fp;
    return asynSuccess;
}

FILE *getTraceFile(asynUser *pasynUser)
{
    std::lock_guard<std::mutex> guard(outputLock());
    if (!pasynUser || !pasynUser->tracePort || !pasynUser->tracePort->fp)
        return stderr;
    return pasynUser->tracePort->fp;
}

// Writes unconditionally: the mask isn't consulted here, so the caller must have tested it. No
// newline is added; the format has to supply it.
int vprint(asynUser *pasynUser, int reason, const char *pformat, va_list pvar)
{
    (void)reason;
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);

    // Taken after the time is read, so lines of competing threads may appear slightly out of time
    // order.
    std::lock_guard<std::mutex> guard(outputLock());
    asynTracePort *port = pasynUser ? pasynUser->tracePort : nullptr;
    FILE *fp = port && port->fp ? port->fp : stderr;
    // Microseconds become three digits of milliseconds: 12345 prints as .012.
    int n = fprintf(fp, "%s.%03d %s ", stamp, static_cast<int>(now.tv_usec / 1000),
                    port ? port->name.c_str() : "");
    n += vfprintf(fp, pformat, pvar);
    // Flushed at once, so the line is out even if the process dies next.
    fflush(fp);
    return n;
}

int print(asynUser *pasynUser, int reason, const char *pformat, ...)
{
    va_list pvar;
    va_start(pvar, pformat);
    int n = vprint(pasynUser, reason, pformat, pvar);
    va_end(pvar);
    return n;
}

// Filled by position: the order must match the members of asynTrace.
asynTrace traceTable = {setTraceMask, getTraceMask, setTraceFile, getTraceFile, print, vprint};

}  // namespace

asynTrace *pasynTrace = &traceTable;
