/* The trace state of one port, shared by every asynUser of the port. */
#ifndef ASYNTRACEPORT_H
#define ASYNTRACEPORT_H

#include <stdio.h>

#include <atomic>
#include <string>

#include "asynDriver.h"

struct asynTracePort {
    explicit asynTracePort(const char *portName) : name(portName ? portName : "") {}
    const std::string name;
    std::atomic<int> mask{ASYN_TRACE_ERROR};
    FILE *fp = nullptr; /* null: standard error; guarded by the trace output lock */
};

#endif
