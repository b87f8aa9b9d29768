/*
 * Captures what shell calls print, and pairs a publishing port with a recording plugin. An array
 * made by publish() goes out through doCallbacksGenericPointer, and processCallbacks turns each
 * array it is given into a Received entry. Tests read the entries through count(), entered() and
 * received(), which take mutex_ and not the port lock, so they also work while a callback is held.
 * The condition variable changed_ wakes held callbacks once release() has cleared holding_.
 */
#include "testSupport.h"

#include <string.h>

#include <atomic>

#include <gtest/gtest.h>

#include "iocsh.h"

namespace {

// Both captures start before run and are collected after it, so run must not start a capture of
// its own: GoogleTest allows one per stream at a time.
ShellRun captured(const std::function<int()> &run)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ShellRun result;
    result.status = run();
    result.out = testing::internal::GetCapturedStdout();
    result.err = testing::internal::GetCapturedStderr();
    return result;
}

}  // namespace

ShellRun runShellLine(const std::string &line)
{
    return captured([&line] { return iocshCmd(line.c_str()); });
}

ShellRun runShellFile(const std::string &path)
{
    return captured([&path] { return iocsh(path.c_str()); });
}

bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // limit of zero.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TestSource::TestSource(const char *portName, int maxBuffers, size_t maxMemory)
    : asynNDArrayDriver(portName, 1, maxBuffers, maxMemory, 0, 0, 0, 1, 0, 0)
{
}

int TestSource::publish(size_t sizeX, size_t sizeY, NDDataType_t dataType, NDColorMode_t colorMode)
{
    size_t dims[3];
    int ndims = 2;
    // RGB1 puts the colour dimension first: 8 by 4 becomes {3, 8, 4}, 96 elements. Every other
    // mode takes the two-dimensional branch, {8, 4} with 32 elements.
    if (colorMode == NDColorModeRGB1) {
        dims[0] = 3;
        dims[1] = sizeX;
        dims[2] = sizeY;
        ndims = 3;
    } else {
        dims[0] = sizeX;
        dims[1] = sizeY;
    }
    NDArray *pArray = pNDArrayPool->alloc(ndims, dims, dataType, 0, nullptr);
    if (!pArray)
        return -1;
    // The lock covers just the counter, so concurrent publishers get distinct ids. A failed
    // allocation has already returned and uses up no id.
    lock();
    int id = nextId_++;
    unlock();
    pArray->uniqueId = id;
    // The fill is per byte: id 257 fills with 1, and a 16-bit element of array 1 reads 0x0101, not
    // 1.
    memset(pArray->pData, id & 0xFF, pArray->dataSize);
    int mode = colorMode;
    pArray->pAttributeList->add("ColorMode", "Color mode", NDAttrInt32, &mode);
    doCallbacksGenericPointer(pArray, NDArrayData, 0);
    pArray->release();
    return id;
}

RecordingPlugin::RecordingPlugin(const char *portName, const char *source, int blockingCallbacks,
                                 int queueSize, int maxThreads)
    : NDPluginDriver(portName, queueSize, blockingCallbacks, source, 0, 1, 0, size_t(0),
                     asynGenericPointerMask, asynGenericPointerMask, 0, 1, 50, 0, maxThreads)
{
    setStringParam(NDPluginDriverPluginType, "RecordingPlugin");
}

RecordingPlugin::~RecordingPlugin()
{
    // A callback waiting in a hold can leave only once holding_ is false, so the hold is cleared
    // before the port is shut down.
    release();
    shutdownPortDriver();
}

void RecordingPlugin::processCallbacks(NDArray *pArray)
{
    beginProcessCallbacks(pArray);
    bool hold;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        entered_++;
        // Sampled once on entry: a later hold() affects only calls that start after it.
        hold = holding_;
    }
    changed_.notify_all();

    bool lockedDuringCall = false;
    if (checkLock_) {
        /* Another thread tries to take the port lock; while this call runs it
         * must not get it. */
        std::atomic<bool> gotLock{false};
        std::thread other([this, &gotLock] {
            lock();
            gotLock = true;
            unlock();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lockedDuringCall = !gotLock;
        // The helper may still be blocked in lock(), so joining it before this unlock would
        // deadlock.
        unlock();
        other.join();
        lock();
    }
    if (hold) {
        unlock();
        std::unique_lock<std::mutex> guard(mutex_);
        changed_.wait(guard, [this] { return !holding_; });
        // mutex_ is given up before the port lock is taken again. Other callbacks take mutex_
        // while holding the port lock, and the opposite order here could deadlock with them.
        guard.unlock();
        lock();
    }
    int colorMode = -1;
    NDAttribute *pAttribute = pArray->pAttributeList->find("ColorMode");
    if (pAttribute)
        pAttribute->getValue(NDAttrInt32, &colorMode);
    // Recording comes after the hold, so one held call shows as entered() 1 and count() 0.
    std::lock_guard<std::mutex> guard(mutex_);
    received_.push_back(
        Received{pArray->uniqueId, std::this_thread::get_id(), lockedDuringCall, colorMode});
    changed_.notify_all();
}

std::vector<RecordingPlugin::Received> RecordingPlugin::received()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return received_;
}

size_t RecordingPlugin::count()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return received_.size();
}

size_t RecordingPlugin::entered()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return entered_;
}

void RecordingPlugin::hold()
{
    std::lock_guard<std::mutex> guard(mutex_);
    holding_ = true;
}

void RecordingPlugin::release()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        holding_ = false;
    }
    changed_.notify_all();
}
