/*
 * Resolves a plugin's limits to parameter indexes once, at construction, and judges client writes
 * against them. Both checks look up pasynUser->reason, and a parameter without a limit passes.
 * Nothing is stored here: after asynSuccess the caller stores *value, which may have been clamped.
 */
#include "zeltoLimits.h"

#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

/* Slice threads beyond the cores cannot run at once and only add hand-offs;
 * 16 bounds the threads and their memory on any machine. */
#define ZELTO_THREADS_CAP 16

int zeltoMostThreads()
{
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 when it cannot tell the number; one thread is then used.
    if (cores < 1)
        return 1;
    return cores < ZELTO_THREADS_CAP ? (int)cores : ZELTO_THREADS_CAP;
}

zeltoLimits::zeltoLimits(asynPortDriver *port, const std::vector<zeltoLimit> &limits)
{
    for (const zeltoLimit &limit : limits) {
        int index = -1;
        // The port must have created its parameters before this runs: one created later stays
        // without a limit.
        if (port->findParam(limit.name, &index) == asynSuccess)
            byIndex_.emplace_back(index, limit);
    }
}

const zeltoLimit *zeltoLimits::find(int index) const
{
    for (const auto &entry : byIndex_)
        if (entry.first == index)
            return &entry.second;
    return nullptr;
}

asynStatus zeltoLimits::refuse(asynUser *pasynUser, const char *driverName,
                               const char *functionName, const char *format, ...) const
{
    // A longer reason is cut to 199 characters.
    char reason[200];
    va_list args;
    va_start(args, format);
    vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    snprintf(pasynUser->errorMessage, pasynUser->errorMessageSize, "%s:%s: %s", driverName,
             functionName, reason);
    asynPrint(pasynUser, ASYN_TRACE_ERROR, "%s:%s: %s\n", driverName, functionName, reason);
    return asynError;
}

asynStatus zeltoLimits::checkWritable(asynUser *pasynUser, const char *driverName,
                                      const char *functionName) const
{
    const zeltoLimit *limit = find(pasynUser->reason);
    if (limit && limit->kind == zeltoLimitReadOnly)
        return refuse(pasynUser, driverName, functionName, "%s is read-only: the plugin sets it",
                      limit->name);
    return asynSuccess;
}

asynStatus zeltoLimits::checkInt(asynUser *pasynUser, const char *driverName, epicsInt32 *value) const
{
    const zeltoLimit *limit = find(pasynUser->reason);
    if (!limit)
        return asynSuccess;
    // Comes before the range tests, so low and high play no part for a read-only parameter.
    if (limit->kind == zeltoLimitReadOnly)
        return checkWritable(pasynUser, driverName, "writeInt32");
    // With 0 to 51, 60 becomes 51 and -4 becomes 0; even is not consulted here.
    if (limit->kind == zeltoLimitClamp) {
        if (*value < limit->low)
            *value = limit->low;
        if (*value > limit->high)
            *value = limit->high;
        return asynSuccess;
    }
    // With even values from 2 to 10, 7 and 12 are refused and 8 passes. Comparing the remainder
    // with 0 also catches negative odd values, whose remainder is -1.
    if (*value < limit->low || *value > limit->high || (limit->even && *value % 2 != 0))
        return refuse(pasynUser, driverName, "writeInt32",
                      "%s takes %s%d to %d, not %d; the value stays", limit->name,
                      limit->even ? "even values " : "", limit->low, limit->high, *value);
    return asynSuccess;
}
