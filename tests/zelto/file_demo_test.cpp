/* The demo IOC records a clip through its file plugin FILE1, driven from its
 * shell as the README shows. */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "childProcess.h"
#include "file_support.h"
#include "loopback.h"

using namespace filetest;

namespace {

/* An integer parameter of the demo IOC, read at its shell; -1 when it does not answer. */
int paramOf(ChildProcess &ioc, const std::string &port, const std::string &name)
{
    ioc.write("paramGet " + port + " " + name + "\n");
    std::string prefix = port + " " + name + " = ";
    std::string line = ioc.waitForLine(prefix);
    size_t at = line.find(prefix);
    return at == std::string::npos ? -1 : atoi(line.c_str() + at + prefix.size());
}

/* Stream mode opens the file with the last array received: waits until FILE1
 * has one. */
bool fileHasAnArray(ChildProcess &ioc)
{
    for (int i = 0; i < 100; i++) {
        int id = paramOf(ioc, "FILE1", "UNIQUE_ID");
        if (id > 0)
            return true;
        if (id < 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

/* Sets FILE1 up for a Stream recording into dir with the template, of
 * numCapture arrays (0: until stopped), and starts it. */
void startStream(ChildProcess &ioc, const std::string &dir, const std::string &fileTemplate,
                 int numCapture)
{
    ioc.write("paramSet FILE1 FILE_PATH " + dir + "\n" +
              "paramSet FILE1 FILE_NAME clip\n"
              "paramSet FILE1 FILE_TEMPLATE " +
              fileTemplate + "\n" +
              "paramSet FILE1 WRITE_MODE 2\n"
              "paramSet FILE1 NUM_CAPTURE " +
              std::to_string(numCapture) + "\n" + "paramSet FILE1 CAPTURE 1\n");
}

TEST(FileDemo, DemoIocRecordsAClipFromItsShell)
{
    TempDir dir;
    ChildProcess ioc({ZELTO_BINARY_DIR "/zeltoDemoApp/zeltoDemo"}, ZELTO_SOURCE_DIR,
                     {"HTTP_PORT=" + std::to_string(freePort())});
    ASSERT_TRUE(ioc.started());
    ASSERT_TRUE(fileHasAnArray(ioc)) << ioc.output() << ioc.errors();
    startStream(ioc, dir.path(), "%s%s_%3.3d.mp4", 10);

    /* An MP4 file can be read only once its trailer is written, that is once
     * the ten arrays are in and the file is closed. */
    Recording r;
    for (int i = 0; i < 300 && !r.opened; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        r = readRecording(dir.file("clip_000.mp4"));
    }
    ioc.write("exit\n");
    EXPECT_EQ(ioc.wait(), 0) << ioc.errors();
    ASSERT_TRUE(r.opened) << ioc.output() << ioc.errors();
    EXPECT_EQ(r.width, 640);
    EXPECT_EQ(r.height, 480);
    EXPECT_EQ(r.grey.size(), 10u);
}

/* How the IOC is told to end while it records. */
enum class Stop { exitCommand, endOfInput, sigint, sigterm };

struct StopCase {
    const char *extension;
    Stop stop;
    const char *label;
};

void PrintTo(const StopCase &c, std::ostream *os)
{
    *os << c.label;
}

class FileDemoStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(FileDemoStop, EndingTheIocWhileRecordingLeavesAPlayableFileWithEveryArrayWritten)
{
    const StopCase &c = GetParam();
    TempDir dir;
    ChildProcess ioc({ZELTO_BINARY_DIR "/zeltoDemoApp/zeltoDemo"}, ZELTO_SOURCE_DIR,
                     {"HTTP_PORT=" + std::to_string(freePort())});
    ASSERT_TRUE(ioc.started());
    ASSERT_TRUE(fileHasAnArray(ioc)) << ioc.output() << ioc.errors();
    startStream(ioc, dir.path(), "%s%s" + std::string(c.extension), 0);
    int captured = 0;
    for (int i = 0; i < 200 && captured < 15; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        captured = paramOf(ioc, "FILE1", "NUM_CAPTURED");
    }
    ASSERT_GE(captured, 15) << ioc.output() << ioc.errors();
    /* The detector stops, so that the count of arrays written stays put. */
    ioc.write("paramSet SIM1 ACQUIRE 0\n");
    int settled = -1;
    for (int i = 0; i < 50 && settled != captured; i++) {
        settled = captured;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        captured = paramOf(ioc, "FILE1", "NUM_CAPTURED");
    }
    ASSERT_EQ(settled, captured);
    ASSERT_EQ(paramOf(ioc, "FILE1", "CAPTURE"), 1) << "still recording";
    if (std::string(c.extension) == ".mp4") {
        ASSERT_FALSE(readRecording(dir.file("clip.mp4")).opened) << "readable only once finished";
    }

    switch (c.stop) {
    case Stop::exitCommand: ioc.write("exit\n"); break;
    case Stop::endOfInput: ioc.closeInput(); break;
    case Stop::sigint: ioc.signal(SIGINT); break;
    case Stop::sigterm: ioc.signal(SIGTERM); break;
    }
    EXPECT_EQ(ioc.wait(), 0) << ioc.errors();
    Recording r = readRecording(dir.file("clip" + std::string(c.extension)));
    ASSERT_TRUE(r.opened) << ioc.output() << ioc.errors();
    EXPECT_EQ(r.grey.size(), (size_t)captured) << "every array written is in the file";
    EXPECT_EQ(r.width, 640);
    EXPECT_EQ(r.height, 480);
}

INSTANTIATE_TEST_SUITE_P(Table, FileDemoStop,
                         ::testing::Values(StopCase{".mp4", Stop::exitCommand, "mp4_exit"},
                                           StopCase{".mp4", Stop::endOfInput, "mp4_endOfInput"},
                                           StopCase{".mp4", Stop::sigint, "mp4_SIGINT"},
                                           StopCase{".mp4", Stop::sigterm, "mp4_SIGTERM"},
                                           StopCase{".avi", Stop::exitCommand, "avi_exit"},
                                           StopCase{".avi", Stop::endOfInput, "avi_endOfInput"},
                                           StopCase{".avi", Stop::sigint, "avi_SIGINT"},
                                           StopCase{".avi", Stop::sigterm, "avi_SIGTERM"}),
                         [](const ::testing::TestParamInfo<StopCase> &info) {
                             return std::string(info.param.label);
                         });

}  // namespace
