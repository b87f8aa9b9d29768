/* The demo IOC records a clip through its file plugin FILE1, driven from its
 * shell as the README shows. */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "file_support.h"

using namespace filetest;

namespace {

TEST(FileDemo, DemoIocRecordsAClipFromItsShell)
{
    TempDir dir;
    int toShell[2];
    ASSERT_EQ(pipe(toShell), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(toShell[0], 0);
        close(toShell[1]);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        const char *ioc = ZELTO_BINARY_DIR "/zeltoDemoApp/zeltoDemo";
        execl(ioc, ioc, ZELTO_SOURCE_DIR "/iocBoot/iocZeltoDemo/st.cmd", (char *)nullptr);
        _exit(127);
    }
    close(toShell[0]);
    std::string commands = "paramSet FILE1 FILE_PATH " + dir.path() +
                           "\n"
                           "paramSet FILE1 FILE_NAME clip\n"
                           "paramSet FILE1 FILE_TEMPLATE %s%s_%3.3d.mp4\n"
                           "paramSet FILE1 WRITE_MODE 2\n"
                           "paramSet FILE1 NUM_CAPTURE 10\n"
                           "paramSet FILE1 CAPTURE 1\n";
    ASSERT_EQ(write(toShell[1], commands.data(), commands.size()), (ssize_t)commands.size());

    /* An MP4 file can be read only once its trailer is written, that is once
     * the ten arrays are in and the file is closed. */
    Recording r;
    for (int i = 0; i < 300 && !r.opened; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        r = readRecording(dir.file("clip_000.mp4"));
    }
    const char quit[] = "exit\n";
    EXPECT_EQ(write(toShell[1], quit, sizeof quit - 1), (ssize_t)(sizeof quit - 1));
    close(toShell[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.width, 640);
    EXPECT_EQ(r.height, 480);
    EXPECT_EQ(r.grey.size(), 10u);
}

}  // namespace
