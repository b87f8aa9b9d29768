/* NDPluginDriver: start(), array delivery from a source port, blocking and
 * queued, with drops counted, enable and reconnect, the per-array bookkeeping
 * and the hand-off to plugins downstream. */
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <memory>
#include <thread>

#include "testSupport.h"

namespace {

/* Threads of this process whose name begins with prefix. A new thread takes
 * its name a moment after it starts. */
int threadsNamed(const std::string &prefix)
{
    // Relies on Linux, where /proc/self/task has an entry for each thread and comm holds its name.
    // The kernel keeps only 15 characters of a name, so a longer prefix never matches. If the
    // directory cannot be opened the result is -1, which fails every comparison made here instead
    // of looking like "no threads".
    int n = 0;
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return -1;
    while (struct dirent *entry = readdir(dir)) {
        // Skips "." and "..", which are not threads.
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        // A thread may end between the listing and this read; the read then fails and the thread
        // is not counted.
        if (std::getline(comm, name) && name.compare(0, prefix.size(), prefix) == 0)
            n++;
    }
    closedir(dir);
    return n;
}

// Each test gets a source port named PD_SOURCE and builds its plugins in its own body. Those
// plugins are destroyed before the fixture's source, whose pool owns the arrays they keep.
class PluginDriver : public testing::Test {
protected:
    void SetUp() override { source.reset(new TestSource("PD_SOURCE")); }
    // Gives a plugin ready to receive. Both steps after construction are needed: without start no
    // array is taken in, and callbacks are off until ENABLE_CALLBACKS is 1.
    std::unique_ptr<RecordingPlugin> makePlugin(int blocking, int queueSize = 4,
                                                const char *name = "PD_PLUGIN")
    {
        std::unique_ptr<RecordingPlugin> plugin(
            new RecordingPlugin(name, "PD_SOURCE", blocking, queueSize));
        EXPECT_EQ(plugin->start(), asynSuccess);
        writeIntParam(plugin.get(), "ENABLE_CALLBACKS", 1);
        return plugin;
    }
    // Held by pointer so that a test can destroy the source before its plugin.
    std::unique_ptr<TestSource> source;
};

}  // namespace

TEST_F(PluginDriver, ParametersStartWithTheConstructorsValuesAndCallbacksDisabled)
{
    RecordingPlugin plugin("PD_PARAMS", "PD_SOURCE", 1, 7);
    EXPECT_EQ(readStringParam(&plugin, "NDARRAY_PORT"), "PD_SOURCE");
    EXPECT_EQ(readIntParam(&plugin, "NDARRAY_ADDR"), 0);
    EXPECT_EQ(readIntParam(&plugin, "ENABLE_CALLBACKS"), 0);
    EXPECT_EQ(readIntParam(&plugin, "BLOCKING_CALLBACKS"), 1);
    EXPECT_EQ(readIntParam(&plugin, "QUEUE_SIZE"), 7);
    EXPECT_EQ(readIntParam(&plugin, "QUEUE_FREE"), 7);
    EXPECT_EQ(readIntParam(&plugin, "DROPPED_ARRAYS"), 0);
    EXPECT_EQ(readIntParam(&plugin, "ARRAY_COUNTER"), 0);
    EXPECT_EQ(readStringParam(&plugin, "PLUGIN_TYPE"), "RecordingPlugin");
    EXPECT_EQ(readStringParam(&plugin, "PORT_NAME_SELF"), "PD_PARAMS");
    EXPECT_EQ(readIntParam(&plugin, "MAX_THREADS"), 1);
    plugin.start();
    source->publish();
    EXPECT_EQ(plugin.count(), 0u) << "nothing arrives before ENABLE_CALLBACKS is 1";
}

TEST_F(PluginDriver, NoThreadRunsAndNoArrayArrivesBeforeStart)
{
    // Both delivery modes, queued and blocking, must obey the same rule.
    for (int blocking : {0, 1}) {
        std::string name = "PD_S" + std::to_string(blocking);
        // At most 15 characters, such as "PD_S0_Plugin" with 12, or threadsNamed could not find
        // it.
        std::string threadName = name + "_Plugin";
        RecordingPlugin plugin(name.c_str(), "PD_SOURCE", blocking);
        // Callbacks are enabled on purpose, so the missing start is the only thing that can hold
        // the array back.
        writeIntParam(&plugin, "ENABLE_CALLBACKS", 1);
        source->publish();
        /* A thread names itself as soon as it runs. */
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(threadsNamed(threadName), 0) << "the constructor started a thread";
        EXPECT_EQ(plugin.entered(), 0u) << "an array reached a plugin not yet started";

        ASSERT_EQ(plugin.start(), asynSuccess);
        // One thread is expected in blocking mode too, where arrays do not pass through it.
        EXPECT_TRUE(waitFor([&] { return threadsNamed(threadName) == 1; }));
        source->publish();
        EXPECT_TRUE(waitFor([&] { return plugin.count() == 1; }));
        EXPECT_EQ(plugin.start(), asynSuccess) << "a second start changes nothing";
        // Leaves time for a second thread to appear and take its name before counting again.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(threadsNamed(threadName), 1);
    }
}

TEST_F(PluginDriver, MaxThreadsThreadsShareTheQueue)
{
    RecordingPlugin plugin("PD_THREADS", "PD_SOURCE", 0, 4, 2);
    EXPECT_EQ(readIntParam(&plugin, "MAX_THREADS"), 2);
    ASSERT_EQ(plugin.start(), asynSuccess);
    writeIntParam(&plugin, "ENABLE_CALLBACKS", 1);
    // The prefix is cut to 14 characters because the system does not keep the full thread name.
    EXPECT_TRUE(waitFor([&] { return threadsNamed("PD_THREADS_Plu") == 2; }));
    // While held, an array that has entered processing stays there. entered() can therefore reach
    // 2 only if a second thread takes the second array.
    plugin.hold();
    source->publish();
    source->publish();
    EXPECT_TRUE(waitFor([&] { return plugin.entered() == 2; }))
        << "two arrays are processed at once while the first holds";
    plugin.release();
    ASSERT_TRUE(waitFor([&] { return plugin.count() == 2; }));
    auto received = plugin.received();
    EXPECT_NE(received[0].thread, received[1].thread);
}

TEST_F(PluginDriver, BlockingCallbacksDeliverEveryArrayOnTheSourcesThreadWithThePortLocked)
{
    auto plugin = makePlugin(1);
    plugin->checkLock(true);
    // The plugin runs inside publish on this thread, so the results can be read at once without
    // waiting.
    for (int i = 0; i < 5; i++)
        source->publish();
    auto received = plugin->received();
    ASSERT_EQ(received.size(), 5u) << "each publish returns after processing";
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(received[i].uniqueId, i + 1);
        EXPECT_EQ(received[i].thread, std::this_thread::get_id());
        EXPECT_TRUE(received[i].portLockedDuringCall);
    }
    EXPECT_EQ(readIntParam(plugin.get(), "ARRAY_COUNTER"), 5);
    EXPECT_EQ(readIntParam(plugin.get(), "DROPPED_ARRAYS"), 0);
    // The plugin holds one reference to its latest array, so exactly one buffer of the source's
    // pool is not free.
    EXPECT_EQ(source->pNDArrayPool->getNumFree(), source->pNDArrayPool->getNumBuffers() - 1)
        << "only the last array received is kept";
    // Destroying the plugin has to give that last reference back; after it every buffer is free.
    plugin.reset();
    EXPECT_EQ(source->pNDArrayPool->getNumFree(), source->pNDArrayPool->getNumBuffers())
        << "no reference is left behind";
}

TEST_F(PluginDriver, QueuedCallbacksRunOnThePluginsThreadWithThePortLocked)
{
    auto plugin = makePlugin(0);
    plugin->checkLock(true);
    for (int i = 0; i < 3; i++)
        source->publish();
    // publish only queues the array in this mode, so the test has to wait for the plugin's thread.
    ASSERT_TRUE(waitFor([&] { return plugin->count() == 3; }));
    for (const auto &r : plugin->received()) {
        EXPECT_NE(r.thread, std::this_thread::get_id());
        EXPECT_TRUE(r.portLockedDuringCall);
    }
    // Polled and not read once, because count() reaching 3 does not show that the thread has
    // finished its bookkeeping for the third array.
    EXPECT_TRUE(waitFor([&] { return readIntParam(plugin.get(), "ARRAY_COUNTER") == 3; }));
    ASSERT_TRUE(waitFor([&] {
        return source->pNDArrayPool->getNumFree() == source->pNDArrayPool->getNumBuffers() - 1;
    })) << "only the last array received is kept";
}

TEST_F(PluginDriver, AFullQueueDropsAndCountsArraysAndTheRestAreProcessedInOrder)
{
    auto plugin = makePlugin(0, 2);
    plugin->hold();
    source->publish();
    // The first array has to leave the queue before more are published. Otherwise it would still
    // fill one of the two places, and four arrays would be dropped instead of three.
    ASSERT_TRUE(waitFor([&] { return plugin->entered() == 1; }))
        << "the first array is being processed";
    // Of these five, two fill the queue and three find it full.
    for (int i = 0; i < 5; i++)
        source->publish();
    EXPECT_EQ(readIntParam(plugin.get(), "DROPPED_ARRAYS"), 3);
    EXPECT_EQ(readIntParam(plugin.get(), "QUEUE_FREE"), 0);
    plugin->release();
    ASSERT_TRUE(waitFor([&] { return plugin->count() == 3; }));
    auto received = plugin->received();
    EXPECT_EQ(received[0].uniqueId, 1);
    EXPECT_EQ(received[1].uniqueId, 2);
    // Arrays 2 and 3 were queued, and 4 to 6 were dropped: a full queue refuses the newest and
    // keeps what it has.
    EXPECT_EQ(received[2].uniqueId, 3);
    EXPECT_TRUE(waitFor([&] { return readIntParam(plugin.get(), "QUEUE_FREE") == 2; }));
    EXPECT_TRUE(waitFor([&] { return readIntParam(plugin.get(), "ARRAY_COUNTER") == 3; }));
    EXPECT_EQ(plugin->count(), 3u);
}

TEST_F(PluginDriver, DestroyingAPluginReleasesTheArraysStillQueued)
{
    auto plugin = makePlugin(0, 4);
    plugin->hold();
    source->publish();
    ASSERT_TRUE(waitFor([&] { return plugin->entered() == 1; }));
    source->publish();
    source->publish();
    // Fewer than all but one are free, so at least two arrays are in use: the one in processing
    // and those waiting.
    EXPECT_LT(source->pNDArrayPool->getNumFree(), source->pNDArrayPool->getNumBuffers() - 1);
    // Destroyed without a call to release(), with one array in processing and two in the queue.
    // All of their references must come back to the source's pool.
    plugin.reset();
    EXPECT_EQ(source->pNDArrayPool->getNumFree(), source->pNDArrayPool->getNumBuffers());
}

TEST_F(PluginDriver, ALargerQueueSizeTakesEffectAtRunTimeAndZeroIsRefused)
{
    auto plugin = makePlugin(0, 1);
    EXPECT_NE(writeIntParam(plugin.get(), "QUEUE_SIZE", 0), asynSuccess);
    // The refused write must leave the old size in the parameter.
    EXPECT_EQ(readIntParam(plugin.get(), "QUEUE_SIZE"), 1);
    EXPECT_EQ(writeIntParam(plugin.get(), "QUEUE_SIZE", 3), asynSuccess);
    plugin->hold();
    source->publish();
    ASSERT_TRUE(waitFor([&] { return plugin->entered() == 1; }));
    // With the first array in processing, three of these four fit the enlarged queue and one is
    // dropped. With the old size of 1 it would have been three dropped.
    for (int i = 0; i < 4; i++)
        source->publish();
    EXPECT_EQ(readIntParam(plugin.get(), "DROPPED_ARRAYS"), 1);
    plugin->release();
    // The one that was held and the three queued.
    EXPECT_TRUE(waitFor([&] { return plugin->count() == 4; }));
}

TEST_F(PluginDriver, SwitchingToBlockingCallbacksAtRunTimeTakesEffectForTheNextArray)
{
    auto plugin = makePlugin(0);
    writeIntParam(plugin.get(), "BLOCKING_CALLBACKS", 1);
    source->publish();
    // Checked without waiting: the count is certain to be 1 here only if publish itself ran the
    // plugin.
    ASSERT_EQ(plugin->count(), 1u);
    EXPECT_EQ(plugin->received()[0].thread, std::this_thread::get_id());
}

TEST_F(PluginDriver, DisablingCallbacksStopsDelivery)
{
    auto plugin = makePlugin(1);
    source->publish();
    writeIntParam(plugin.get(), "ENABLE_CALLBACKS", 0);
    source->publish();
    EXPECT_EQ(plugin->count(), 1u);
}

TEST_F(PluginDriver, WritingNdarrayPortReconnectsToTheNewSource)
{
    // Declared before the plugin so that it outlives it; the plugin ends up holding an array from
    // this source's pool.
    TestSource other("PD_OTHER");
    auto plugin = makePlugin(1);
    source->publish();
    EXPECT_EQ(writeStringParam(plugin.get(), "NDARRAY_PORT", "PD_OTHER"), asynSuccess);
    source->publish();
    other.publish();
    other.publish();
    // One from the first source before the switch and two from the new one. The array the first
    // source published after the switch must not arrive.
    EXPECT_EQ(plugin->count(), 3u);
    // The name is refused, yet the old connection is given up as well, so the next array from
    // PD_OTHER no longer arrives.
    EXPECT_NE(writeStringParam(plugin.get(), "NDARRAY_PORT", "PD_NOWHERE"), asynSuccess);
    other.publish();
    EXPECT_EQ(plugin->count(), 3u) << "no source, no arrays";
}

TEST_F(PluginDriver, WritingNdarrayAddrSubscribesToThatAddress)
{
    auto plugin = makePlugin(1);
    // The subscription moves to address 1 at once, without a new start or enable.
    writeIntParam(plugin.get(), "NDARRAY_ADDR", 1);
    source->publish();
    EXPECT_EQ(plugin->count(), 0u) << "the source publishes on address 0";
    writeIntParam(plugin.get(), "NDARRAY_ADDR", 0);
    source->publish();
    EXPECT_EQ(plugin->count(), 1u);
}

TEST_F(PluginDriver, APluginMadeBeforeItsSourceConnectsWhenEnabled)
{
    // Capturing has to begin before the constructor runs, because that is where the message about
    // the unknown port is printed.
    testing::internal::CaptureStderr();
    RecordingPlugin plugin("PD_EARLY", "PD_LATE", 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("source port PD_LATE not found"), std::string::npos) << err;
    // Declared after the plugin and so destroyed before it, which is why the plugin is shut down
    // explicitly at the end.
    TestSource late("PD_LATE");
    plugin.start();
    // The source did not exist at construction, so enabling has to look it up by name again.
    writeIntParam(&plugin, "ENABLE_CALLBACKS", 1);
    late.publish();
    EXPECT_EQ(plugin.count(), 1u);
    /* The plugin keeps the last array of a source that goes away first. */
    plugin.shutdownPortDriver();
}

TEST_F(PluginDriver, APluginOutlivesItsSourceAndASourceItsPlugin)
{
    auto plugin = makePlugin(1);
    // The source goes while the plugin is still connected; destroying the plugin afterwards must
    // not reach for it.
    source.reset();
    EXPECT_EQ(findAsynPortDriver("PD_SOURCE"), nullptr);
    plugin.reset();
    TestSource second("PD_SOURCE2");
    {
        RecordingPlugin gone("PD_GONE", "PD_SOURCE2", 1);
        gone.start();
        writeIntParam(&gone, "ENABLE_CALLBACKS", 1);
    }
    // publish returns the id of the array, 1 for the first of this source. The destroyed plugin
    // must have unsubscribed, or this call would run into it.
    EXPECT_EQ(second.publish(), 1) << "publishing after the plugin is gone is safe";
}

TEST_F(PluginDriver, BookkeepingRecordsSizeTypeAndColourModeOfTheLastArray)
{
    auto plugin = makePlugin(1);
    source->publish(40, 30, NDUInt16, NDColorModeRGB1);
    EXPECT_EQ(readIntParam(plugin.get(), "NDIMENSIONS"), 3);
    // X and Y are the image's width and height, even though colour is the first of the three
    // dimensions in this layout. Z receives the 3 colours.
    EXPECT_EQ(readIntParam(plugin.get(), "ARRAY_SIZE_X"), 40);
    EXPECT_EQ(readIntParam(plugin.get(), "ARRAY_SIZE_Y"), 30);
    EXPECT_EQ(readIntParam(plugin.get(), "ARRAY_SIZE_Z"), 3);
    // 3 colours x 40 x 30 pixels x 2 bytes is 7200 bytes.
    EXPECT_EQ(readIntParam(plugin.get(), "ARRAY_SIZE"), 3 * 40 * 30 * 2);
    EXPECT_EQ(readIntParam(plugin.get(), "DATA_TYPE"), NDUInt16);
    EXPECT_EQ(readIntParam(plugin.get(), "COLOR_MODE"), NDColorModeRGB1);
    EXPECT_EQ(readIntParam(plugin.get(), "UNIQUE_ID"), 1);
    EXPECT_EQ(plugin->received()[0].colorMode, NDColorModeRGB1);
    source->publish(64, 48);
    EXPECT_EQ(readIntParam(plugin.get(), "NDIMENSIONS"), 2);
    // Has to go back to 1 for a mono image and not keep the 3 of the array before.
    EXPECT_EQ(readIntParam(plugin.get(), "ARRAY_SIZE_Z"), 1);
    EXPECT_EQ(readIntParam(plugin.get(), "COLOR_MODE"), NDColorModeMono);
    EXPECT_EQ(readIntParam(plugin.get(), "ARRAY_COUNTER"), 2);
}

TEST_F(PluginDriver, ParameterCallbacksFollowEachArray)
{
    auto plugin = makePlugin(1);
    std::vector<int> counters;
    plugin->addParamListener([&counters](const asynParamUpdate &u) {
        // Other parameters change with an array too; only the counter is collected, to show one
        // update for each array.
        if (std::string(u.name) == "ARRAY_COUNTER")
            counters.push_back(u.ival);
    });
    source->publish();
    source->publish();
    EXPECT_EQ(counters, (std::vector<int>{1, 2}));
}

TEST_F(PluginDriver, ManyThreadsReadParametersAndShareArraysWhileArraysFlow)
{
    auto plugin = makePlugin(0, 8);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++)
        readers.emplace_back([&] {
            while (!stop) {
                readIntParam(plugin.get(), "ARRAY_COUNTER");
                NDArray *last = nullptr;
                size_t n = 16;
                // The arrays come from the plugin's own pool, so that pool is used by four threads
                // while the plugin processes arrays.
                last = plugin->pNDArrayPool->alloc(1, &n, NDInt8, 0, nullptr);
                if (last) {
                    last->reserve();
                    // Two releases, one for the reserve and one for the reference that came with
                    // alloc.
                    last->release();
                    last->release();
                }
            }
        });
    for (int i = 0; i < 300; i++)
        source->publish(16, 16);
    // An array is either processed or dropped, so the two numbers together must come to 300,
    // however many the queue turned away.
    EXPECT_TRUE(waitFor(
        [&] { return plugin->count() + readIntParam(plugin.get(), "DROPPED_ARRAYS") == 300u; }));
    // The readers use the plugin, so they are stopped and joined before it is destroyed at the end
    // of the test.
    stop = true;
    for (auto &t : readers)
        t.join();
}

namespace {

/* A plugin that hands each array on, as a copy or as itself, with its own
 * attribute "Stage" added when asked. */
class PassThroughPlugin : public NDPluginDriver {
public:
    // The two flags are kept and passed to endProcessCallbacks for each array. Stage is added to
    // the plugin's own list, so it reaches an outgoing array only if that call merges the list in.
    PassThroughPlugin(const char *portName, const char *source, bool copyArray, bool readAttributes)
        : NDPluginDriver(portName, 2, 1, source, 0, 1, 0, size_t(0), asynGenericPointerMask,
                         asynGenericPointerMask, 0, 1, 50, 0, 1),
          copyArray_(copyArray),
          readAttributes_(readAttributes)
    {
        int stage = 2;
        pAttributeList->add("Stage", "processing stage", NDAttrInt32, &stage);
    }
    void processCallbacks(NDArray *pArray) override
    {
        // The begin call comes first and the end call last, since the latter passes the array on
        // downstream.
        beginProcessCallbacks(pArray);
        lastIn = pArray;
        endProcessCallbacks(pArray, copyArray_, readAttributes_);
        // Read after endProcessCallbacks, which leaves the array it handed on in pArrays[0]. Both
        // pointers are for comparison and hold no reference of their own.
        lastOut = pArrays[0];
    }
    NDArray *lastIn = nullptr;
    NDArray *lastOut = nullptr;

private:
    bool copyArray_, readAttributes_;
};

}  // namespace

TEST_F(PluginDriver, EndProcessCallbacksHandsArraysOnToPluginsDownstream)
{
    // Three ways to hand an array on: the same array, a copy without the plugin's own attributes,
    // and a copy with them.
    const struct {
        bool copyArray, readAttributes;
    } cases[] = {{false, false}, {true, false}, {true, true}};
    int n = 0;
    for (const auto &c : cases) {
        std::string middleName = "PD_MIDDLE" + std::to_string(n);
        // The number goes up only here, so both ports of a round share it: PD_MIDDLE0 and
        // PD_LAST0, then PD_MIDDLE1 and PD_LAST1.
        std::string lastName = "PD_LAST" + std::to_string(n++);
        // Built before last, whose constructor looks for its source port by name.
        PassThroughPlugin middle(middleName.c_str(), "PD_SOURCE", c.copyArray, c.readAttributes);
        RecordingPlugin last(lastName.c_str(), middleName.c_str(), 1);
        for (NDPluginDriver *p :
             {static_cast<NDPluginDriver *>(&middle), static_cast<NDPluginDriver *>(&last)}) {
            p->start();
            writeIntParam(p, "ENABLE_CALLBACKS", 1);
        }
        int id = source->publish(16, 8);
        // No wait is needed: the array has passed through middle and last by the time publish
        // returns.
        ASSERT_EQ(last.count(), 1u) << "copy " << c.copyArray;
        EXPECT_EQ(last.received()[0].uniqueId, id);
        EXPECT_EQ(last.received()[0].colorMode, NDColorModeMono) << "attributes travel with it";
        // Without copying, the array that comes out is the very one that came in; with copying it
        // must be another.
        EXPECT_EQ(middle.lastOut == middle.lastIn, !c.copyArray);
        // A copy is taken from middle's own pool, while an array passed straight on still belongs
        // to the pool of the source.
        EXPECT_EQ(middle.lastOut->pNDArrayPool == middle.pNDArrayPool, c.copyArray);
        // Stage appears only in the round that asks for the plugin's attributes.
        EXPECT_EQ(middle.lastOut->pAttributeList->find("Stage") != nullptr, c.readAttributes);

        writeIntParam(&middle, "ARRAY_CALLBACKS", 0);
        source->publish(16, 8);
        // The count stays at 1 although middle itself still received the second array.
        EXPECT_EQ(last.count(), 1u) << "ARRAY_CALLBACKS 0 hands nothing on";
        // The downstream plugin stops first, while middle, which feeds it and whose pool may own
        // the array it keeps, still exists.
        last.shutdownPortDriver();
        middle.shutdownPortDriver();
    }
}
