/* Soak: 50 clients at once for ZELTO_SOAK_SECONDS (CI default 60) against the
 * demo pipeline at 25 frames/s: Motion-JPEG viewers, snapshot clients and
 * clients that leave at random points (before the request line, mid-header,
 * mid-image, with a reset). The IOC stays up, every well-behaved client gets
 * decodable images with rising frame numbers, and once the clients are gone the
 * open descriptors return to their starting count and resident memory to about
 * its starting level. */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include <simPattern.h>

#include "demoProcess.h"
#include "zeltoTestSupport.h"

using namespace zeltotest;

namespace {

const int SIZE_X = 320, SIZE_Y = 240;
const int VIEWERS = 20, SNAPSHOTTERS = 15, LEAVERS = 15;
/* Every DECODE_EVERY-th image of a viewer is decoded for its frame number. */
const int DECODE_EVERY = 5;
/* Growth of resident memory tolerated after the clients are gone: allocator
 * caches, not a leak (a leak of one request record per request would be
 * hundreds of megabytes). */
#if defined(__SANITIZE_THREAD__)
/* ThreadSanitizer keeps the shadow of every heap byte once touched (several
 * bytes each) resident after the heap returns the memory: on a 2-core machine
 * 26-39 MiB after this soak. */
const long MEMORY_SLACK_KIB = 64 * 1024;
#else
const long MEMORY_SLACK_KIB = 32 * 1024;
#endif

using Clock = std::chrono::steady_clock;

struct ClientResult {
    long images = 0;
    long decoded = 0;
    long outOfOrder = 0;
    long broken = 0;
};

int frameNumberOf(const std::string &jpeg, bool *ok)
{
    Picture p;
    *ok = decodeJpeg(jpeg, &p);
    if (!*ok)
        return -1;
    return simPatternReadFrameNumberGrey(p.luma.data(), p.width, p.height, p.lineSize, SIZE_X,
                                         SIZE_Y);
}

void viewer(int port, Clock::time_point end, ClientResult *result)
{
    int fd = connectTo(port);
    if (fd < 0) {
        result->broken++;
        return;
    }
    sendGet(fd, "/CAM1.mjpg");
    std::string buffer;
    if (!readUntil(fd, &buffer, "\r\n\r\n--BOUNDARY\r\n")) {
        result->broken++;
        close(fd);
        return;
    }
    buffer.erase(0, buffer.find("\r\n\r\n--BOUNDARY\r\n") + 16);
    int previous = -1;
    while (Clock::now() < end) {
        std::string jpeg;
        bool framed = false;
        bool complete = true;
        while (complete && !takePart(&buffer, &jpeg, &framed))
            complete = readAtLeast(fd, &buffer, buffer.size() + 1);
        if (!complete || !framed) {
            result->broken++;
            break;
        }
        result->images++;
        if (result->images % DECODE_EVERY != 1)
            continue;
        bool ok = false;
        int frame = frameNumberOf(jpeg, &ok);
        if (!ok || frame < 0) {
            result->broken++;
            continue;
        }
        result->decoded++;
        if (frame <= previous)
            result->outOfOrder++;
        previous = frame;
    }
    close(fd);
}

void snapshotter(int port, Clock::time_point end, ClientResult *result)
{
    int previous = -1;
    while (Clock::now() < end) {
        Reply reply = splitReply(httpGet(port, "/CAM1.jpg"));
        int length = atoi(headerValue(reply, "Content-Length").c_str());
        if (reply.headerLines.empty() || reply.headerLines[0] != "HTTP/1.0 200 OK" || length <= 0 ||
            (size_t)length > reply.body.size()) {
            result->broken++;
            continue;
        }
        result->images++;
        bool ok = false;
        int frame = frameNumberOf(reply.body.substr(0, length), &ok);
        if (!ok || frame < 0) {
            result->broken++;
            continue;
        }
        result->decoded++;
        if (frame < previous)
            result->outOfOrder++; /* a snapshot may repeat the current image */
        previous = frame;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

/* Connects and leaves at a random point, again and again. */
void leaver(int port, Clock::time_point end, unsigned seed, long *visits)
{
    std::mt19937 random(seed);
    static const char *const paths[] = {"/CAM1.mjpg", "/CAM1.jpg", "/CAM1.index", "/"};
    while (Clock::now() < end) {
        int fd = connectTo(port);
        if (fd < 0)
            continue;
        std::string request = std::string("GET ") + paths[random() % 4] +
                              " HTTP/1.1\r\nHost: x\r\n\r\n";
        switch (random() % 5) {
        case 0: /* before the request line */ break;
        case 1: /* mid-header */
            send(fd, request.data(), random() % request.size(), MSG_NOSIGNAL);
            break;
        case 2: { /* mid-reply, mid-image */
            send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            std::string buffer;
            readAtLeast(fd, &buffer, random() % 60000);
            break;
        }
        case 3: { /* reset instead of an orderly close */
            send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            linger hard{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
            break;
        }
        default: /* asks and leaves without reading */
            send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            break;
        }
        close(fd);
        (*visits)++;
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 50));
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

/* Runs the mix of clients for seconds; returns the viewers' and snapshot clients' results. */
void runClients(DemoProcess &ioc, double seconds, std::vector<ClientResult> *viewers,
                std::vector<ClientResult> *snapshots, long *leaves, Figures *during)
{
    auto end = Clock::now() + std::chrono::milliseconds((long)(seconds * 1000));
    viewers->assign(VIEWERS, ClientResult());
    snapshots->assign(SNAPSHOTTERS, ClientResult());
    std::vector<long> visits(LEAVERS, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < VIEWERS; i++)
        threads.emplace_back(viewer, ioc.port(), end, &(*viewers)[i]);
    for (int i = 0; i < SNAPSHOTTERS; i++)
        threads.emplace_back(snapshotter, ioc.port(), end, &(*snapshots)[i]);
    for (int i = 0; i < LEAVERS; i++)
        threads.emplace_back(leaver, ioc.port(), end, 1234u + i, &visits[i]);
    std::this_thread::sleep_for(std::chrono::milliseconds((long)(seconds * 500)));
    *during = figures(ioc);
    for (auto &t : threads)
        t.join();
    *leaves = 0;
    for (long v : visits)
        *leaves += v;
}

}  // namespace

TEST(Soak, fifty_mixed_clients_get_ordered_images_and_leave_no_descriptors_or_memory_behind)
{
    DemoProcess ioc({{"SIM_SIZE_X", std::to_string(SIZE_X)}, {"SIM_SIZE_Y", std::to_string(SIZE_Y)}});
    ASSERT_TRUE(ioc.waitUntilServing(60));

    /* A short first round brings the allocator's per-thread caches to their working size. */
    std::vector<ClientResult> viewers, snapshots;
    long leaves = 0;
    Figures during;
    runClients(ioc, 5, &viewers, &snapshots, &leaves, &during);
    int settled = ioc.settledDescriptors();
    Figures before = {settled, ioc.residentKiB()};

    double seconds = soakSeconds();
    runClients(ioc, seconds, &viewers, &snapshots, &leaves, &during);
    ASSERT_TRUE(ioc.running()) << "the IOC ended during the soak";

    Figures after = before;
    bool descriptorsBack = eventually(30, [&] {
        after = figures(ioc);
        return after.descriptors == before.descriptors;
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    after = figures(ioc);

    printf("soak of %.0f s, %d viewers, %d snapshot clients, %d leaving clients (%ld visits)\n",
           seconds, VIEWERS, SNAPSHOTTERS, LEAVERS, leaves);
    printf("  before: %d descriptors, %ld KiB; during: %d, %ld KiB; after: %d, %ld KiB\n",
           before.descriptors, before.residentKiB, during.descriptors, during.residentKiB,
           after.descriptors, after.residentKiB);
    for (int i = 0; i < VIEWERS; i++)
        printf("  viewer %2d: %5ld images, %4ld decoded, %ld out of order, %ld broken\n", i,
               viewers[i].images, viewers[i].decoded, viewers[i].outOfOrder, viewers[i].broken);
    for (int i = 0; i < SNAPSHOTTERS; i++)
        printf("  snapshot client %2d: %5ld images, %ld out of order, %ld broken\n", i,
               snapshots[i].images, snapshots[i].outOfOrder, snapshots[i].broken);

    EXPECT_TRUE(descriptorsBack) << before.descriptors << " descriptors before, "
                                 << after.descriptors << " after";
    EXPECT_LE(after.residentKiB, before.residentKiB + MEMORY_SLACK_KIB);
    for (const ClientResult &r : viewers) {
        EXPECT_GT(r.decoded, 0);
        EXPECT_EQ(r.outOfOrder, 0);
        EXPECT_EQ(r.broken, 0);
    }
    for (const ClientResult &r : snapshots) {
        EXPECT_GT(r.decoded, 0);
        EXPECT_EQ(r.outOfOrder, 0);
        EXPECT_EQ(r.broken, 0);
    }
    EXPECT_GT(leaves, 0);
}
