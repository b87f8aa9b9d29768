/* The attacks that used to lock every viewer out, against the demo IOC as a
 * process with its default limits (10 s for a request head, 50 slots, five of
 * them kept from streams, 5 s of snapshot wait where it is not shortened):
 * slowloris, silent clients, oversized bodies, streams on every slot, and
 * snapshot and stream clients that leave a stopped detector. Each time a
 * legitimate client is served within the promised time and every slot comes
 * back; the figures are printed for docs/reliability.md. */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "demoProcess.h"
#include "zeltoTestSupport.h"

using namespace zeltotest;

namespace {

const int SLOTS = 50;

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void sendText(int fd, const std::string &text)
{
    ssize_t ignored = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    (void)ignored;
}

/* What a path of the demo is answered with: an image, or the content page
 * (which also answers a stream's path when the stream is missing). */
const char *contentTypeOf(const std::string &path)
{
    return path == "/" ? "text/html" : "image/jpeg";
}

/* Seconds until a new client's request for path is answered 200 with the
 * path's own content type; 1e9 when it is answered otherwise. */
double timeToServe(int port, const std::string &path)
{
    auto start = std::chrono::steady_clock::now();
    Reply reply = splitReply(httpGet(port, path));
    bool served = !reply.headerLines.empty() && reply.headerLines[0] == "HTTP/1.0 200 OK" &&
                  headerValue(reply, "Content-Type") == contentTypeOf(path);
    return served ? secondsSince(start) : 1e9;
}

void closeAll(std::vector<int> &fds)
{
    for (int fd : fds)
        close(fd);
    fds.clear();
}

}  // namespace

TEST(Attacks, slowloris_and_silent_clients_let_a_new_client_in_within_two_seconds)
{
    DemoProcess ioc({});
    ASSERT_TRUE(ioc.waitUntilServing(60));
    int start = ioc.settledDescriptors();

    /* 60 silent clients: 50 in the slots, 10 in the listen backlog. */
    std::vector<int> silent;
    for (int i = 0; i < 60; i++)
        silent.push_back(connectTo(ioc.port()));
    EXPECT_TRUE(eventually(30, [&] { return ioc.openDescriptors() >= start + SLOTS; }));
    double silentWait = timeToServe(ioc.port(), "/CAM1.jpg");
    EXPECT_LT(silentWait, 2.0);
    closeAll(silent);
    EXPECT_TRUE(eventually(30, [&] { return ioc.openDescriptors() == start; }));

    /* 50 slowloris clients, a header byte each every 5 s, for 15 s: each is
     * ended at the 10 s head deadline, and a new client is served meanwhile. */
    std::vector<int> slow;
    for (int i = 0; i < SLOTS; i++) {
        slow.push_back(connectTo(ioc.port()));
        sendText(slow.back(), "GET /CAM1.jpg HTTP/1.1\r\nX-A: ");
    }
    EXPECT_TRUE(eventually(30, [&] { return ioc.openDescriptors() >= start + SLOTS; }));
    auto began = std::chrono::steady_clock::now();
    double slowWait = timeToServe(ioc.port(), "/CAM1.jpg");
    EXPECT_LT(slowWait, 2.0);
    while (secondsSince(began) < 15) {
        for (int fd : slow)
            sendText(fd, "a");
        std::this_thread::sleep_for(std::chrono::seconds(5));
    }
    EXPECT_TRUE(eventually(5, [&] { return ioc.openDescriptors() == start; }))
        << "slowloris connections still held after 15 s";
    closeAll(slow);
    EXPECT_TRUE(ioc.running());
    printf("60 silent clients: new client served after %.3f s; 50 slowloris clients: after %.3f s, "
           "all ended "
           "by the 10 s head deadline; descriptors back to %d\n",
           silentWait, slowWait, ioc.openDescriptors());
}

TEST(Attacks, fifty_oversized_posts_are_refused_at_once_and_leave_memory_bounded)
{
    DemoProcess ioc({});
    ASSERT_TRUE(ioc.waitUntilServing(60));
    int start = ioc.settledDescriptors();
    long idle = ioc.residentKiB();
    std::vector<int> posts;
    std::string firstStatus;
    long peak = idle;
    for (int i = 0; i < SLOTS; i++) {
        int fd = connectTo(ioc.port());
        sendText(fd, "POST / HTTP/1.1\r\nContent-Length: 33554431\r\n\r\n");
        sendText(fd, std::string(65536, 'x'));
        posts.push_back(fd);
    }
    for (int fd : posts) {
        std::string buffer;
        readUntil(fd, &buffer, "\r\n");
        if (firstStatus.empty())
            firstStatus = buffer.substr(0, buffer.find("\r\n"));
        long now = ioc.residentKiB();
        if (now > peak)
            peak = now;
    }
    EXPECT_EQ("HTTP/1.1 413 Content Too Large", firstStatus);
    EXPECT_LT(peak - idle, 64 * 1024L);
    double served = timeToServe(ioc.port(), "/CAM1.index");
    EXPECT_LT(served, 1.0);
    closeAll(posts);
    EXPECT_TRUE(eventually(30, [&] { return ioc.openDescriptors() == start; }));
    printf(
        "50 POSTs of Content-Length 33554431: %s at once; resident %ld KiB idle, %ld KiB at most "
        "(+%ld KiB); a snapshot meanwhile after %.3f s\n",
        firstStatus.c_str(), idle, peak, peak - idle, served);
}

TEST(Attacks, fifty_viewers_at_the_stream_limit_still_let_snapshots_and_the_page_through)
{
    DemoProcess ioc({});
    ASSERT_TRUE(ioc.waitUntilServing(60));
    /* Motion-JPEG and H.264 viewers in turn: both kinds share the streams'
     * slots, so the last five of either kind are refused. */
    std::vector<int> viewers;
    int refused = 0;
    for (int i = 0; i < SLOTS; i++) {
        bool mjpeg = i % 2 == 0;
        int fd = connectTo(ioc.port());
        sendGet(fd, mjpeg ? "/CAM1.mjpg" : "/CAM1.mp4");
        std::string head;
        readUntil(fd, &head, "\r\n\r\n");
        if (head.compare(0, 33, "HTTP/1.0 503 Service Unavailable\r") == 0) {
            EXPECT_NE(std::string::npos, head.find("\r\nRetry-After: 5\r\n"));
            EXPECT_GE(i, SLOTS - 5) << "viewer " << i << " refused before the limit";
            refused++;
            close(fd);
        } else {
            const char *type = mjpeg ? "multipart/x-mixed-replace;boundary=BOUNDARY" : "video/mp4";
            EXPECT_NE(std::string::npos, head.find(std::string("\r\nContent-Type: ") + type + "\r\n"))
                << head;
            viewers.push_back(fd);
        }
    }
    ASSERT_EQ(45u, viewers.size());
    EXPECT_EQ(5, refused);

    /* A healthy viewer (the first) keeps receiving images meanwhile. */
    std::atomic<bool> done{false};
    std::atomic<int> images{0};
    const std::string part = "Content-Type: image/jpeg\r\n";
    std::thread watcher([&] {
        std::string buffer;
        char chunk[65536];
        while (!done) {
            ssize_t n = recv(viewers[0], chunk, sizeof(chunk), 0);
            if (n <= 0)
                break;
            buffer.append(chunk, (size_t)n);
            for (size_t at; (at = buffer.find(part)) != std::string::npos;) {
                images++;
                buffer.erase(0, at + part.size());
            }
            if (buffer.size() > part.size())
                buffer.erase(0, buffer.size() - part.size());
        }
    });
    double worst = 0;
    int requests = 0;
    auto began = std::chrono::steady_clock::now();
    while (secondsSince(began) < 4)
        for (const char *path : {"/CAM1.jpg", "/CAM1.index", "/"}) {
            double t = timeToServe(ioc.port(), path);
            EXPECT_LT(t, 1.0) << path;
            if (t > worst)
                worst = t;
            requests++;
        }
    double seconds = secondsSince(began);
    done = true;
    /* The watcher may be in a receive on the first viewer: that ends with the
     * shutdown, and the descriptor is closed only once the watcher is gone. */
    shutdown(viewers[0], SHUT_RDWR);
    watcher.join();
    closeAll(viewers);
    /* At 25 frames/s, on a loaded machine allowing for some skipped images. */
    EXPECT_GT(images.load(), (int)(seconds * 25 * 0.6));
    printf("50 Motion-JPEG and H.264 viewers: 45 streaming, 5 refused with 503; %d "
           "snapshot/index/page requests, slowest %.3f s; the "
           "first viewer got %d images in %.1f s\n",
           requests, worst, images.load(), seconds);
}

TEST(Attacks, a_stopped_detector_with_clients_that_leave_frees_every_slot)
{
    DemoProcess ioc({{"SIM_ACQUIRE", "0"}, {"ZELTO_SNAPSHOT_WAIT", "1"}});
    ASSERT_TRUE(ioc.waitUntilListed(60));
    int start = ioc.settledDescriptors();

    /* A fresh snapshot waits its second, then answers with what there is. */
    auto asked = std::chrono::steady_clock::now();
    Reply noData = splitReply(httpGet(ioc.port(), "/CAM1.jpg"));
    double waited = secondsSince(asked);
    ASSERT_FALSE(noData.headerLines.empty());
    EXPECT_EQ("HTTP/1.0 200 OK", noData.headerLines[0]);
    EXPECT_NE(std::string::npos, noData.body.find("No jpeg available yet"));
    EXPECT_GE(waited, 1.0);
    EXPECT_LT(waited, 3.0);

    /* 25 snapshot and 25 stream clients that give up after half a second. */
    std::vector<int> leaving;
    for (int i = 0; i < SLOTS; i++) {
        int fd = connectTo(ioc.port());
        sendGet(fd, i % 2 ? "/CAM1.jpg" : "/CAM1.mjpg");
        leaving.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto left = std::chrono::steady_clock::now();
    closeAll(leaving);
    EXPECT_TRUE(eventually(10, [&] { return ioc.openDescriptors() == start; }));
    double freed = secondsSince(left);
    EXPECT_LT(freed, 2.0);
    printf("stopped detector: a snapshot answered \"No Data\" after %.2f s; 50 snapshot and stream "
           "clients "
           "that left: every slot free %.2f s later\n",
           waited, freed);
}
