/* Helpers shared by the benchmarks: clocks, medians and percentiles, test
 * images, an array source that delivers on the caller's thread, JPEG decoding,
 * the figures of a process from /proc and the report of a figure's goal. */
#ifndef ZELTO_BENCH_SUPPORT_H
#define ZELTO_BENCH_SUPPORT_H

#include <string>
#include <vector>

#include <asynNDArrayDriver.h>

#include "zeltoServer.h"

/* Shared with the tests: free ports, JPEG decoding, parameter access by name. */
#include "jpegDecode.h"
#include "loopback.h"
#include "paramByName.h"

namespace zeltobench {

/* Seconds on the monotonic clock, and on the wall clock (CLOCK_REALTIME, the
 * clock of the simulated detector's array time stamps). */
double monotonicSeconds();
double realtimeSeconds();

/* The q-quantile (0..1) of values, by nearest rank; 0 for none. */
double quantile(std::vector<double> values, double q);
inline double median(const std::vector<double> &values)
{
    return quantile(values, 0.5);
}

/* An array driver that hands arrays to its plugins on the caller's thread. */
class BenchSource : public asynNDArrayDriver {
public:
    explicit BenchSource(const char *portName);
    /* The simulated detector's smooth test pattern, Mono [w, h] or RGB1
     * [3, w, h]; with noise, every sample gets a pseudo-random offset of up to
     * noise grey levels (8-bit scale), clamped. frame picks the pattern's
     * position (it moves from frame to frame). */
    NDArray *pattern(NDDataType_t dataType, NDColorMode_t colorMode, int width, int height,
                     int noise, int frame = 1);
    void deliver(NDArray *pArray);
};

/* Starts the process's HTTP server on a free port (*port) and a stream
 * `name` with blocking callbacks, enabled, on a new BenchSource (*source);
 * null when the stream cannot be made. */
zeltoStream *startBenchStream(const char *name, BenchSource **source, int *port);

/* Prints a figure and its goal in the form bench/run-benchmarks.sh gathers
 * into its summary table: "@goal|bench|figure|value|op|target", op ">=" or
 * "<="; a null op marks a figure shown without a goal. */
void reportGoal(const char *bench, const std::string &figure, double value, const char *op,
                double target);

/* CPU seconds (user + system) of process pid so far; -1 when unreadable. */
double processCpuSeconds(int pid);
/* Resident memory of process pid in KiB; -1 when unreadable. */
long processRssKiB(int pid);

}  // namespace zeltobench

#endif
