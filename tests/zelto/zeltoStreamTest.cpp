/* The stream plugin in-process, fed by a test source with blocking callbacks,
 * served by the real HTTP server over loopback sockets. */
#include <gtest/gtest.h>

#include <atomic>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <thread>

#include <simPattern.h>

#include "jpegDecode.h"
#include "syscalls.h"
#include "tarnweb_private.h"
#include "zeltoTestSupport.h"

using namespace zeltotest;

#include "zeltoReplyChecks.h"

// Feeds arrays to the plug-in and checks what its HTTP server sends back. Typically a test makes a
// stream, publishes a numbered pattern, fetches the JPEG over loopback and reads the frame number
// back from the decoded pixels, which tells exactly which array was served. Callbacks block, so
// parameters and the published count can be read straight after a publish. The tests share one
// server in the process: busySlots looks into its connection table and shortSend replaces its send
// function, so a test has to leave no replacement behind. Two parameterised suites run one body
// over tables of sizes and of unusable arrays.
TEST(ZeltoStreamParameters, a_new_stream_publishes_its_urls_port_and_working_initial_values)
{
    StreamUnderTest s = makeStream("PARAMS");
    ASSERT_NE(s.stream, nullptr);
    int port = serverPort();
    EXPECT_EQ(readIntParam(s.stream, "ZELTO_QUALITY"), 85);
    EXPECT_EQ(readIntParam(s.stream, "ZELTO_MAXW"), 1024);
    EXPECT_EQ(readIntParam(s.stream, "ZELTO_MAXH"), 1024);
    EXPECT_EQ(readIntParam(s.stream, "ZELTO_ALWAYS_ON"), 0);
    EXPECT_EQ(readIntParam(s.stream, "ZELTO_FALSE_COL"), 0);
    EXPECT_EQ(readIntParam(s.stream, "ZELTO_CLIENTS"), 0);
    EXPECT_EQ(readIntParam(s.stream, "ZELTO_HTTP_PORT"), port);
    // The host differs from machine to machine, so it only has to be non-empty; the URLs are then
    // checked against the host and port that the stream itself publishes.
    std::string host = readStringParam(s.stream, "ZELTO_HOST");
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(readStringParam(s.stream, "ZELTO_JPG_URL"),
              "http://" + host + ":" + std::to_string(port) + "/" + s.name + ".jpg");
    EXPECT_EQ(readStringParam(s.stream, "ZELTO_MJPG_URL"),
              "http://" + host + ":" + std::to_string(port) + "/" + s.name + ".mjpg");
    EXPECT_EQ(readStringParam(s.stream, "PLUGIN_TYPE"), "zeltoServer");
}

// The request has to wait, because an idle stream encodes nothing until somebody asks. The test
// therefore offers a new frame number every 10 ms and notes the one during which the client was
// counted. That frame, and no earlier one, must be in the reply.
TEST(ZeltoStreamSnapshot, a_jpg_request_on_an_idle_stream_gets_the_next_arrays_image)
{
    StreamUnderTest s = makeStream("IDLE");
    int port = serverPort();
    std::string raw;
    // httpGet blocks until the reply is there, and the reply needs an array from this thread, so
    // the request runs on a thread of its own. The string may be read only after the join.
    std::thread client([&] { raw = httpGet(port, "/" + s.name + ".jpg"); });
    int hit = -1;
    for (int frame = 1; frame < 500 && hit < 0; frame++) {
        s.source->publish(s.source->pattern(NDUInt8, NDColorModeMono, 320, 240, frame));
        // The publish returns after the plug-in has handled the array, so a count of 1 here
        // belongs to this very frame. If it were 37, the decoded image must show 37.
        if (readIntParam(s.stream, "ZELTO_CLIENTS") == 1)
            hit = frame;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    client.join();
    ASSERT_GT(hit, 0);
    // The frames offered before the client arrived must not have been encoded, so the count is 1
    // however many were published.
    EXPECT_EQ(s.stream->publishedCount(), 1u);
    std::string jpeg = snapshotJpeg(raw);
    EXPECT_EQ(frameOf(jpeg, 320, 240), hit);
    // The snapshot client has been served, so the next array finds no viewer: the client count
    // falls back to 0 and the published count stays at 1.
    s.source->publish(s.source->pattern(NDUInt8, NDColorModeMono, 320, 240, 999));
    EXPECT_EQ(readIntParam(s.stream, "ZELTO_CLIENTS"), 0);
    EXPECT_EQ(s.stream->publishedCount(), 1u) << "an idle stream encodes nothing";
}

// Unlike .jpg, an .index request does not wait for an image. With nothing encoded yet it answers
// with a page under status 200, and Content-Length must equal the length of that page.
TEST(ZeltoStreamSnapshot, an_index_request_before_any_image_gives_the_no_data_page)
{
    StreamUnderTest s = makeStream("NODATA");
    std::string raw = httpGet(serverPort(), "/" + s.name + ".index");
    Reply reply = splitReply(raw);
    std::string page =
        "<HTML><HEAD><TITLE>200 No Data</TITLE></HEAD>\n"
        "<BODY BGCOLOR=#F0F0F0 TEXT=#000000 LINK=#0000FF ALINK=#0000FF VLINK=#0000FF>\n"
        "<H1>200 No Data</H1>\nNo jpeg available yet\n"
        "<HR>\n<ADDRESS>Tarnweb 0.5.1</ADDRESS>\n</BODY></HTML>\n";
    expectHeaderLines(reply,
                      {"HTTP/1\\.0 200 OK", "Cache-Control: no-store", "Connection: close",
                       "Content-Length: " + std::to_string(page.size()),
                       std::string("Date: ") + dateLine, std::string("Expires: ") + dateLine,
                       "Pragma: no-cache", "Server: Tarnweb 0\\.5\\.1", "Content-Type: text/html"});
    EXPECT_EQ(reply.body, page);
}

// Switching always-on off leaves the stream without a reason to encode, but image 42 is kept. No
// array is published after the request, so the reply can come only from that kept image.
TEST(ZeltoStreamSnapshot, an_index_request_on_an_idle_stream_gets_its_earlier_image_at_once)
{
    StreamUnderTest s = alwaysOnStream("EARLIER", 42);
    writeIntParam(s.stream, "ZELTO_ALWAYS_ON", 0);
    std::string jpeg = snapshotJpeg(httpGet(serverPort(), "/" + s.name + ".index"));
    EXPECT_EQ(frameOf(jpeg, 320, 240), 42);
}

// Nothing is published after the request, so a reply that waited for the next array would never
// come. The .jpeg spelling is used here in place of .jpg.
TEST(ZeltoStreamSnapshot, a_jpg_request_on_an_always_on_stream_gets_the_current_image_at_once)
{
    StreamUnderTest s = alwaysOnStream("ALWAYS", 7);
    std::string jpeg = snapshotJpeg(httpGet(serverPort(), "/" + s.name + ".jpeg"));
    EXPECT_EQ(frameOf(jpeg, 320, 240), 7);
}

TEST(ZeltoStreamSnapshot,
     a_jpg_request_on_an_always_on_stream_without_an_image_yet_waits_for_the_first)
{
    StreamUnderTest s = makeStream("FIRSTIMAGE");
    writeIntParam(s.stream, "ZELTO_ALWAYS_ON", 1);
    int port = serverPort();
    std::string raw;
    std::atomic<bool> answered{false};
    std::thread client([&] {
        raw = httpGet(port, "/" + s.name + ".jpg");
        answered = true;
    });
    /* The request may reach the stream before or after the first arrays. */
    int sent = 0;
    // Arrays go on until the client has its answer, at most 500 of them 20 ms apart, about 10
    // seconds. The flag is atomic because the client thread sets it while this loop reads it.
    while (!answered && sent < 500) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.source->publish(s.source->pattern(NDUInt8, NDColorModeMono, 320, 240, ++sent));
    }
    client.join();
    // Which frame is served depends on when the request arrives, so only the range is fixed: from
    // 1 up to the last number published.
    int frame = frameOf(snapshotJpeg(raw), 320, 240);
    EXPECT_GE(frame, 1) << "an image, not the No Data page";
    EXPECT_LE(frame, sent);
}

/* Publishes frame again and again until the stream counts one client (whose
 * request has reached the stream); false after 10 s. */
static bool publishUntilWatched(StreamUnderTest &s, int frame)
{
    // Arrays offered before the request arrives find no viewer and are not encoded. The loop stops
    // at the first one that does, so the client gets this frame once. The test for exactly 1 suits
    // only a stream with a single client.
    return eventually(10, [&] {
        s.source->publish(s.source->pattern(NDUInt8, NDColorModeMono, 320, 240, frame));
        return readIntParam(s.stream, "ZELTO_CLIENTS") == 1;
    });
}

TEST(ZeltoStreamDelivery,
     a_stream_frames_every_image_and_a_second_client_gets_the_current_one_at_once)
{
    StreamUnderTest s = makeStream("STREAM");
    int port = serverPort();
    StreamClient first;
    ASSERT_TRUE(first.open(port, s.name));
    ASSERT_TRUE(publishUntilWatched(s, 1));
    std::string jpeg = first.next();
    EXPECT_EQ(frameOf(jpeg, 320, 240), 1);

    // The second client joins after frame 1 was encoded and no array follows before its read, so
    // it must be given the current image on arrival. From frame 2 on both clients get the same
    // images.
    StreamClient second;
    ASSERT_TRUE(second.open(port, s.name));
    EXPECT_EQ(frameOf(second.next(), 320, 240), 1) << "the current image, without a new array";

    s.source->publish(s.source->pattern(NDUInt8, NDColorModeMono, 320, 240, 2));
    EXPECT_EQ(readIntParam(s.stream, "ZELTO_CLIENTS"), 2);
    EXPECT_EQ(frameOf(first.next(), 320, 240), 2);
    EXPECT_EQ(frameOf(second.next(), 320, 240), 2);
}

/* Connection slots of the HTTP server in use. */
static int busySlots()
{
    // A socket value of 0 marks a free slot. The server's threads change these fields while the
    // scan runs, hence the atomic loads; the sum is a snapshot, so callers poll until it reaches
    // 0.
    int busy = 0;
    for (int sid = 0; sid < tarnweb::config.server_maxconn; sid++)
        if (__atomic_load_n(&tarnweb::conn[sid].socket, __ATOMIC_ACQUIRE) != 0)
            busy++;
    return busy;
}

TEST(ZeltoStreamDelivery, a_stream_client_that_went_away_is_dropped_while_it_waits_for_an_image)
{
    StreamUnderTest s = makeStream("GONE");
    int port = serverPort();
    {
        // The client lives only in this block, so its connection closes at the end of it, while
        // the server has no new image to send and cannot learn of the close from a failed write.
        StreamClient client;
        ASSERT_TRUE(client.open(port, s.name));
        ASSERT_TRUE(publishUntilWatched(s, 1));
        ASSERT_EQ(frameOf(client.next(), 320, 240), 1);
    }
    /* No image comes meanwhile: the server notices the close itself. */
    EXPECT_TRUE(eventually(5, [] { return busySlots() == 0; }));
    // Taken after the slot is free and before the next array, so that the comparison below shows
    // whether that single array was encoded for a viewer who has already left.
    unsigned long published = s.stream->publishedCount();
    s.source->publish(s.source->pattern(NDUInt8, NDColorModeMono, 320, 240, 2));
    EXPECT_EQ(readIntParam(s.stream, "ZELTO_CLIENTS"), 0);
    EXPECT_EQ(s.stream->publishedCount(), published) << "nobody watches, so nothing is encoded";
}

/* Every send of the server comes back short, at most 7 bytes, and every
 * fifth is interrupted before it sends anything; counts what went through. */
static std::atomic<long> seamBytes{0};
// Counts calls across all connections, and server threads may send at the same time, so it is
// atomic like the byte count.
static std::atomic<long> seamCalls{0};
static ssize_t shortSend(int fd, const void *data, size_t length, int flags)
{
    // Calls 5, 10, 15 and so on fail with EINTR before touching the socket, so the server has to
    // repeat them with the same data. A reply of 100 bytes, counted from a fresh start, takes 15
    // sends of at most 7 bytes and 3 interrupted ones, 18 calls in all.
    if (++seamCalls % 5 == 0) {
        errno = EINTR;
        return -1;
    }
    ssize_t sent = send(fd, data, std::min<size_t>(length, 7), flags);
    // Only bytes the socket accepted are added; a result of -1 would otherwise lower the total and
    // spoil the comparison with the reply length.
    if (sent > 0)
        seamBytes += sent;
    return sent;
}

TEST(ZeltoStreamDelivery, short_and_interrupted_sends_still_deliver_every_jpeg_byte_through_the_seam)
{
    StreamUnderTest s = alwaysOnStream("SHORT", 5);
    int port = serverPort();
    // The send function is one pointer for the whole server, so replacing it affects every
    // connection. The old value is kept to be put back at the end, or later tests would run with
    // the short sends too.
    auto saved = tarnweb::tw_sys.send;
    tarnweb::tw_sys.send = shortSend;

    seamBytes = 0;
    std::string raw = httpGet(port, "/" + s.name + ".jpg");
    EXPECT_EQ(frameOf(snapshotJpeg(raw), 320, 240), 5);
    // Equality shows that headers and JPEG all went through the replaced function. A total below
    // the reply length would mean that some part was sent by another way, where short sends are
    // not exercised.
    EXPECT_EQ(seamBytes.load(), (long)raw.size()) << "the whole snapshot, JPEG included";

    {
        StreamClient client;
        ASSERT_TRUE(client.open(port, s.name));
        EXPECT_EQ(frameOf(client.next(), 320, 240), 5);
        for (int frame = 6; frame < 9; frame++) {
            s.source->publish(s.source->pattern(NDUInt8, NDColorModeMono, 320, 240, frame));
            EXPECT_EQ(frameOf(client.next(), 320, 240), frame);
        }
    }
    // Waits until no connection is open before the pointer is restored, so that no stream is still
    // sending through the replacement when it is taken away.
    EXPECT_TRUE(eventually(5, [] { return busySlots() == 0; }));
    tarnweb::tw_sys.send = saved;
}

TEST(ZeltoStreamDelivery, twenty_stream_clients_each_get_every_image_in_order_from_one_encode)
{
    StreamUnderTest s = makeStream("TWENTY");
    int port = serverPort();
    const int nclients = 20, nframes = 8;
    std::vector<StreamClient> clients(nclients);
    for (StreamClient &c : clients)
        ASSERT_TRUE(c.open(port, s.name));
    // Warm-up frames are numbered from 1000 so that they can be told from the measured frames 1 to
    // 8. Clients that connect early may have several of them waiting in their sockets when the
    // measurement starts.
    int warmup = 1000;
    ASSERT_TRUE(eventually(20, [&] {
        s.source->publish(s.source->pattern(NDUInt8, NDColorModeMono, 320, 240, warmup++));
        return readIntParam(s.stream, "ZELTO_CLIENTS") == nclients;
    }));
    // Read after the warm-up, so the difference at the end covers the measured frames alone.
    unsigned long before = s.stream->publishedCount();
    std::vector<int> last(nclients, -1);
    for (int f = 1; f <= nframes; f++) {
        s.source->publish(s.source->pattern(NDUInt8, NDColorModeMono, 320, 240, f));
        for (int i = 0; i < nclients; i++) {
            int got;
            // Reads past leftover warm-up images until frame f arrives. The next array is
            // published only when all twenty clients have this one, so no client falls behind and
            // has an image skipped. Measured frames must rise for each client, which catches
            // repeats and reordering.
            do {
                got = frameOf(clients[i].next(), 320, 240);
                // Stops the test when no readable image comes, since the loop would otherwise go
                // on waiting for f.
                ASSERT_GE(got, 0);
                if (got < 1000) {
                    EXPECT_GT(got, last[i] < 1000 ? last[i] : 0) << "client " << i;
                    last[i] = got;
                }
            } while (got != f);
        }
    }
    // Twenty clients received 160 images in the measured part, yet only 8 may have been published:
    // one encode per array, shared by all viewers.
    EXPECT_EQ(s.stream->publishedCount() - before, (unsigned long)nframes);
}

// Bounds come first, then the source size, then the encoded size. The last is the size after
// fitting and after enlarging to the minimum area, so it can exceed the bounds: 1000 x 1000 in 100
// x 100 is expected as 129 x 129.
struct FitCase {
    int maxw, maxh, width, height;
    NDDataType_t type;
    NDColorMode_t mode;
    int expectWidth, expectHeight;
};

/* Each case with each encoder (ZELTO_ENCODER). */
class ZeltoStreamFit : public ::testing::TestWithParam<std::tuple<FitCase, int>> {};

// Averages the brightness of the source on a scale of 0 to 255, to be compared with that of the
// decoded JPEG. It reads 16-bit samples for NDUInt16 and bytes for any other type, so a case table
// may hold only those two widths, and the picture needs at least one pixel.
double sourceMeanLuma(NDArray *pArray, const FitCase &fc)
{
    size_t pixels = (size_t)fc.width * fc.height;
    double sum = 0;
    for (size_t i = 0; i < pixels; i++) {
        // Dividing by 257 maps the 16-bit range exactly onto 8 bits: 65535 becomes 255 and 32768
        // becomes 127.5.
        auto at = [&](size_t k) {
            return fc.type == NDUInt16 ? static_cast<epicsUInt16 *>(pArray->pData)[k] / 257.0
                                       : static_cast<epicsUInt8 *>(pArray->pData)[k];
        };
        // RGB1 interleaves the colours, so pixel i starts at sample 3 * i. The weights add up to
        // 1, which keeps a grey pixel at its own value.
        if (fc.mode == NDColorModeRGB1)
            sum += 0.299 * at(3 * i) + 0.587 * at(3 * i + 1) + 0.114 * at(3 * i + 2);
        else
            sum += at(i);
    }
    return sum / pixels;
}

/* The components a JPEG of the encoder has for a mono or colour picture. */
std::vector<std::pair<int, int>> expectedSampling(int encoder, bool colour)
{
    // TurboJPEG writes a mono picture as a single grey component. In the other combinations there
    // are three, with the first sampled twice as densely in both directions as the two colour
    // components, that is 4:2:0.
    if (encoder == zeltoEncoderTurboJpeg && !colour)
        return {{1, 1}};
    return {{2, 2}, {1, 1}, {1, 1}};
}

TEST_P(ZeltoStreamFit, every_image_decodes_to_the_fitted_size_and_shows_the_source)
{
    const FitCase &fc = std::get<0>(GetParam());
    int encoder = std::get<1>(GetParam());
    StreamUnderTest s = makeStream("FIT");
    writeIntParam(s.stream, "ZELTO_ALWAYS_ON", 1);
    // A refused encoder setting would leave the previous encoder at work and the case would test
    // the wrong one, so the test ends here if the write fails.
    ASSERT_EQ(writeIntParam(s.stream, "ZELTO_ENCODER", encoder), asynSuccess);
    writeIntParam(s.stream, "ZELTO_MAXW", fc.maxw);
    writeIntParam(s.stream, "ZELTO_MAXH", fc.maxh);
    NDArray *pArray = s.source->pattern(fc.type, fc.mode, fc.width, fc.height, 0x5A3C);
    ASSERT_NE(pArray, nullptr);
    double mean = sourceMeanLuma(pArray, fc);
    s.source->publish(pArray);
    std::string jpeg = snapshotJpeg(httpGet(serverPort(), "/" + s.name + ".index"));
    Picture p;
    ASSERT_TRUE(decodeJpeg(jpeg, &p));
    EXPECT_EQ(p.width, fc.expectWidth);
    EXPECT_EQ(p.height, fc.expectHeight);
    JpegLayout layout;
    ASSERT_TRUE(readJpegLayout(jpeg, &layout));
    EXPECT_EQ(layout.sampling, expectedSampling(encoder, fc.mode == NDColorModeRGB1));
    // The mean survives scaling and lossy coding nearly unchanged, so 6 levels of 255 are enough
    // slack. A wrong sample width or a swapped colour order can shift it further.
    EXPECT_NEAR(meanLuma(p), mean, 6.0);
    // The frame number is drawn in cells that shrink with the picture, and it is read back only
    // where a cell still covers at least 4 pixels. At 1360 scaled to 637 that takes source cells
    // of about 8.54 pixels. Smaller cells leave the size, layout and mean as the checks.
    double scaledCell = simPatternCellSize(fc.width, fc.height) * (double)p.width / fc.width;
    if (scaledCell >= 4) {
        EXPECT_EQ(simPatternReadFrameNumberGrey(p.luma.data(), p.width, p.height, p.lineSize,
                                                fc.width, fc.height),
                  0x5A3C);
    }
}

INSTANTIATE_TEST_SUITE_P(
    BoundingBoxes, ZeltoStreamFit,
    ::testing::Combine(
        ::testing::Values(FitCase{640, 480, 1360, 1024, NDUInt8, NDColorModeMono, 637, 480},
                          FitCase{640, 480, 3000, 2000, NDUInt8, NDColorModeMono, 640, 426},
                          FitCase{640, 480, 640, 480, NDUInt8, NDColorModeMono, 640, 480},
                          FitCase{640, 640, 1000, 1000, NDUInt8, NDColorModeMono, 640, 640},
                          FitCase{640, 480, 800, 600, NDUInt8, NDColorModeRGB1, 640, 480},
                          FitCase{1024, 1024, 100, 100, NDUInt8, NDColorModeMono, 129, 129},
                          FitCase{1024, 1024, 64, 64, NDUInt8, NDColorModeMono, 129, 129},
                          FitCase{1024, 1024, 1, 1, NDUInt8, NDColorModeMono, 129, 129},
                          FitCase{1024, 1024, 127, 128, NDUInt8, NDColorModeMono, 128, 129},
                          FitCase{1024, 1024, 128, 128, NDUInt8, NDColorModeMono, 128, 128},
                          FitCase{100, 100, 1000, 1000, NDUInt8, NDColorModeMono, 129, 129},
                          FitCase{640, 480, 1360, 1024, NDUInt16, NDColorModeMono, 637, 480},
                          FitCase{640, 480, 640, 480, NDUInt16, NDColorModeMono, 640, 480},
                          FitCase{1024, 1024, 100, 100, NDUInt16, NDColorModeMono, 129, 129},
                          FitCase{640, 480, 800, 600, NDUInt16, NDColorModeRGB1, 640, 480},
                          FitCase{1024, 1024, 320, 240, NDUInt8, NDColorModeRGB1, 320, 240},
                          FitCase{1024, 1024, 320, 240, NDUInt16, NDColorModeRGB1, 320, 240}),
        ::testing::Values(zeltoEncoderLibavcodec, zeltoEncoderTurboJpeg)),
    [](const ::testing::TestParamInfo<std::tuple<FitCase, int>> &info) {
        const FitCase &fc = std::get<0>(info.param);
        std::string encoder = zeltoEncoderNames[std::get<1>(info.param)];
        // GoogleTest accepts only letters, digits and underscores in these names, so other
        // characters of the encoder's name are replaced.
        for (char &ch : encoder)
            if (!isalnum((unsigned char)ch))
                ch = '_';
        // Type, colour mode, source size, bounds and encoder all go into the name because names
        // must be unique within the suite. The first row starts with mono8_1360x1024_in_640x480_.
        return std::string(fc.mode == NDColorModeRGB1 ? "rgb" : "mono") +
               (fc.type == NDUInt16 ? "16_" : "8_") + std::to_string(fc.width) + "x" +
               std::to_string(fc.height) + "_in_" + std::to_string(fc.maxw) + "x" +
               std::to_string(fc.maxh) + "_" + encoder;
    });

// Describes an array the plug-in must refuse. Only the first ndims entries of dims count, and the
// rest are 0. colorMode holds the plain number of the NDColorMode_t value, 0 for mono and 2 for
// RGB1.
struct BadArrayCase {
    const char *what;
    NDDataType_t type;
    int ndims;
    size_t dims[3];
    int colorMode;
    int maxw;
    const char *message;
};

class ZeltoStreamBadArray : public ::testing::TestWithParam<BadArrayCase> {};

// Starts from a stream that has already published image 11, so a refusal can be seen in two ways:
// the count stays at 1 and the old image is still served. A good array afterwards shows that the
// refusal left the stream usable.
TEST_P(ZeltoStreamBadArray, is_refused_with_its_trace_error_and_the_next_good_array_is_encoded)
{
    const BadArrayCase &bc = GetParam();
    StreamUnderTest s = alwaysOnStream("BAD", 11);
    ASSERT_EQ(s.stream->publishedCount(), 1u);
    writeIntParam(s.stream, "ZELTO_MAXW", bc.maxw);
    {
        // The capture lasts only for this block, so it covers the bad array and not the good one
        // that follows. The message is searched for within the text, since one refusal may print
        // more than one line and a case may give only the start of its message.
        TraceCapture trace(s.stream);
        s.source->publish(s.source->raw(bc.type, bc.ndims, bc.dims, bc.colorMode));
        EXPECT_NE(trace.text().find(bc.message), std::string::npos)
            << bc.what << ": " << trace.text();
    }
    EXPECT_EQ(s.stream->publishedCount(), 1u) << "nothing published for " << bc.what;
    EXPECT_EQ(frameOf(snapshotJpeg(httpGet(serverPort(), "/" + s.name + ".index")), 320, 240), 11)
        << "the previous image stays";
    // Puts the width bound back, whatever the case had set, so that image 12 is encoded at 320 x
    // 240 and its number can be read.
    writeIntParam(s.stream, "ZELTO_MAXW", 1024);
    s.source->publish(s.source->pattern(NDUInt8, NDColorModeMono, 320, 240, 12));
    EXPECT_EQ(s.stream->publishedCount(), 2u);
    EXPECT_EQ(frameOf(snapshotJpeg(httpGet(serverPort(), "/" + s.name + ".index")), 320, 240), 12);
}

// Printed by the caller in addition to formatArray's own message. The two 32-bit cases check one
// message each: the NDInt32 row the inner one, the NDUInt32 row this one.
const char *formatRefused = "zeltoServer:processCallbacks: Could not format array for correct "
                            "pix_fmt for codec\n";

INSTANTIATE_TEST_SUITE_P(
    WrongArrays, ZeltoStreamBadArray,
    ::testing::Values(
        BadArrayCase{"32-bit",
                     NDInt32,
                     2,
                     {320, 240, 0},
                     0,
                     1024,
                     "zeltoServer:formatArray: only 8 or 16-bit data is supported\n"},
        BadArrayCase{"32-bit, both messages", NDUInt32, 2, {320, 240, 0}, 0, 1024, formatRefused},
        BadArrayCase{"float",
                     NDFloat32,
                     2,
                     {320, 240, 0},
                     0,
                     1024,
                     "zeltoServer:formatArray: only 8 or 16-bit data is supported\n"},
        BadArrayCase{"RGB1 with 4 colours",
                     NDUInt8,
                     3,
                     {4, 320, 240},
                     2,
                     1024,
                     "zeltoServer:formatArray: unsupported array structure\n"},
        BadArrayCase{"three dimensions, mono",
                     NDUInt8,
                     3,
                     {3, 320, 240},
                     0,
                     1024,
                     "zeltoServer:formatArray: unsupported array structure\n"},
        BadArrayCase{"two dimensions, RGB1",
                     NDUInt8,
                     2,
                     {320, 240, 0},
                     2,
                     1024,
                     "zeltoServer:formatArray: unsupported array structure\n"},
        BadArrayCase{"one dimension",
                     NDUInt8,
                     1,
                     {320, 0, 0},
                     0,
                     1024,
                     "zeltoServer:processCallbacks: cannot encode an array of 1 dimensions"},
        BadArrayCase{
            "zero width",
            NDUInt8,
            2,
            {0, 240, 0},
            0,
            1024,
            "zeltoServer:processCallbacks: cannot encode an array of 2 dimensions, 0 x 240"}),
    [](const ::testing::TestParamInfo<BadArrayCase> &info) {
        std::string name;
        // Each character that is not a letter or digit becomes an underscore, so "32-bit, both
        // messages" turns into 32_bit__both_messages. Descriptions have to remain different after
        // this replacement.
        for (const char *p = info.param.what; *p; p++)
            name += isalnum((unsigned char)*p) ? *p : '_';
        return name;
    });

TEST(ZeltoStreamQuality, the_quality_parameter_reaches_the_encoder)
{
    StreamUnderTest s = alwaysOnStream("QUAL", 1, 640, 480);
    std::string fine = snapshotJpeg(httpGet(serverPort(), "/" + s.name + ".index"));
    // The new quality takes effect with the next array, so the same picture is published again.
    // Size and content are equal in both images, which leaves the quality, 85 by default against
    // 5, as the reason for the difference in length.
    writeIntParam(s.stream, "ZELTO_QUALITY", 5);
    s.source->publish(s.source->pattern(NDUInt8, NDColorModeMono, 640, 480, 1));
    std::string coarse = snapshotJpeg(httpGet(serverPort(), "/" + s.name + ".index"));
    EXPECT_LT(coarse.size() * 2, fine.size());
}

TEST(ZeltoDispatch, urls_match_streams_by_exact_name_and_extension)
{
    StreamUnderTest s = alwaysOnStream("CAM", 3);
    // A dot inside the stream's name must not be taken for the start of the extension: for a URL
    // such as a.b.jpg the last dot counts.
    StreamUnderTest dotted = alwaysOnStream("a.b", 4);
    int port = serverPort();
    const std::string n = s.name;
    /* A query never changes what the URL names, even one that holds a dot. */
    for (const char *ext : {".jpg", ".jpeg", ".index", ".jpg?t=123", ".jpg?", ".index?x.mjpg"})
        EXPECT_EQ(frameOf(snapshotJpeg(httpGet(port, "/" + n + ext)), 320, 240), 3) << ext;
    EXPECT_EQ(frameOf(snapshotJpeg(httpGet(port, "/" + dotted.name + ".jpg")), 320, 240), 4);
    // A stream reply has no end, so the test works on the bare socket and reads just up to the
    // first boundary, which must follow the blank line after the headers directly.
    for (const char *ext : {".mjpg", ".mjpeg", ".mjpg?t=1"}) {
        int fd = connectTo(port);
        sendGet(fd, "/" + n + ext);
        std::string head;
        ASSERT_TRUE(readUntil(fd, &head, "--BOUNDARY\r\n")) << ext;
        EXPECT_NE(head.find("Content-Type: multipart/x-mixed-replace;boundary=BOUNDARY\r\n\r\n"
                            "--BOUNDARY\r\n"),
                  std::string::npos);
        close(fd);
    }
    std::string lower = n;
    for (char &ch : lower)
        ch = (char)tolower(ch);
    // Near misses are answered with the content page. Name and extension are compared with case,
    // an extension inside the query does not count, and %3F does not start a query, so .jpg%3Ft=5
    // is not a .jpg request.
    for (std::string path :
         {"/" + lower + ".jpg", "/" + n + ".JPG", "/" + n + ".png", "/" + n + ".JPG?t=5",
          "/" + n + "?t=.jpg", "/" + n + ".jpg%3Ft=5", std::string("/"), std::string("/.jpg"),
          std::string("/nodot"), "/" + std::string(300, 'x') + ".jpg"})
        expectContentPage(httpGet(port, path));
}

TEST(ZeltoDispatch, the_content_page_breaks_the_row_after_every_third_cell)
{
    serverPort();
    // Earlier tests in the same process may have left streams behind, so the loops look at the
    // total instead of creating a fixed number. Four streams need a second row.
    while (createdStreams().size() < 4)
        makeStream("ROW");
    expectContentPage(httpGet(serverPort(), "/"));
    // Fills up to a multiple of three, for example from 4 to 6, to cover the edge case in which
    // the last row is full.
    while (createdStreams().size() % 3 != 0)
        makeStream("ROW");
    expectContentPage(httpGet(serverPort(), "/index.html"));
}

TEST(ZeltoServerConfigure, a_second_configure_is_refused_with_a_clear_message)
{
    int port = serverPort();
    testing::internal::CaptureStdout();
    // Asks for another port on purpose: the message must name the port already in use, and the
    // server must go on answering there.
    zeltoServerConfigure(port + 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(
        out.find("zeltoServer:zeltoServerConfigure: the http server is already running on port " +
                 std::to_string(port)),
        std::string::npos)
        << out;
    expectContentPage(httpGet(port, "/"));
}

TEST(ZeltoStreamThreads, every_thread_setting_gives_decodable_images_of_the_fitted_size)
{
    StreamUnderTest s = makeStream("THREADS");
    ASSERT_NE(s.stream, nullptr);
    EXPECT_EQ(readIntParam(s.stream, "ZELTO_THREADS"), 0) << "automatic by default";
    writeIntParam(s.stream, "ZELTO_ALWAYS_ON", 1);
    int port = serverPort();
    // The first four members are the input, the last two the size after fitting into the default
    // 1024 x 1024. For 1920 x 1080 the height is 1080 * 1024 / 1920 = 576. The 1024 x 1024 rows
    // need no reduction.
    struct Case {
        int threads;
        NDDataType_t type;
        NDColorMode_t mode;
        int width, height, encodedWidth, encodedHeight;
    } cases[] = {
        {0, NDUInt16, NDColorModeMono, 2048, 2048, 1024, 1024},
        {4, NDUInt16, NDColorModeMono, 2048, 2048, 1024, 1024},
        {4, NDUInt8, NDColorModeRGB1, 1920, 1080, 1024, 576},
        {3, NDUInt8, NDColorModeMono, 1024, 1024, 1024, 1024},
        {1, NDUInt8, NDColorModeMono, 1024, 1024, 1024, 1024},
    };
    int frame = 10;
    for (const Case &tc : cases) {
        writeIntParam(s.stream, "ZELTO_THREADS", tc.threads);
        // Each case gets its own number, 11 to 15, so an image left from the case before cannot
        // pass for the new one.
        frame++;
        s.source->publish(s.source->pattern(tc.type, tc.mode, tc.width, tc.height, frame));
        std::string jpeg = snapshotJpeg(httpGet(port, "/" + s.name + ".index"));
        Picture p;
        ASSERT_TRUE(decodeJpeg(jpeg, &p)) << tc.threads << " threads";
        EXPECT_EQ(p.width, tc.encodedWidth);
        EXPECT_EQ(p.height, tc.encodedHeight);
        EXPECT_EQ(simPatternReadFrameNumberGrey(p.luma.data(), p.width, p.height, p.lineSize,
                                                tc.width, tc.height),
                  frame)
            << tc.threads << " threads";
    }
}

TEST(ZeltoStreamThreads, automatic_threads_follow_the_picture_size)
{
    zeltoThreadCounts small = zeltoChooseThreads(0, 640 * 480, 640 * 480);
    EXPECT_EQ(small.scale, 1);
    EXPECT_EQ(small.encode, 1);
    // The automatic count for a large picture is checked as a range, 1 to 4, and not as one exact
    // value.
    zeltoThreadCounts big = zeltoChooseThreads(0, 4096L * 4096, 4096L * 4096);
    EXPECT_GE(big.scale, 1);
    EXPECT_LE(big.scale, 4);
    EXPECT_EQ(big.encode, big.scale);
    // Scaling and encoding are decided separately. The source of 4194304 pixels earns the same
    // scaling threads as the larger picture above, while the 409600 pixels to encode stay with one
    // thread.
    zeltoThreadCounts shrunk = zeltoChooseThreads(0, 2048L * 2048, 640 * 640);
    EXPECT_EQ(shrunk.scale, big.scale) << "a large source is scaled in threads";
    EXPECT_EQ(shrunk.encode, 1) << "a small JPEG keeps its optimal Huffman tables";
    // A setting above 0 is taken as it is for both steps: 6 applies although the picture is small
    // and the automatic choice stays at 4 or below.
    zeltoThreadCounts fixed = zeltoChooseThreads(6, 640 * 480, 640 * 480);
    EXPECT_EQ(fixed.scale, 6);
    EXPECT_EQ(fixed.encode, 6);
}
