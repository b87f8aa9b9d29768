/* The demo IOC as a process: its start-up script serves stream CAM1 of the
 * simulated detector at once. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <simPattern.h>

#include "zeltoTestSupport.h"

using namespace zeltotest;

namespace {

// Owns the IOC's process: the constructor starts it and the destructor stops and reaps it, so a
// test that fails halfway leaves no server behind.
class DemoIoc {
public:
    explicit DemoIoc(int port)
    {
        pid_ = fork();
        if (pid_ == 0) {
            // Set after the fork, so it reaches the IOC through its environment and leaves the
            // test's own unchanged.
            setenv("HTTP_PORT", std::to_string(port).c_str(), 1);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 1);
            execl(ZELTO_DEMO_PATH, ZELTO_DEMO_PATH, "-S",
                  ZELTO_SOURCE_DIR "/iocBoot/iocZeltoDemo/st.cmd", (char *)nullptr);
            // Reached only if execl failed. _exit skips the exit handlers and the buffered output
            // that the child inherited from the test program. 127 is the shell's status for a
            // command that was not found.
            _exit(127);
        }
    }
    // Asks politely first and looks every 100 ms, up to 100 times, about 10 seconds. Only then is
    // the process killed, after which the last wait can block without risk of lasting for ever.
    ~DemoIoc()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100; i++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // Tells only that the fork worked. Whether the program itself could be started shows when the
    // server answers.
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace

TEST(ZeltoDemo, serves_a_live_cam1_stream_right_after_start_up)
{
    int port = freePort();
    DemoIoc ioc(port);
    ASSERT_TRUE(ioc.started());
    /* The server answers from its configure on; CAM1 is listed once the next
     * line of the script has created it. */
    std::string page;
    // The page is captured by reference, so that a failure prints the last answer received.
    EXPECT_TRUE(eventually(60, [&] {
        page = httpGet(port, "/");
        return page.find("<h2>CAM1</h2>\n<img src=\"CAM1.index\"") != std::string::npos;
    })) << page;

    Reply snapshot = splitReply(httpGet(port, "/CAM1.jpg"));
    ASSERT_EQ(snapshot.headerLines[0], "HTTP/1.0 200 OK");
    EXPECT_EQ(headerValue(snapshot, "Content-Type"), "image/jpeg");
    int length = atoi(headerValue(snapshot, "Content-Length").c_str());
    ASSERT_GT(length, 0);
    Picture p;
    // The body is cut to the announced length before it is decoded, so a Content-Length that is
    // too small spoils the picture and is noticed.
    ASSERT_TRUE(decodeJpeg(snapshot.body.substr(0, length), &p));
    EXPECT_EQ(p.width, 1024);
    EXPECT_EQ(p.height, 1024);

    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    sendGet(fd, "/CAM1.mjpg");
    std::string buffer;
    ASSERT_TRUE(readUntil(fd, &buffer, "\r\n\r\n--BOUNDARY\r\n"));
    // Drops the reply header and the first boundary, whose marker is 4 + 10 + 2 = 16 characters
    // long. The buffer then begins with the first part, and whatever was read beyond the marker is
    // kept.
    buffer.erase(0, buffer.find("\r\n\r\n--BOUNDARY\r\n") + 16);
    int previous = -1;
    for (int part = 0; part < 3; part++) {
        std::string jpeg;
        bool framed = false;
        // A part may arrive in several pieces, or several at once. takePart is therefore tried
        // first, and one more byte at least is awaited only when the buffer holds no complete
        // part.
        while (!takePart(&buffer, &jpeg, &framed))
            ASSERT_TRUE(readAtLeast(fd, &buffer, buffer.size() + 1));
        ASSERT_TRUE(framed);
        ASSERT_TRUE(decodeJpeg(jpeg, &p));
        int frame = simPatternReadFrameNumberGrey(p.luma.data(), p.width, p.height, p.lineSize,
                                                  1024, 1024);
        // Later parts must show later frames, but numbers may be skipped, since the detector does
        // not wait for the viewer. Starting from -1 lets frame 0 pass.
        EXPECT_GT(frame, previous) << "the stream follows the detector";
        previous = frame;
    }
    close(fd);
}
