/* The simulated detector: its pattern and its acquisition modes, seen through a
 * plugin with blocking callbacks. */
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <vector>

#include "simDetector.h"
#include "simPattern.h"
#include "testSupport.h"

namespace {

// Checks the test pattern on arrays taken straight from a pool, then a running detector through a
// plugin that copies each array it is handed. The fixture starts the detector before the plugin,
// because the plugin names the detector's port as its source, and then enables callbacks. Tests
// set the mode parameters first and ACQUIRE last, and those that take a fixed number of images
// wait for ACQUIRE to fall back to 0 before they look at counters or copies. This helper passes on
// a null array when the allocation fails, without trying to fill it.
NDArray *frame(NDArrayPool &pool, int x, int y, NDDataType_t type, NDColorMode_t mode, int number)
{
    NDArray *pArray = simPatternAlloc(&pool, x, y, type, mode);
    if (pArray) {
        EXPECT_EQ(simPatternFill(pArray, mode, number), ND_SUCCESS);
    }
    return pArray;
}

/* A plugin that keeps a copy of every array it receives. */
class KeepingPlugin : public NDPluginDriver {
public:
    // The 1 after the queue size selects blocking callbacks: processCallbacks runs in the thread
    // that publishes the array, with no queue in between.
    KeepingPlugin(const char *portName, const char *source)
        : NDPluginDriver(portName, 4, 1, source, 0, 1, 0, size_t(0), asynGenericPointerMask,
                         asynGenericPointerMask, 0, 1, 50, 0, 1)
    {
    }
    ~KeepingPlugin() override
    {
        // Comes before the releases so that no callback adds to arrays while the loop walks it
        // without the lock. The pool is a member, so it still exists when the copies go back to
        // it.
        shutdownPortDriver();
        for (NDArray *a : arrays)
            a->release();
    }
    void processCallbacks(NDArray *pArray) override
    {
        // The base class takes the array's properties into the plugin's parameters here; the
        // single-mode test reads COLOR_MODE back from the plugin.
        beginProcessCallbacks(pArray);
        std::lock_guard<std::mutex> guard(mutex);
        // With a null target the pool allocates the copy itself, and the 1 copies the data as
        // well. The copies live in the plugin's own pool, so keeping them holds no buffer of the
        // detector.
        arrays.push_back(pool.copy(pArray, nullptr, 1));
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return arrays.size();
    }
    // The plugin keeps ownership: the pointer is good until the plugin is destroyed and must not
    // be released by the test. An index past the end throws.
    NDArray *at(size_t i)
    {
        std::lock_guard<std::mutex> guard(mutex);
        return arrays.at(i);
    }
    std::mutex mutex;
    // Zero for both limits means no limit on buffers or memory.
    NDArrayPool pool{0, 0};
    std::vector<NDArray *> arrays;
};

class SimDetector : public testing::Test {
protected:
    void SetUp() override
    {
        detector.reset(new simDetector("SIMT", 64, 48, NDUInt8, 0, 0, 50, 0));
        ASSERT_EQ(detector->start(), asynSuccess);
        plugin.reset(new KeepingPlugin("SIMT_KEEP", "SIMT"));
        plugin->start();
        writeIntParam(plugin.get(), "ENABLE_CALLBACKS", 1);
        // A period of 0 leaves no pause between frames, which keeps the tests short. Tests that
        // need a pace set their own.
        writeDoubleParam(detector.get(), "ACQ_PERIOD", 0.0);
    }
    void TearDown() override
    {
        // Acquisition stops first, then the plugin goes, then the detector whose port it listens
        // to. A test may already have reset the plugin; resetting it again does nothing.
        writeIntParam(detector.get(), "ACQUIRE", 0);
        plugin.reset();
        detector.reset();
    }
    bool acquiring() { return readIntParam(detector.get(), "ACQUIRE") != 0; }
    std::unique_ptr<simDetector> detector;
    std::unique_ptr<KeepingPlugin> plugin;
};

}  // namespace

TEST(SimPattern, TheFrameNumberReadsBackInEveryTypeAndColourMode)
{
    NDArrayPool pool(0, 0);
    struct Case {
        NDDataType_t type;
        NDColorMode_t mode;
        // 40000 and 0xA5A5 (42405) have the top one of sixteen bits set, so a signed 16-bit
        // reading would come back negative.
        int number;
    } cases[] = {{NDUInt8, NDColorModeMono, 5},
                 {NDUInt16, NDColorModeMono, 40000},
                 {NDUInt8, NDColorModeRGB1, 0xA5A5},
                 {NDUInt16, NDColorModeRGB1, 1}};
    for (const Case &c : cases) {
        NDArray *a = frame(pool, 64, 48, c.type, c.mode, c.number);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(simPatternReadFrameNumber(a, c.mode), c.number);
        a->release();
    }
    // The pattern carries sixteen bits of the number: 65545 is 65536 + 9, so 9 is what remains.
    NDArray *wrapped = frame(pool, 64, 48, NDUInt8, NDColorModeMono, 65536 + 9);
    EXPECT_EQ(simPatternReadFrameNumber(wrapped, NDColorModeMono), 9) << "modulo 65536";
    wrapped->release();
}

TEST(SimPattern, ConsecutiveFramesDiffer)
{
    NDArrayPool pool(0, 0);
    NDArray *a = frame(pool, 64, 48, NDUInt8, NDColorModeMono, 10);
    NDArray *b = frame(pool, 64, 48, NDUInt8, NDColorModeMono, 11);
    ASSERT_TRUE(a && b);
    /* Away from the frame-number block, too. */
    size_t offset = 64 * 8;
    // The offset skips 8 rows of 64 one-byte pixels, 512 bytes, and the remaining 2560 of the 3072
    // bytes are compared.
    EXPECT_NE(memcmp(static_cast<char *>(a->pData) + offset, static_cast<char *>(b->pData) + offset,
                     a->dataSize - offset),
              0);
    a->release();
    b->release();
}

TEST(SimPattern, TheFrameNumberReadsBackFromAScaledGreyPicture)
{
    NDArrayPool pool(0, 0);
    NDArray *a = frame(pool, 1024, 1024, NDUInt8, NDColorModeMono, 1234);
    ASSERT_NE(a, nullptr);
    /* Scale to 640 × 640 by nearest neighbour. */
    std::vector<unsigned char> grey(640 * 640);
    const unsigned char *src = static_cast<unsigned char *>(a->pData);
    // Multiplying before dividing keeps the fraction until the end: column 639 reads source column
    // 639 * 1024 / 640 = 1022. One target pixel stands for 1.6 source pixels, so block edges do
    // not fall on whole pixels.
    for (int y = 0; y < 640; y++)
        for (int x = 0; x < 640; x++)
            grey[y * 640 + x] = src[(y * 1024 / 640) * 1024 + x * 1024 / 640];
    EXPECT_EQ(simPatternReadFrameNumberGrey(grey.data(), 640, 640, 640, 1024, 1024), 1234);
    // An even grey carries no pattern, and the reader must answer -1 rather than some number.
    std::fill(grey.begin(), grey.end(), 128);
    EXPECT_EQ(simPatternReadFrameNumberGrey(grey.data(), 640, 640, 640, 1024, 1024), -1);
    a->release();
}

TEST(SimPattern, ArraysItCannotFillAreRefused)
{
    NDArrayPool pool(0, 0);
    size_t dims[2] = {8, 8};
    NDArray *a = pool.alloc(2, dims, NDInt32, 0, nullptr);
    // A refused fill leaves the array with the caller, so the release below is still due.
    EXPECT_EQ(simPatternFill(a, NDColorModeMono, 1), ND_ERROR);
    EXPECT_EQ(simPatternFill(a, NDColorModeRGB1, 1), ND_ERROR);
    a->release();
}

TEST_F(SimDetector, MultipleModeDeliversNumImagesArraysWithIdsAttributesAndTheirNumber)
{
    writeIntParam(detector.get(), "IMAGE_MODE", SimImageModeMultiple);
    writeIntParam(detector.get(), "NUM_IMAGES", 3);
    writeIntParam(detector.get(), "ACQUIRE", 1);
    ASSERT_TRUE(waitFor([&] { return !acquiring(); }));
    // There is no further wait for the copies: this relies on the blocking callbacks, which finish
    // each copy before the detector goes on.
    ASSERT_EQ(plugin->count(), 3u);
    for (int i = 0; i < 3; i++) {
        NDArray *a = plugin->at(i);
        EXPECT_EQ(a->uniqueId, i + 1);
        EXPECT_EQ(a->ndims, 2);
        EXPECT_EQ(a->dims[0].size, 64u);
        EXPECT_EQ(a->dims[1].size, 48u);
        EXPECT_EQ(a->dataType, NDUInt8);
        NDAttribute *mode = a->pAttributeList->find("ColorMode");
        ASSERT_NE(mode, nullptr);
        // Starts at a value that is no colour mode, so a getValue that writes nothing fails the
        // comparison.
        int value = -1;
        mode->getValue(NDAttrInt32, &value);
        EXPECT_EQ(value, NDColorModeMono);
        // Ties the pixels to the array's metadata: the number drawn into the frame is the id the
        // array carries.
        EXPECT_EQ(simPatternReadFrameNumber(a, NDColorModeMono), a->uniqueId);
    }
    EXPECT_EQ(readIntParam(detector.get(), "ARRAY_COUNTER"), 3);
    EXPECT_EQ(readIntParam(detector.get(), "NUM_IMAGES_COUNTER"), 3);
}

TEST_F(SimDetector, SingleModeDeliversOneRgbUInt16Array)
{
    writeIntParam(detector.get(), "DATA_TYPE", NDUInt16);
    writeIntParam(detector.get(), "COLOR_MODE", NDColorModeRGB1);
    writeIntParam(detector.get(), "SIZE_X", 32);
    writeIntParam(detector.get(), "IMAGE_MODE", SimImageModeSingle);
    writeIntParam(detector.get(), "ACQUIRE", 1);
    ASSERT_TRUE(waitFor([&] { return !acquiring(); }));
    ASSERT_EQ(plugin->count(), 1u);
    NDArray *a = plugin->at(0);
    // RGB1 puts the colour first, so the dimensions are 3, then the reduced width 32, then the
    // unchanged height 48.
    EXPECT_EQ(a->ndims, 3);
    EXPECT_EQ(a->dims[0].size, 3u);
    EXPECT_EQ(a->dims[1].size, 32u);
    EXPECT_EQ(a->dims[2].size, 48u);
    EXPECT_EQ(a->dataType, NDUInt16);
    EXPECT_EQ(simPatternReadFrameNumber(a, NDColorModeRGB1), 1);
    EXPECT_EQ(readIntParam(plugin.get(), "COLOR_MODE"), NDColorModeRGB1);
}

TEST_F(SimDetector, ContinuousModeRunsUntilAcquireIsZeroAndThenStops)
{
    writeDoubleParam(detector.get(), "ACQ_PERIOD", 0.005);
    writeIntParam(detector.get(), "IMAGE_MODE", SimImageModeContinuous);
    writeIntParam(detector.get(), "ACQUIRE", 1);
    ASSERT_TRUE(waitFor([&] { return plugin->count() >= 5; }));
    writeIntParam(detector.get(), "ACQUIRE", 0);
    // Read as soon as the write returns, so the stop has to be complete by then. The 50 ms that
    // follow would fit ten more frames at the 5 ms period.
    int stopped = readIntParam(detector.get(), "ARRAY_COUNTER");
    epicsThreadSleep(0.05);
    EXPECT_EQ(readIntParam(detector.get(), "ARRAY_COUNTER"), stopped);
    std::vector<int> ids;
    for (size_t i = 0; i < plugin->count(); i++)
        ids.push_back(plugin->at(i)->uniqueId);
    // The ids must run 1, 2, 3 and so on, which shows that no array was lost, repeated or
    // delivered out of order.
    for (size_t i = 0; i < ids.size(); i++)
        EXPECT_EQ(ids[i], static_cast<int>(i) + 1);
}

TEST_F(SimDetector, ArrayCallbacksZeroProducesWithoutPublishing)
{
    writeIntParam(detector.get(), "ARRAY_CALLBACKS", 0);
    writeIntParam(detector.get(), "IMAGE_MODE", SimImageModeMultiple);
    writeIntParam(detector.get(), "NUM_IMAGES", 2);
    writeIntParam(detector.get(), "ACQUIRE", 1);
    ASSERT_TRUE(waitFor([&] { return !acquiring(); }));
    // Both frames count as produced although the plugin receives neither.
    EXPECT_EQ(readIntParam(detector.get(), "ARRAY_COUNTER"), 2);
    EXPECT_EQ(plugin->count(), 0u);
}

TEST_F(SimDetector, UnusableSettingsAreRefusedAndLeaveTheOldValue)
{
    struct Case {
        const char *name;
        int value;
    } cases[] = {{"DATA_TYPE", NDInt32}, {"COLOR_MODE", NDColorModeRGB3},
                 {"SIZE_X", 65},         {"SIZE_Y", 0},
                 {"IMAGE_MODE", 3},      {"NUM_IMAGES", 0},
                 {"MAX_SIZE_X", 2000}};
    for (const Case &c : cases) {
        // Comparing with the value read just before shows that a refused write stores nothing.
        // SIZE_X 65 is one more than the sensor width of 64.
        int before = readIntParam(detector.get(), c.name);
        EXPECT_NE(writeIntParam(detector.get(), c.name, c.value), asynSuccess) << c.name;
        EXPECT_EQ(readIntParam(detector.get(), c.name), before) << c.name;
    }
    EXPECT_NE(writeDoubleParam(detector.get(), "ACQ_PERIOD", -1), asynSuccess);
}

TEST_F(SimDetector, FramesWithoutABufferAreSkippedAndAcquisitionGoesOn)
{
    // The plugin listens to the detector that the next line replaces, so it has to go first.
    plugin.reset();
    // The 2 limits the pool to two buffers.
    detector.reset(new simDetector("SIMT_LIMIT", 64, 48, NDUInt8, 2, 0, 50, 0));
    detector->start();
    /* A queued plugin that holds both buffers: the one it processes and the
     * next in its queue. */
    RecordingPlugin holder("SIMT_HOLD", "SIMT_LIMIT", 0);
    // As a local object the holder is destroyed before TearDown deletes the detector it listens
    // to.
    holder.start();
    writeIntParam(&holder, "ENABLE_CALLBACKS", 1);
    holder.hold();
    writeDoubleParam(detector.get(), "ACQ_PERIOD", 0.01);
    writeIntParam(detector.get(), "IMAGE_MODE", SimImageModeMultiple);
    writeIntParam(detector.get(), "NUM_IMAGES", 3);
    testing::internal::CaptureStderr();
    writeIntParam(detector.get(), "ACQUIRE", 1);
    ASSERT_TRUE(waitFor([&] { return holder.entered() == 1; }));
    epicsThreadSleep(0.1);
    // About ten periods have passed, but both buffers are held, so the counter stays at 2. Skipped
    // frames do not count towards NUM_IMAGES, which is why acquisition is still on.
    EXPECT_EQ(readIntParam(detector.get(), "ARRAY_COUNTER"), 2);
    EXPECT_TRUE(acquiring());
    holder.release();
    ASSERT_TRUE(waitFor([&] { return !acquiring(); }));
    std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("no array from the pool"), std::string::npos);
    EXPECT_EQ(readIntParam(detector.get(), "ARRAY_COUNTER"), 3);
    // This plugin works from a queue, so its last array may be processed after ACQUIRE has gone to
    // 0.
    EXPECT_TRUE(waitFor([&] { return holder.count() == 3; }));
}

TEST(SimDetectorStart, TheDetectorAcquiresOnlyOnceStarted)
{
    simDetector detector("SIMT_START", 16, 8, NDUInt8, 0, 0, 50, 0);
    writeDoubleParam(&detector, "ACQ_PERIOD", 0.0);
    writeIntParam(&detector, "IMAGE_MODE", SimImageModeMultiple);
    writeIntParam(&detector, "NUM_IMAGES", 2);
    // Requested before start(): nothing may be produced yet, but the request must be remembered,
    // since ACQUIRE is not written again afterwards.
    writeIntParam(&detector, "ACQUIRE", 1);
    epicsThreadSleep(0.05);
    EXPECT_EQ(readIntParam(&detector, "ARRAY_COUNTER"), 0) << "the constructor started a thread";
    ASSERT_EQ(detector.start(), asynSuccess);
    EXPECT_TRUE(waitFor([&] { return readIntParam(&detector, "ARRAY_COUNTER") == 2; }));
    EXPECT_TRUE(waitFor([&] { return readIntParam(&detector, "ACQUIRE") == 0; }));
}
