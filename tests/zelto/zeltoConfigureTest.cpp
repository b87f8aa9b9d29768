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
    int queueSize, blocking;
    std::string source;
    int maxBuffers;
    size_t maxMemory;
    int asynFlags, autoConnect, priority, stackSize, maxThreads;
};

void expectBuiltWith(NDPluginDriver *plugin, const BuiltWith &e)
{
    EXPECT_EQ(readIntParam(plugin, "QUEUE_SIZE"), e.queueSize);
    EXPECT_EQ(readIntParam(plugin, "BLOCKING_CALLBACKS"), e.blocking);
    EXPECT_EQ(readStringParam(plugin, "NDARRAY_PORT"), e.source);
    EXPECT_EQ(plugin->pNDArrayPool->getMaxBuffers(), e.maxBuffers);
    EXPECT_EQ(plugin->pNDArrayPool->getMaxMemory(), e.maxMemory);
    EXPECT_EQ(plugin->asynFlags, e.asynFlags);
    EXPECT_EQ(plugin->autoConnect, e.autoConnect);
    EXPECT_EQ(plugin->priority, e.priority);
    EXPECT_EQ(plugin->stackSize, e.stackSize);
    EXPECT_EQ(readIntParam(plugin, "MAX_THREADS"), e.maxThreads);
    EXPECT_TRUE(plugin->interfaceMask & asynGenericPointerMask);
}

}  // namespace

TEST(ZeltoConfigure, every_stream_argument_reaches_its_place_and_the_stream_runs)
{
    serverPort();
    std::string name = uniqueName("ARGS");
    std::string sourceName = name + "_SRC";
    TestSource *source = new TestSource(sourceName.c_str());
    ASSERT_EQ(
        zeltoStreamConfigure(name.c_str(), 3, 0, sourceName.c_str(), 0, 7, 5000000, 60, 200000), 0);
    noteCreatedStream(name);
    auto *stream = dynamic_cast<zeltoStream *>(findAsynPortDriver(name.c_str()));
    ASSERT_NE(stream, nullptr);
    /* A stream's port does not block; its pool limits are the command's. */
    expectBuiltWith(stream, {3, 0, sourceName, 7, 5000000u, 0, 1, 60, 200000, 1});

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
    /* A file plugin's port can block; its pool holds 2 arrays of any size. */
    expectBuiltWith(plugin, {5, 0, sourceName, 2, SIZE_MAX, ASYN_CANBLOCK, 1, 60, 200000, 1});

    /* The plugin's thread takes the array: it becomes the last array received,
     * with which a Stream capture can open its file. */
    writeIntParam(plugin, "ENABLE_CALLBACKS", 1);
    source.publish(source.pattern(NDUInt8, NDColorModeMono, 64, 48, 1));
    EXPECT_TRUE(eventually(10, [&] { return readIntParam(plugin, "ARRAY_SIZE_X") == 64; }));
    plugin->shutdownPortDriver();
    delete plugin;
}

TEST(ZeltoConfigure,
     a_second_stream_or_file_plugin_of_an_existing_port_name_is_refused_and_nothing_registered)
{
    StreamUnderTest first = makeStream("TWICE");
    ASSERT_NE(first.stream, nullptr);
    std::string sourceName = first.name + "_SRC";
    int ports = 0;
    asynForEachPort([&](asynPortDriver *) { ports++; });
    for (int attempt = 0; attempt < 2; attempt++) {
        testing::internal::CaptureStdout();
        int stream = zeltoStreamConfigure(first.name.c_str(), 2, 1, sourceName.c_str(), 0, 0, 0, 50,
                                          0);
        int file = zeltoFileConfigure(first.name.c_str(), 2, 1, sourceName.c_str(), 0, 50, 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(stream, asynError);
        EXPECT_EQ(file, asynError);
        EXPECT_NE(out.find("zeltoServer:zeltoStreamConfigure: port " + first.name +
                           " already exists; nothing created\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("zeltoFile:zeltoFileConfigure: port " + first.name +
                           " already exists; nothing created\n"),
                  std::string::npos)
            << out;
    }
    int after = 0;
    asynForEachPort([&](asynPortDriver *) { after++; });
    EXPECT_EQ(after, ports) << "no port entered";
    EXPECT_EQ(findAsynPortDriver(first.name.c_str()), first.stream);

    /* The content page lists the stream once, and the stream still serves. */
    std::string page = httpGet(serverPort(), "/");
    std::string heading = "<h2>" + first.name + "</h2>";
    size_t at = page.find(heading);
    ASSERT_NE(at, std::string::npos) << page;
    EXPECT_EQ(page.find(heading, at + 1), std::string::npos) << "listed twice";
    writeIntParam(first.stream, "ZELTO_ALWAYS_ON", 1);
    first.source->publish(first.source->pattern(NDUInt8, NDColorModeMono, 64, 48, 1));
    EXPECT_EQ(first.stream->publishedCount(), 1u);
}
