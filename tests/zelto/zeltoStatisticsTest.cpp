/* A stream's live statistics as the detector rate, the quality and the
 * viewers change, and the figures under each preview of the content page. */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "zeltoTestSupport.h"

using namespace zeltotest;

#include "zeltoReplyChecks.h"

namespace {

using clock_type = std::chrono::steady_clock;

/* Delivers arrays of frame() at `perSecond` for `seconds`. */
template <typename Make>
void deliverAt(StreamUnderTest &s, double perSecond, double seconds, Make frame)
{
    auto start = clock_type::now();
    auto period = std::chrono::duration<double>(1.0 / perSecond);
    for (int i = 0;; i++) {
        auto due = start + std::chrono::duration_cast<clock_type::duration>(period * i);
        if (due - start > std::chrono::duration<double>(seconds))
            break;
        std::this_thread::sleep_until(due);
        s.source->publish(frame(i));
    }
}

}  // namespace

TEST(ZeltoStatistics,
     the_encode_rate_follows_the_detector_rate_and_falls_to_zero_when_nobody_watches)
{
    StreamUnderTest s = makeStream("RATE");
    writeIntParam(s.stream, "ZELTO_ALWAYS_ON", 1);
    auto frame = [&](int i) { return s.source->pattern(NDUInt8, NDColorModeMono, 320, 240, i); };
    deliverAt(s, 20, 2.5, frame);
    EXPECT_NEAR(readDoubleParam(s.stream, "ZELTO_ENCODE_RATE"), 20, 5);
    deliverAt(s, 5, 2.5, frame);
    EXPECT_NEAR(readDoubleParam(s.stream, "ZELTO_ENCODE_RATE"), 5, 2);
    EXPECT_GT(readDoubleParam(s.stream, "ZELTO_ENCODE_TIME"), 0);
    writeIntParam(s.stream, "ZELTO_ALWAYS_ON", 0);
    deliverAt(s, 5, 2.5, frame);
    EXPECT_EQ(readDoubleParam(s.stream, "ZELTO_ENCODE_RATE"), 0) << "nothing encoded any more";
}

TEST(ZeltoStatistics, jpeg_size_and_encode_time_follow_the_quality_and_the_picture)
{
    StreamUnderTest s = makeStream("SIZE");
    writeIntParam(s.stream, "ZELTO_ALWAYS_ON", 1);
    struct Case {
        int quality, width;
        NDDataType_t type;
    } cases[] = {{95, 640, NDUInt8}, {20, 640, NDUInt8}, {85, 2048, NDUInt16}};
    int sizes[3];
    double times[3];
    for (int i = 0; i < 3; i++) {
        writeIntParam(s.stream, "ZELTO_QUALITY", cases[i].quality);
        /* The figures are posted at most twice a second: one frame over and
         * over, so that every JPEG is the same, until the posted size is that
         * of the current image (a loaded machine may need more than one post). */
        auto frame = [&](int) {
            return s.source->pattern(cases[i].type, NDColorModeMono, cases[i].width,
                                     cases[i].width * 3 / 4, 7);
        };
        std::string jpeg;
        ASSERT_TRUE(eventually(20,
                               [&] {
                                   deliverAt(s, 10, 0.3, frame);
                                   jpeg = snapshotJpeg(
                                       httpGet(serverPort(), "/" + s.name + ".index"));
                                   sizes[i] = readIntParam(s.stream, "ZELTO_JPEG_SIZE");
                                   return sizes[i] == (int)jpeg.size();
                               }))
            << "quality " << cases[i].quality << ": posted " << sizes[i] << ", served "
            << jpeg.size();
        times[i] = readDoubleParam(s.stream, "ZELTO_ENCODE_TIME");
        EXPECT_GT(times[i], 0);
    }
    EXPECT_GT(sizes[0], sizes[1] * 2) << "finer quality, larger JPEG";
    EXPECT_GT(times[2], times[1]) << "a 2048 x 1536 16-bit array takes longer than 640 x 480";
}

TEST(ZeltoStatistics, the_send_rate_is_what_the_viewers_receive_and_a_slow_viewer_drops_parts)
{
    StreamUnderTest s = makeStream("SEND");
    int port = serverPort();
    auto frame = [&](int i) { return s.source->pattern(NDUInt8, NDColorModeMono, 640, 480, i); };
    for (int viewers : {1, 3}) {
        std::vector<StreamClient> clients(viewers);
        for (StreamClient &c : clients)
            ASSERT_TRUE(c.open(port, s.name));
        ASSERT_TRUE(eventually(10, [&] {
            s.source->publish(frame(0));
            return readIntParam(s.stream, "ZELTO_CLIENTS") == viewers;
        }));
        /* What the viewers receive, counted from the second half-second on: a
         * loaded machine may deliver fewer images than offered, and the
         * statistic must tell what was really sent. */
        std::atomic<bool> done{false}, counting{false};
        std::atomic<long> received{0};
        std::vector<std::thread> readers;
        for (StreamClient &c : clients)
            readers.emplace_back([&] {
                std::string jpeg;
                while (!done && !(jpeg = c.next()).empty())
                    if (counting)
                        received += (long)jpeg.size();
            });
        deliverAt(s, 20, 0.5, frame);
        counting = true;
        auto from = clock_type::now();
        deliverAt(s, 20, 2.5, frame);
        double seconds = std::chrono::duration<double>(clock_type::now() - from).count();
        double measured = received / seconds;
        double rate = readDoubleParam(s.stream, "ZELTO_SEND_RATE");
        EXPECT_GT(measured, 0);
        EXPECT_NEAR(rate, measured, 0.35 * measured) << viewers << " viewers";
        done = true;
        for (StreamClient &c : clients)
            shutdown(c.fd, SHUT_RDWR);
        for (std::thread &t : readers)
            t.join();
        deliverAt(s, 20, 0.3, frame); /* the server notices the departures */
    }

    /* A viewer with a small window that takes 4 KiB every 20 ms while images
     * come every 10 ms: once the server's send buffer (up to a few MiB) is
     * full, the images in between are skipped. */
    int before = readIntParam(s.stream, "ZELTO_DROPPED_PARTS");
    int fd = connectLoopback(port, 30, 4096);
    ASSERT_GE(fd, 0);
    sendGet(fd, "/" + s.name + ".mjpg");
    std::atomic<bool> done{false};
    std::thread slow([&] {
        char chunk[4096];
        while (!done) {
            if (recv(fd, chunk, sizeof chunk, 0) <= 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    int dropped = before;
    EXPECT_TRUE(eventually(30,
                           [&] {
                               deliverAt(s, 100, 0.5, frame);
                               dropped = readIntParam(s.stream, "ZELTO_DROPPED_PARTS");
                               return dropped > before + 20;
                           }))
        << "dropped parts: " << dropped - before;
    done = true;
    shutdown(fd, SHUT_RDWR);
    slow.join();
    close(fd);
}

TEST(ZeltoStatistics, the_content_page_shows_each_stream_s_encode_rate_and_viewers)
{
    StreamUnderTest s = makeStream("PAGE");
    int port = serverPort();
    StreamClient a, b;
    ASSERT_TRUE(a.open(port, s.name));
    ASSERT_TRUE(b.open(port, s.name));
    ASSERT_TRUE(eventually(10, [&] {
        s.source->publish(s.source->pattern(NDUInt8, NDColorModeMono, 320, 240, 1));
        return readIntParam(s.stream, "ZELTO_CLIENTS") == 2;
    }));
    std::atomic<bool> done{false};
    std::thread readers([&] {
        while (!done && !a.next().empty() && !b.next().empty()) {
        }
    });
    deliverAt(s, 10, 2.2,
              [&](int i) { return s.source->pattern(NDUInt8, NDColorModeMono, 320, 240, i); });
    std::string page = httpGet(port, "/");
    done = true;
    shutdown(a.fd, SHUT_RDWR);
    shutdown(b.fd, SHUT_RDWR);
    readers.join();
    std::smatch m;
    std::regex line("<h2>" + s.name +
                    "</h2>\n<img [^\n]*\n<p>([0-9]+\\.[0-9]) images/s, 2 viewers</p>\n");
    ASSERT_TRUE(std::regex_search(page, m, line)) << page;
    EXPECT_NEAR(std::stod(m[1].str()), 10, 3);
    expectContentPage(page);
}
