/* Clients that hold connection slots without taking part: 50 that connect and
 * send nothing, and 50 that ask for the Motion-JPEG stream and stop reading.
 * With the idle time-out shortened to IDLE seconds, a new client is served once
 * the time-out has passed, and every slot and descriptor comes back. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#include "demoProcess.h"
#include "zeltoTestSupport.h"

using namespace zeltotest;

namespace {

const int SLOTS = 50;
const int IDLE = 3;
/* A client that stops reading is noticed once the kernel's buffers for its
 * connection (a few megabytes on loopback) are full and then IDLE seconds have
 * passed; images of 640 x 480 fill them within seconds. The bound is generous
 * for slow and instrumented builds. */
const char *const SIZE_X = "640";
const char *const SIZE_Y = "480";
const double SERVED_WITHIN = IDLE + 120;

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/* A client that does not read: a tiny receive buffer, so the server's sends
 * block soon. */
int stalledClient(int port)
{
    int fd = connectLoopback(port, 0, 4096);
    if (fd < 0)
        return -1;
    sendGet(fd, "/CAM1.mjpg");
    return fd;
}

/* Whether the server has ended the connection: a read sees the end of the
 * stream (after whatever it had sent) or a reset, within 10 s. */
bool endedByServer(int fd)
{
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    char buffer[65536];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n == 0)
            return true;
        if (n < 0)
            return errno == ECONNRESET;
    }
}

struct Figures {
    int descriptors;
    long residentKiB;
};

Figures figures(const DemoProcess &ioc)
{
    return {ioc.openDescriptors(), ioc.residentKiB()};
}

void print(const char *when, const Figures &f)
{
    printf("  %-34s %4d descriptors, %7ld KiB resident\n", when, f.descriptors, f.residentKiB);
}

/* Fills every slot with clients made by connectOne, then checks that a new
 * client is served once the idle time-out has passed, that the server ended
 * every filler, and that the descriptors return to the starting count. */
void fillSlotsAndWaitForTimeOut(DemoProcess &ioc, const char *kind, int (*connectOne)(int port))
{
    Figures before = {ioc.settledDescriptors(), ioc.residentKiB()};
    std::vector<int> fillers;
    for (int i = 0; i < SLOTS; i++) {
        int fd = connectOne(ioc.port());
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
    }
    /* Every slot holds a connection once the server has one descriptor per filler. */
    EXPECT_TRUE(eventually(30, [&] { return ioc.openDescriptors() >= before.descriptors + SLOTS; }));
    Figures during = figures(ioc);

    auto start = std::chrono::steady_clock::now();
    int fd = connectTo(ioc.port());
    ASSERT_GE(fd, 0);
    timeval patience{(long)SERVED_WITHIN, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    sendGet(fd, "/CAM1.jpg");
    Reply reply = splitReply(readAll(fd));
    close(fd);
    double waited = secondsSince(start);
    ASSERT_FALSE(reply.headerLines.empty()) << kind;
    EXPECT_EQ(reply.headerLines[0], "HTTP/1.0 200 OK") << kind;
    EXPECT_EQ(headerValue(reply, "Content-Type"), "image/jpeg") << kind;
    EXPECT_LT(waited, SERVED_WITHIN) << kind;

    /* The server ends every filler by itself, while the fillers still hold on. */
    EXPECT_TRUE(
        eventually(SERVED_WITHIN, [&] { return ioc.openDescriptors() == before.descriptors; }));
    Figures after = figures(ioc);
    int ended = 0;
    for (int fd : fillers) {
        ended += endedByServer(fd) ? 1 : 0;
        close(fd);
    }
    EXPECT_EQ(ended, SLOTS) << kind << ": the server ends every idle connection";
    EXPECT_TRUE(ioc.running());

    printf("%d %s clients, idle time-out %d s: new client served after %.1f s\n", SLOTS, kind, IDLE,
           waited);
    print("before", before);
    print("with every slot taken", during);
    print("after", after);
}

int silentClient(int port)
{
    return connectTo(port);
}

}  // namespace

TEST(HostileClients, silent_and_stalled_clients_lose_their_slots_after_the_idle_time_out)
{
    DemoProcess ioc({{"ZELTO_HTTP_MAXIDLE", std::to_string(IDLE)},
                     {"SIM_SIZE_X", SIZE_X},
                     {"SIM_SIZE_Y", SIZE_Y}});
    ASSERT_TRUE(ioc.waitUntilServing(60));
    fillSlotsAndWaitForTimeOut(ioc, "silent", silentClient);
    fillSlotsAndWaitForTimeOut(ioc, "stalled Motion-JPEG", stalledClient);
    /* The slots are usable again: a stream delivers images. */
    int fd = connectTo(ioc.port());
    ASSERT_GE(fd, 0);
    sendGet(fd, "/CAM1.mjpg");
    std::string buffer;
    EXPECT_TRUE(readUntil(fd, &buffer, "\r\n--BOUNDARY\r\nContent-Type: image/jpeg\r\n"));
    close(fd);
    EXPECT_TRUE(ioc.running());
}
