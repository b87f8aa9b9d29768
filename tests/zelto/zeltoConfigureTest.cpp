/* The Configure commands of both plugins: each argument reaches the base
 * setting it stands for (an argument shifted into its neighbour's place shows
 * here), and the plugin runs once the command returns. */
#include <gtest/gtest.h>

#include <stdint.h>

#include "zeltoFile.h"
#include "zeltoTestSupport.h"

using namespace zeltotest;

namespace {

/* What a plugin port was built with, as the framework records it. */
struct BuiltWith {
    int queueSize, blocking, maxThreads, asynFlags, autoConnect, priority, stackSize;
    std::string source;
    int maxBuffers;
    size_t maxMemory;
};

BuiltWith builtWith(NDPluginDriver *plugin)
{
    return BuiltWith{readIntParam(plugin, "QUEUE_SIZE"),
                     readIntParam(plugin, "BLOCKING_CALLBACKS"),
                     readIntParam(plugin, "MAX_THREADS"),
                     plugin->asynFlags,
                     plugin->autoConnect,
                     plugin->priority,
                     plugin->stackSize,
                     readStringParam(plugin, "NDARRAY_PORT"),
                     plugin->pNDArrayPool->getMaxBuffers(),
                     plugin->pNDArrayPool->getMaxMemory()};
}

}  // namespace

TEST(ZeltoConfigure, every_stream_argument_reaches_its_place_and_the_stream_runs)
{
    serverPort();
    std::string name = uniqueName("ARGS");
    std::string sourceName = name + "_SRC";
    TestSource *source = new TestSource(sourceName.c_str());
    ASSERT_EQ(zeltoStreamConfigure(name.c_str(), 3, 0, sourceName.c_str(), 0, 7, 5000000, 60, 200000),
              0);
    noteCreatedStream(name);
    auto *stream = dynamic_cast<zeltoStream *>(findAsynPortDriver(name.c_str()));
    ASSERT_NE(stream, nullptr);
    BuiltWith b = builtWith(stream);
    EXPECT_EQ(b.queueSize, 3);
    EXPECT_EQ(b.blocking, 0);
    EXPECT_EQ(b.source, sourceName);
    EXPECT_EQ(b.maxBuffers, 7);
    EXPECT_EQ(b.maxMemory, 5000000u);
    EXPECT_EQ(b.asynFlags, 0) << "a stream's port does not block";
    EXPECT_EQ(b.autoConnect, 1);
    EXPECT_EQ(b.priority, 60);
    EXPECT_EQ(b.stackSize, 200000);
    EXPECT_EQ(b.maxThreads, 1);
    EXPECT_TRUE(stream->interfaceMask & asynGenericPointerMask);

    /* Queued callbacks: only the plugin's own thread, started by the command,
     * processes the array. */
    writeIntParam(stream, "ENABLE_CALLBACKS", 1);
    writeIntParam(stream, "ZELTO_ALWAYS_ON", 1);
    source->publish(source->pattern(NDUInt8, NDColorModeMono, 64, 48, 1));
    EXPECT_TRUE(eventually(10, [&] { return stream->publishedCount() == 1; }));
    EXPECT_EQ(readIntParam(stream, "ARRAY_COUNTER"), 1);
}

TEST(ZeltoConfigure, every_file_plugin_argument_reaches_its_place_and_the_plugin_runs)
{
    std::string name = uniqueName("FARGS");
    std::string sourceName = name + "_SRC";
    TestSource source(sourceName.c_str());
    ASSERT_EQ(zeltoFileConfigure(name.c_str(), 5, 0, sourceName.c_str(), 0, 60, 200000), 0);
    auto *plugin = dynamic_cast<zeltoFile *>(findAsynPortDriver(name.c_str()));
    ASSERT_NE(plugin, nullptr);
    BuiltWith b = builtWith(plugin);
    EXPECT_EQ(b.queueSize, 5);
    EXPECT_EQ(b.blocking, 0);
    EXPECT_EQ(b.source, sourceName);
    EXPECT_EQ(b.maxBuffers, 2);
    EXPECT_EQ(b.maxMemory, SIZE_MAX);
    EXPECT_EQ(b.asynFlags, ASYN_CANBLOCK) << "a file plugin's port can block";
    EXPECT_EQ(b.autoConnect, 1);
    EXPECT_EQ(b.priority, 60);
    EXPECT_EQ(b.stackSize, 200000);
    EXPECT_EQ(b.maxThreads, 1);

    /* The plugin's thread takes the array: it becomes the last array received,
     * with which a Stream capture can open its file. */
    writeIntParam(plugin, "ENABLE_CALLBACKS", 1);
    source.publish(source.pattern(NDUInt8, NDColorModeMono, 64, 48, 1));
    EXPECT_TRUE(eventually(10, [&] { return readIntParam(plugin, "ARRAY_SIZE_X") == 64; }));
    plugin->shutdownPortDriver();
    delete plugin;
}
