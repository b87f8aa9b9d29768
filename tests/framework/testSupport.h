/* Test support for code on the framework stand-in (with parameter access by
 * name from paramByName.h): a source driver that publishes arrays on demand,
 * and a plugin that records what it receives. */
#ifndef TESTSUPPORT_H
#define TESTSUPPORT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NDPluginDriver.h"
#include "asynNDArrayDriver.h"
#include "paramByName.h"

/* What a shell command line or script printed, and its result. */
struct ShellRun {
    int status;
    std::string out, err;
};
ShellRun runShellLine(const std::string &line); /* iocshCmd */
ShellRun runShellFile(const std::string &path); /* iocsh */

/* Waits (up to `limit`) until condition() holds; returns whether it does. */
bool waitFor(const std::function<bool()> &condition,
             std::chrono::milliseconds limit = std::chrono::seconds(20));

/* An array driver that publishes an array whenever publish() is called. */
class TestSource : public asynNDArrayDriver {
public:
    explicit TestSource(const char *portName, int maxBuffers = 0, size_t maxMemory = 0);
    /* Publishes one array of the given shape (mono [x, y] or RGB1 [3, x, y]) with
     * the next unique id and the "ColorMode" attribute, filled with the id's low
     * byte; the source's reference is released afterwards. Returns the id, or -1
     * when the pool had no array. */
    int publish(size_t sizeX = 8, size_t sizeY = 4, NDDataType_t dataType = NDUInt8,
                NDColorMode_t colorMode = NDColorModeMono);

private:
    int nextId_ = 1;
};

/* A plugin that records every array it processes. With hold() armed, its
 * processCallbacks releases the port lock (as plugins do around long work) and
 * waits until release() is called. Like any plugin it receives arrays once
 * start() has run. */
class RecordingPlugin : public NDPluginDriver {
public:
    RecordingPlugin(const char *portName, const char *source, int blockingCallbacks,
                    int queueSize = 4, int maxThreads = 1);
    ~RecordingPlugin() override;

    void processCallbacks(NDArray *pArray) override;

    struct Received {
        int uniqueId;
        std::thread::id thread;
        bool portLockedDuringCall; /* another thread could not take the lock meanwhile */
        int colorMode;             /* from the "ColorMode" attribute, -1 without one */
    };
    std::vector<Received> received();
    size_t count();
    /* Checks, for each array, that the port lock is held during the call. */
    void checkLock(bool on) { checkLock_ = on; }
    void hold();
    void release();
    /* Number of calls that have started (also those held). */
    size_t entered();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> received_;
    size_t entered_ = 0;
    bool holding_ = false;
    std::atomic<bool> checkLock_{false};
};

#endif
