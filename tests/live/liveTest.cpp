/* The demo IOC publishes its detector live through the file plug-in FILE1 on
 * loopback: to nginx with the RTMP module running the documented live.conf
 * (read back over RTMP and as HLS), to ffmpeg over SRT, UDP and RTSP; and what
 * happens when the destination refuses, goes away or stops taking data. The
 * detector's rate is watched throughout: it never waits on the network. */
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "demoShell.h"
#include "liveServer.h"
#include "loopback.h"
#include "stallingRelay.h"
#include "videoProbe.h"
#include "zeltoTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

bool waitUntil(const std::function<bool()> &condition, double seconds)
{
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return condition();
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/* Whether a socket of the protocol ("udp", also SRT's; or "tcp") is bound to
 * port on this machine, from /proc/net. */
bool portBound(const std::string &protocol, int port)
{
    char hexPort[8];
    snprintf(hexPort, sizeof hexPort, ":%04X ", port);
    return readFile("/proc/net/" + protocol).find(hexPort) != std::string::npos;
}

class LivePublication : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string missing = LiveServer::missingTools();
        if (!missing.empty()) {
            const char *require = getenv("ZELTO_REQUIRE_TOOLS");
            if (require && std::string(require) == "1")
                FAIL() << "not installed: " << missing << " (scripts/install-test-tools.sh)";
            GTEST_SKIP() << "not installed: " << missing << " (scripts/install-test-tools.sh)";
        }
        demo.reset(new DemoShell(ZELTO_DEMO_PATH));
        ASSERT_TRUE(demo->started());
        /* Stream mode opens with the last array received. */
        ASSERT_TRUE(demo->waitForArray("FILE1", 20)) << demo->process().errors();
    }
    void TearDown() override
    {
        if (demo) {
            EXPECT_EQ(demo->exit(), 0) << demo->process().errors();
        }
    }

    void startServer()
    {
        server.reset(new LiveServer);
        ASSERT_TRUE(server->start()) << server->errorLog();
    }
    /* Publishes FILE1 to path + name, as the README says. */
    void publish(const std::string &path, const std::string &name)
    {
        demo->set("FILE1", "FILE_PATH", path);
        demo->set("FILE1", "FILE_NAME", name);
        demo->set("FILE1", "FILE_TEMPLATE", "%s%s");
        demo->set("FILE1", "WRITE_MODE", 2);
        demo->set("FILE1", "NUM_CAPTURE", 0);
        demo->set("FILE1", "CAPTURE", 1);
    }
    long capture() { return demo->getInt("FILE1", "CAPTURE"); }
    long writeStatus() { return demo->getInt("FILE1", "WRITE_STATUS"); }
    std::string writeMessage() { return demo->get("FILE1", "WRITE_MESSAGE"); }
    double detectorRate() { return demo->rate("SIM1", "ARRAY_COUNTER", 2.0); }
    /* The playlist of `name` lists at least `count` fragments. */
    bool playlistHas(const std::string &name, size_t count)
    {
        return fragmentsOf(server->playlist(name)).size() >= count;
    }
    /* The publication runs: CAPTURE 1, no failure, and nginx makes HLS of it. */
    void expectPublishing(const std::string &name)
    {
        EXPECT_EQ(capture(), 1) << writeMessage();
        EXPECT_EQ(writeStatus(), 0) << writeMessage();
        EXPECT_TRUE(waitUntil([&] { return playlistHas(name, 2); }, 20))
            << server->errorLog() << demo->process().errors();
    }

    std::unique_ptr<DemoShell> demo;
    std::unique_ptr<LiveServer> server;
};

TEST_F(LivePublication, NginxTakesTheDemosStreamAndServesItOverRtmpAndAsCacheableHls)
{
    startServer();
    double before = detectorRate();
    demo->set("FILE1", "ZELTO_WIDTH", 800);
    demo->set("FILE1", "ZELTO_HEIGHT", 600);
    publish(server->publishPath(), "cam1");
    expectPublishing("cam1");
    ASSERT_TRUE(waitUntil([&] { return playlistHas("cam1", 3); }, 20));
    double during = detectorRate();
    EXPECT_GE(during, 0.9 * before) << "the detector slowed down while publishing";

    VideoProbe rtmp = probeVideo(server->publishPath() + "cam1", 4);
    ASSERT_TRUE(rtmp.ok) << rtmp.errors;
    EXPECT_EQ(rtmp.codec, "h264");
    EXPECT_EQ(rtmp.width, 800);
    EXPECT_EQ(rtmp.height, 600);
    EXPECT_NEAR(rtmp.frameRate(), during, 0.1 * during);
    EXPECT_FALSE(rtmp.reordered) << "B-frames in a live stream";

    VideoProbe hls = probeVideo(server->playlistUrl("cam1"), 3);
    ASSERT_TRUE(hls.ok) << hls.errors;
    EXPECT_EQ(hls.codec, "h264");
    EXPECT_EQ(hls.width, 800);
    EXPECT_EQ(hls.height, 600);
    EXPECT_NEAR(hls.frameRate(), during, 0.1 * during);
    /* ZELTO_GOP 0: a key frame every ZELTO_FPS (25) pictures, each fragment's first. */
    ASSERT_FALSE(hls.keyFrameIntervals().empty());
    for (int interval : hls.keyFrameIntervals())
        EXPECT_EQ(interval, 25);

    /* Playlist and fragments as any HTTP cache can keep them. */
    using namespace zeltotest;
    Reply playlist = splitReply(httpGet(server->httpPort(), "/live/cam1.m3u8"));
    ASSERT_FALSE(playlist.headerLines.empty());
    EXPECT_NE(playlist.headerLines[0].find(" 200 "), std::string::npos);
    EXPECT_EQ(headerValue(playlist, "Content-Type"), "application/vnd.apple.mpegurl");
    EXPECT_EQ(headerValue(playlist, "Cache-Control"), "public, max-age=1");
    std::vector<std::string> fragments = fragmentsOf(playlist.body);
    ASSERT_FALSE(fragments.empty()) << playlist.body;
    Reply fragment = splitReply(httpGet(server->httpPort(), "/live/" + fragments[0]));
    ASSERT_FALSE(fragment.headerLines.empty());
    EXPECT_NE(fragment.headerLines[0].find(" 200 "), std::string::npos);
    EXPECT_EQ(headerValue(fragment, "Content-Type"), "video/mp2t");
    EXPECT_EQ(headerValue(fragment, "Cache-Control"), "public, max-age=86400, immutable");
    EXPECT_GT(fragment.body.size(), 10000u);

    demo->set("FILE1", "CAPTURE", 0);
    EXPECT_EQ(capture(), 0);
    EXPECT_EQ(writeStatus(), 0) << writeMessage();
}

/* A publication that ffmpeg receives, as a listener, and stores. */
struct ReceivedCase {
    const char *label;
    const char *listen;    /* ffmpeg's option for listening, or "" */
    const char *receive;   /* ffmpeg's input, %d: the port */
    const char *transport; /* "udp" or "tcp": what ffmpeg's socket is */
    const char *path;      /* FILE_PATH, %d: the port */
    const char *name;      /* FILE_NAME */
    int gop;               /* ZELTO_GOP */
    int keyFrameInterval;  /* expected */
};

void PrintTo(const ReceivedCase &c, std::ostream *os)
{
    *os << c.label;
}

class ReceivedPublication : public LivePublication,
                            public ::testing::WithParamInterface<ReceivedCase> {};

std::string withPort(const char *format, int port)
{
    char text[256];
    snprintf(text, sizeof text, format, port);
    return text;
}

TEST_P(ReceivedPublication, IsReadBackByFfmpegInRealTimeWithItsKeyFrameInterval)
{
    const ReceivedCase &c = GetParam();
    const int port = freePort();
    const int packets = 60;
    /* A detector at 10 arrays/s while ZELTO_FPS stays 25: the times follow
     * the arrays' arrival, so the stream plays at 10 pictures a second. */
    demo->set("SIM1", "ACQ_PERIOD", "0.1");
    demo->set("FILE1", "ZELTO_GOP", c.gop);
    char folder[] = "/tmp/zelto-received-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string received = std::string(folder) + "/received.mkv";
    std::vector<std::string> argv{"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y"};
    std::stringstream listen(c.listen);
    for (std::string word; listen >> word;)
        argv.push_back(word);
    for (const std::string &word :
         {std::string("-i"), withPort(c.receive, port), std::string("-map"), std::string("0:v"),
          std::string("-c"), std::string("copy"), std::string("-frames:v"), std::to_string(packets),
          received})
        argv.push_back(word);
    ChildProcess ffmpeg(argv, "");
    ASSERT_TRUE(waitUntil([&] { return portBound(c.transport, port); }, 10)) << ffmpeg.errors();
    double rate = detectorRate();

    publish(withPort(c.path, port), c.name);
    EXPECT_EQ(capture(), 1) << writeMessage();
    EXPECT_EQ(writeStatus(), 0) << writeMessage();
    EXPECT_EQ(ffmpeg.wait(std::chrono::seconds(60)), 0) << ffmpeg.errors();
    /* The receiver has gone: over SRT the publication may already have ended
     * by itself. */
    demo->set("FILE1", "CAPTURE", 0);

    VideoProbe probe = probeVideo(received);
    std::remove(received.c_str());
    rmdir(folder);
    ASSERT_TRUE(probe.ok) << probe.errors;
    EXPECT_EQ(probe.codec, "h264");
    EXPECT_EQ(probe.width, 640);
    EXPECT_EQ(probe.height, 480);
    EXPECT_EQ((int)probe.seconds.size(), packets);
    EXPECT_NEAR(probe.frameRate(), rate, 0.1 * rate);
    EXPECT_FALSE(probe.reordered) << "B-frames in a live stream";
    ASSERT_FALSE(probe.keyFrameIntervals().empty());
    for (int interval : probe.keyFrameIntervals())
        EXPECT_EQ(interval, c.keyFrameInterval);
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, ReceivedPublication,
    ::testing::Values(
        /* MPEG-TS. No "/" is added to a network FILE_PATH: the name ends the query. */
        ReceivedCase{"srt", "", "srt://127.0.0.1:%d?mode=listener", "udp",
                     "srt://127.0.0.1:%d?streamid=", "cam1", 0, 25},
        ReceivedCase{"udp", "", "udp://127.0.0.1:%d", "udp", "udp://127.0.0.1:%d", "?pkt_size=1316",
                     10, 10},
        /* RTP announced to an RTSP server (ffmpeg listening as one). */
        ReceivedCase{"rtsp", "-rtsp_flags listen", "rtsp://127.0.0.1:%d/live/cam1", "tcp",
                     "rtsp://127.0.0.1:%d/live/", "cam1", 0, 25}),
    [](const ::testing::TestParamInfo<ReceivedCase> &info) { return std::string(info.param.label); });

TEST_F(LivePublication, ARefusingDestinationEndsWithItsReasonAndALaterPublicationWorks)
{
    double before = detectorRate();
    const int nobody = freePort();
    publish("rtmp://127.0.0.1:" + std::to_string(nobody) + "/live/", "cam1");
    EXPECT_EQ(capture(), 0);
    EXPECT_EQ(writeStatus(), 1);
    EXPECT_EQ(writeMessage(), "connecting to rtmp://127.0.0.1:" + std::to_string(nobody) +
                                  " failed: Connection refused");
    EXPECT_GE(detectorRate(), 0.9 * before);

    startServer();
    publish(server->publishPath(), "cam1");
    expectPublishing("cam1");
    EXPECT_EQ(writeMessage(), "");
}

TEST_F(LivePublication, NginxStoppedMidStreamEndsThePublicationWithItsReasonAndALaterOneWorks)
{
    startServer();
    double before = detectorRate();
    publish(server->publishPath(), "cam1");
    expectPublishing("cam1");

    server->stop();
    EXPECT_TRUE(waitUntil([&] { return capture() == 0; }, 15));
    EXPECT_EQ(writeStatus(), 1);
    std::string message = writeMessage();
    EXPECT_EQ(message.rfind("sending to rtmp://127.0.0.1:" + std::to_string(server->rtmpPort()) +
                                " failed: ",
                            0),
              0u)
        << message;
    EXPECT_GE(detectorRate(), 0.9 * before);
    EXPECT_NE(demo->process().errors().find("FILE1 zeltoFile:writeFile: " + message), std::string::npos)
        << demo->process().errors();

    ASSERT_TRUE(server->start()) << server->errorLog();
    publish(server->publishPath(), "again");
    expectPublishing("again");
    VideoProbe rtmp = probeVideo(server->publishPath() + "again", 2);
    EXPECT_TRUE(rtmp.ok) << rtmp.errors;
    EXPECT_EQ(rtmp.codec, "h264");
}

TEST_F(LivePublication, AServerThatTakesNoDataForFiveSecondsEndsThePublicationAndTheDetectorGoesOn)
{
    startServer();
    StallingRelay relay(server->rtmpPort());
    ASSERT_GT(relay.port(), 0);
    publish("rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/live/", "cam1");
    expectPublishing("cam1");
    long dropped = demo->getInt("FILE1", "DROPPED_ARRAYS");

    relay.stall();
    auto stalled = Clock::now();
    long counter = demo->getInt("SIM1", "ARRAY_COUNTER");
    EXPECT_TRUE(waitUntil([&] { return capture() == 0; }, 60));
    double elapsed = secondsSince(stalled);
    double rate = (demo->getInt("SIM1", "ARRAY_COUNTER") - counter) / secondsSince(stalled);
    EXPECT_GE(elapsed, 5.0) << "ended before the time limit";
    EXPECT_EQ(writeStatus(), 1);
    EXPECT_EQ(writeMessage(), "sending to rtmp://127.0.0.1:" + std::to_string(relay.port()) +
                                  " failed: no progress for 5 s");
    /* The detector went on at its rate; the plug-in's queue dropped what it
     * could not take while the send was blocked. */
    EXPECT_GE(rate, 0.9 * 25);
    EXPECT_GT(demo->getInt("FILE1", "DROPPED_ARRAYS"), dropped);

    publish(server->publishPath(), "direct");
    expectPublishing("direct");
}

}  // namespace
