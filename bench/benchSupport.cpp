/*
 * Supplies the benchmarks with timing, rank statistics, synthetic arrays and readings of a process
 * from /proc. A stream benchmark first calls startBenchStream, which brings up server, source and
 * stream in that order; it then builds arrays with pattern and pushes them through deliver. The
 * /proc readers return -1 on failure instead of stopping the run, so callers have to tell that
 * from a real figure.
 */
#include "benchSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <simPattern.h>

namespace zeltobench {

static double clockSeconds(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

double monotonicSeconds()
{
    return clockSeconds(CLOCK_MONOTONIC);
}

double realtimeSeconds()
{
    return clockSeconds(CLOCK_REALTIME);
}

double quantile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Truncation picks the index: 200 values at q 0.99 give 198, and 4 values at 0.5 give 2, the
    // upper of the middle pair. At q 1 the index equals the size, hence the clamp.
    size_t rank = (size_t)(q * (double)values.size());
    if (rank >= values.size())
        rank = values.size() - 1;
    return values[rank];
}

BenchSource::BenchSource(const char *portName)
    : asynNDArrayDriver(portName, 1, 0, 0, asynGenericPointerMask, asynGenericPointerMask, 0, 1, 0,
                        0)
{
}

template <typename T>
static void addNoise(T *samples, size_t count, int amplitude, int fullScale)
{
    // The fixed seed makes every call produce the same noise sequence, so runs stay comparable.
    unsigned int state = 12345;
    for (size_t i = 0; i < count; i++) {
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat quickly, so the upper ones are used. Amplitude 3
        // takes the remainder modulo 7, 0 to 6, and shifts it to -3 to 3.
        int offset = (int)((state >> 16) % (unsigned)(2 * amplitude + 1)) - amplitude;
        int v = (int)samples[i] + offset;
        samples[i] = (T)(v < 0 ? 0 : v > fullScale ? fullScale : v);
    }
}

// The caller owns the returned array and must release it; null means the pool gave none.
NDArray *BenchSource::pattern(NDDataType_t dataType, NDColorMode_t colorMode, int width, int height,
                              int noise, int frame)
{
    size_t mono[2] = {(size_t)width, (size_t)height};
    size_t rgb[3] = {3, (size_t)width, (size_t)height};
    bool isRgb = colorMode == NDColorModeRGB1;
    NDArray *pArray = pNDArrayPool->alloc(isRgb ? 3 : 2, isRgb ? rgb : mono, dataType, 0, nullptr);
    if (!pArray)
        return nullptr;
    int mode = colorMode;
    pArray->pAttributeList->add("ColorMode", "colour mode", NDAttrInt32, &mode);
    simPatternFill(pArray, colorMode, frame);
    if (noise > 0) {
        size_t samples = (size_t)width * height * (isRgb ? 3 : 1);
        if (dataType == NDUInt16 || dataType == NDInt16)
            addNoise(static_cast<unsigned short *>(pArray->pData), samples, noise * 256, 65535);
        else
            addNoise(static_cast<unsigned char *>(pArray->pData), samples, noise, 255);
    }
    return pArray;
}

void BenchSource::deliver(NDArray *pArray)
{
    doCallbacksGenericPointer(pArray, NDArrayData, 0);
}

zeltoStream *startBenchStream(const char *name, BenchSource **source, int *port)
{
    *port = freePort();
    zeltoServerConfigure(*port);
    std::string sourceName = std::string(name) + "SRC";
    *source = new BenchSource(sourceName.c_str());
    zeltoStreamConfigure(name, 2, 1, sourceName.c_str(), 0, 0, 0, 50, 0);
    zeltoStream *stream = dynamic_cast<zeltoStream *>(findAsynPortDriver(name));
    // The cast gives null for an unknown port or another driver type; *source and *port are set
    // even then.
    if (stream)
        writeIntParam(stream, "ENABLE_CALLBACKS", 1);
    return stream;
}

void reportGoal(const char *bench, const std::string &figure, double value, const char *op,
                double target)
{
    if (op)
        printf("@goal|%s|%s|%.3f|%s|%g\n", bench, figure.c_str(), value, op, target);
    else
        printf("@goal|%s|%s|%.3f||\n", bench, figure.c_str(), value);
}

double processCpuSeconds(int pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE *fp = fopen(path, "r");
    if (!fp)
        return -1;
    char buffer[1024] = {0};
    size_t n = fread(buffer, 1, sizeof(buffer) - 1, fp);
    fclose(fp);
    buffer[n] = 0;
    /* Fields after the command name, which is in brackets and may hold spaces. */
    const char *p = strrchr(buffer, ')');
    if (!p)
        return -1;
    unsigned long utime = 0, stime = 0;
    // p + 2 skips the bracket and the space. Eleven suppressed fields, which sscanf does not
    // count, precede utime and stime, so success is 2.
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    // Both counts are in clock ticks: 250 ticks at 100 per second give 2.5 s.
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

long processRssKiB(int pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", pid);
    FILE *fp = fopen(path, "r");
    if (!fp)
        return -1;
    char line[256];
    long rss = -1;
    // rss keeps its -1 if no line matches.
    while (fgets(line, sizeof(line), fp))
        if (sscanf(line, "VmRSS: %ld kB", &rss) == 1)
            break;
    fclose(fp);
    return rss;
}

}  // namespace zeltobench
