/* The demo IOC records a clip through its file plugin FILE1, driven from its
 * shell as the README shows. */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "childProcess.h"
#include "file_support.h"
#include "loopback.h"

using namespace filetest;

namespace {

TEST(FileDemo, DemoIocRecordsAClipFromItsShell)
{
    TempDir dir;
    ChildProcess ioc({ZELTO_BINARY_DIR "/zeltoDemoApp/zeltoDemo"},
                     ZELTO_SOURCE_DIR,
                     {"HTTP_PORT=" + std::to_string(freePort())});
    ASSERT_TRUE(ioc.started());
    /* Stream mode opens the file with the last array received: wait until
     * FILE1 has one. */
    bool received = false;
    for (int i = 0; i < 100 && !received; i++) {
        ioc.write("paramGet FILE1 UNIQUE_ID\n");
        std::string line = ioc.waitForLine("FILE1 UNIQUE_ID = ");
        received = !line.empty() && line.find("FILE1 UNIQUE_ID = 0") == std::string::npos;
        if (!received) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(received) << ioc.output() << ioc.errors();
    ioc.write("paramSet FILE1 FILE_PATH " + dir.path() +
              "\n"
              "paramSet FILE1 FILE_NAME clip\n"
              "paramSet FILE1 FILE_TEMPLATE %s%s_%3.3d.mp4\n"
              "paramSet FILE1 WRITE_MODE 2\n"
              "paramSet FILE1 NUM_CAPTURE 10\n"
              "paramSet FILE1 CAPTURE 1\n");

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

}  // namespace
