/* The file plugin's network destinations as the plugin itself sees them: the
 * container by scheme, a FILE_PATH that is a URL, one stream whatever the last
 * part of the name, and a destination that refuses; and the key frame
 * interval of ZELTO_GOP in files. The publications themselves, to nginx and
 * ffmpeg, are in tests/live. */
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "file_support.h"
#include "loopback.h"
#include "videoProbe.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace filetest;

namespace {

struct QuietLibraries : ::testing::Environment {
    void SetUp() override { av_log_set_level(AV_LOG_QUIET); }
};
const auto *quiet = ::testing::AddGlobalTestEnvironment(new QuietLibraries);

TEST(NetworkDestinations, TheContainerFollowsTheSchemeAndEveryOtherNameIsAFile)
{
    const struct {
        const char *name;
        const char *container; /* null: a file */
    } cases[] = {
        {"rtmp://ingest.example.org/live/cam1", "flv"},
        {"srt://10.0.0.2:9000?streamid=cam1", "mpegts"},
        {"udp://239.1.1.1:1234?pkt_size=1316", "mpegts"},
        {"rtsp://media.example.org:8554/cam1", "rtsp"},
        /* The extension of a network name does not choose the container. */
        {"rtmp://ingest.example.org/live/cam1.mp4", "flv"},
        {"/data/run1/clip.flv", nullptr},
        {"/data/rtmp://clip.ts", nullptr},
        {"RTMP://ingest.example.org/live/cam1", nullptr},
        {"rtmps://ingest.example.org/live/cam1", nullptr},
        {"http://example.org/clip.ts", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        const char *container = zeltoNetworkContainer(c.name);
        if (c.container) {
            EXPECT_STREQ(container, c.container) << c.name;
        } else {
            EXPECT_EQ(container, nullptr) << c.name;
        }
    }
}

TEST(NetworkDestinations, AUrlAsFilePathIsKeptAsWrittenAndIsOneStream)
{
    Rig rig("NET_PATH");
    rig.set(NDFileTemplateString, std::string("%s%s"));
    rig.set(NDFileNameString, std::string("snapshot.png"));
    EXPECT_EQ(rig.plugin->supportsMultipleArrays, 0) << "an image name in a folder";
    const struct {
        const char *written, *kept;
    } paths[] = {
        {"srt://127.0.0.1:9000?streamid=", "srt://127.0.0.1:9000?streamid="},
        {"rtmp://127.0.0.1/live", "rtmp://127.0.0.1/live"},
        {"/tmp/run1", "/tmp/run1/"},
    };
    for (const auto &p : paths) {
        rig.set(NDFilePathString, std::string(p.written));
        EXPECT_EQ(rig.getString(NDFilePathString), p.kept);
    }
    rig.set(NDFilePathString, std::string("rtmp://127.0.0.1/live/"));
    EXPECT_EQ(rig.plugin->supportsMultipleArrays, 1) << "a network name is one stream";
}

TEST(NetworkDestinations, ARefusingDestinationEndsTheCaptureWithItsReasonAndNoStreamKey)
{
    Rig rig("NET_REFUSED");
    const std::string server = "rtmp://127.0.0.1:" + std::to_string(freePort());
    rig.set(NDFilePathString, server + "/live/");
    rig.set(NDFileNameString, std::string("SECRET-KEY"));
    rig.set(NDFileTemplateString, std::string("%s%s"));
    rig.set(NDFileWriteModeString, NDFileModeStream);
    rig.set(NDFileNumCaptureString, 0);
    for (int attempt = 0; attempt < 2; attempt++) {
        rig.publish(makeMono8(rig.source->pNDArrayPool, 640, 480, attempt));
        rig.set(NDFileCaptureString, 1);
        EXPECT_EQ(rig.getInt(NDFileCaptureString), 0);
        EXPECT_EQ(rig.getInt(NDFileWriteStatusString), 1);
        EXPECT_EQ(rig.getString(NDFileWriteMessageString),
                  "connecting to " + server + " failed: Connection refused");
    }
    EXPECT_NE(rig.trace().find("zeltoFile:openFile: connecting to " + server +
                               " failed: Connection refused\n"),
              std::string::npos)
        << rig.trace();
    /* The base names the file it could not open; the plugin's own lines show
     * scheme, host and port only. */
    std::stringstream lines(rig.trace());
    for (std::string line; std::getline(lines, line);)
        if (line.find(" zeltoFile:") != std::string::npos) {
            EXPECT_EQ(line.find("SECRET-KEY"), std::string::npos) << line;
        }
    NDArrayPool *pool = rig.plugin->pNDArrayPool;
    EXPECT_EQ(pool->getNumBuffers(), pool->getNumFree()) << "a failed open keeps no work array";

    /* The same plugin then records a file. */
    TempDir dir;
    rig.set(NDFilePathString, dir.path());
    rig.set(NDFileNameString, std::string("after.mkv"));
    rig.set(NDFileCaptureString, 1);
    for (int k = 0; k < 3; k++)
        rig.publish(makeMono8(rig.source->pNDArrayPool, 640, 480, k));
    rig.set(NDFileCaptureString, 0);
    EXPECT_EQ(rig.getInt(NDFileWriteStatusString), 0) << rig.getString(NDFileWriteMessageString);
    EXPECT_EQ(readRecording(dir.file("after.mkv")).grey.size(), 3u);
}

TEST(NetworkDestinations, TheReasonIsTheLastWordWhileArraysArriveOnAnotherThread)
{
    Rig rig("NET_RACE");
    const std::string server = "rtmp://127.0.0.1:" + std::to_string(freePort());
    rig.set(NDFilePathString, server + "/live/");
    rig.set(NDFileNameString, std::string("cam1"));
    rig.set(NDFileTemplateString, std::string("%s%s"));
    rig.set(NDFileWriteModeString, NDFileModeStream);
    rig.set(NDFileNumCaptureString, 0);
    rig.publish(makeMono8(rig.source->pNDArrayPool, 64, 48, 0));
    /* Arrays reach the plugin on this thread while the open fails on the
     * test's: the base writes its own message after the failed open, and
     * the reason must still be what WRITE_MESSAGE says in the end. */
    std::atomic<bool> stop{false};
    std::thread arrays([&] {
        while (!stop)
            rig.publish(makeMono8(rig.source->pNDArrayPool, 64, 48, 1));
    });
    for (int attempt = 0; attempt < 5; attempt++) {
        rig.set(NDFileCaptureString, 1);
        EXPECT_EQ(rig.getInt(NDFileCaptureString), 0);
        EXPECT_EQ(rig.getString(NDFileWriteMessageString),
                  "connecting to " + server + " failed: Connection refused")
            << "attempt " << attempt;
    }
    stop = true;
    arrays.join();
}

TEST(FileKeyFrames, ZeltoGopSetsTheIntervalInAFileAndZeroKeepsTwelve)
{
    const struct {
        int gop, interval;
    } cases[] = {{0, 12}, {5, 5}, {30, 30}};
    for (const auto &c : cases) {
        TempDir dir;
        Rig rig("GOP" + std::to_string(c.gop));
        rig.set(zeltoFileGOPString, c.gop);
        ASSERT_EQ(rig.open(dir.file("keys.mkv")), asynSuccess);
        /* One picture again and again: no scene change for the encoder to
         * start a key frame at. */
        for (int k = 0; k < 64; k++) {
            NDArray *a = makeMono8(rig.source->pNDArrayPool, 640, 480, 0);
            EXPECT_EQ(rig.write(a), asynSuccess);
            a->release();
        }
        ASSERT_EQ(rig.close(), asynSuccess);
        VideoProbe probe = probeVideo(dir.file("keys.mkv"));
        ASSERT_TRUE(probe.ok) << probe.errors;
        ASSERT_FALSE(probe.keyFrameIntervals().empty()) << "ZELTO_GOP " << c.gop;
        for (int interval : probe.keyFrameIntervals())
            EXPECT_EQ(interval, c.interval) << "ZELTO_GOP " << c.gop;
    }
}

}  // namespace
