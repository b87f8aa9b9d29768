/* asyn: status codes, the client record asynUser, interface masks and the trace
 * facility pasynTrace. */
#ifndef ASYNDRIVER_H
#define ASYNDRIVER_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

/* A fixed underlying type: the parameter library returns further values
 * (asynPortDriver.h), which must be valid values of the type. */
typedef enum : int {
    asynSuccess = 0,
    asynTimeout = 1,
    asynOverflow = 2,
    asynError = 3,
    asynDisconnected = 4,
    asynDisabled = 5
} asynStatus;

/* Port attributes (asynFlags of a port driver). */
#define ASYN_MULTIDEVICE 0x0001
#define ASYN_CANBLOCK 0x0002

/* Interface masks (interfaceMask and interruptMask of a port driver). */
#define asynCommonMask 0x00000001
#define asynDrvUserMask 0x00000002
#define asynOptionMask 0x00000004
#define asynInt32Mask 0x00000008
#define asynUInt32DigitalMask 0x00000010
#define asynFloat64Mask 0x00000020
#define asynOctetMask 0x00000040
#define asynInt8ArrayMask 0x00000080
#define asynInt16ArrayMask 0x00000100
#define asynInt32ArrayMask 0x00000200
#define asynFloat32ArrayMask 0x00000400
#define asynFloat64ArrayMask 0x00000800
#define asynGenericPointerMask 0x00001000
#define asynEnumMask 0x00002000

/* Trace classes: a message is printed when its class bit is in the port's mask. */
#define ASYN_TRACE_ERROR 0x0001
#define ASYN_TRACEIO_DEVICE 0x0002
#define ASYN_TRACEIO_FILTER 0x0004
#define ASYN_TRACEIO_DRIVER 0x0008
#define ASYN_TRACE_FLOW 0x0010
#define ASYN_TRACE_WARNING 0x0020
/* Short names of the same classes. */
#define ASYN_TRACE_DEVICE ASYN_TRACEIO_DEVICE
#define ASYN_TRACE_FILTER ASYN_TRACEIO_FILTER
#define ASYN_TRACE_DRIVER ASYN_TRACEIO_DRIVER

/* The trace state of one port (its name, mask and output file). */
struct asynTracePort;

/* A client of a port: what a request is about (reason = parameter index,
 * addr) and where its error text goes. */
typedef struct asynUser {
    char *errorMessage; /* text of the last failure, errorMessageSize bytes */
    int errorMessageSize;
    double timeout; /* seconds */
    void *userPvt;
    void *userData;
    void *drvUser;
    int reason; /* parameter index */
    int addr;   /* address within the port */
    int auxStatus;
    struct asynTracePort *tracePort; /* the port whose trace settings apply; null: defaults */
} asynUser;

/* The trace facility. Output lines carry a time stamp and the port name:
 * "2026/01/31 12:00:00.123 PORT message". Output goes to standard error unless
 * setTraceFile chose another file. A user without a port uses the default mask,
 * ASYN_TRACE_ERROR. */
typedef struct asynTrace {
    asynStatus (*setTraceMask)(asynUser *pasynUser, int mask);
    int (*getTraceMask)(asynUser *pasynUser);
    asynStatus (*setTraceFile)(asynUser *pasynUser, FILE *fp); /* null: standard error */
    FILE *(*getTraceFile)(asynUser *pasynUser);
    int (*print)(asynUser *pasynUser, int reason, const char *pformat, ...)
        __attribute__((__format__(__printf__, 3, 4)));
    int (*vprint)(asynUser *pasynUser, int reason, const char *pformat, va_list pvar)
        __attribute__((__format__(__printf__, 3, 0)));
} asynTrace;

extern asynTrace *pasynTrace;

#define asynPrint(pasynUser, reason, ...)                          \
    do {                                                           \
        if (pasynTrace->getTraceMask((pasynUser)) & (reason))      \
            pasynTrace->print((pasynUser), (reason), __VA_ARGS__); \
    } while (0)

#endif
