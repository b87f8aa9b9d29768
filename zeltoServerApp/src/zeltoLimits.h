/* What an operator may write to the plugins' own parameters. Each limited
 * parameter has a range: a value outside it is either brought into it
 * (clamped, for settings where the nearest value in range is what was meant)
 * or refused, leaving the previous value in force. Parameters that only the
 * plugin writes refuse every write. The templates' DRVL/DRVH say the same. */
#ifndef ZELTO_LIMITS_H
#define ZELTO_LIMITS_H

#include <vector>

#include <asynPortDriver.h>

enum zeltoLimitKind {
    zeltoLimitClamp,   /* values outside low..high become the nearest bound */
    zeltoLimitRefuse,  /* values outside low..high (or odd ones, with even) are refused */
    zeltoLimitReadOnly /* every write is refused: the plugin sets the value */
};

struct zeltoLimit {
    const char *name; /* drvInfo of the parameter */
    zeltoLimitKind kind;
    epicsInt32 low, high;
    bool even;
};

/* The most slice threads a stream uses: the machine's cores, at most 16. */
int zeltoMostThreads();

/* A plugin's limits by parameter index. */
class zeltoLimits {
public:
    zeltoLimits() = default;
    /* Looks up each named parameter of port; names the port lacks are skipped. */
    zeltoLimits(asynPortDriver *port, const std::vector<zeltoLimit> &limits);

    /* Checks a client's write of *value to parameter pasynUser->reason.
     * asynSuccess with *value the value to store (clamped into range where
     * the limit says so; unchanged for parameters without a limit). asynError
     * for a refused value or a read-only parameter, with the reason in
     * pasynUser->errorMessage and traced once. */
    asynStatus checkInt(asynUser *pasynUser, const char *driverName, epicsInt32 *value) const;
    /* asynError, as above, when the parameter is read-only (the writes of
     * other types: parameters with a range are integers). */
    asynStatus checkWritable(asynUser *pasynUser, const char *driverName,
                             const char *functionName) const;

private:
    const zeltoLimit *find(int index) const;
    asynStatus refuse(asynUser *pasynUser, const char *driverName, const char *functionName,
                      const char *format, ...) const __attribute__((__format__(__printf__, 5, 6)));

    std::vector<std::pair<int, zeltoLimit>> byIndex_;
};

#endif
