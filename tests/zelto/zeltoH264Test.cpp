/* The live H.264 stream: the even picture size, the fragmented MP4 boxes, the
 * real encoder's fragments read back by libavformat, and /NAME.mp4 served by
 * the real HTTP server over loopback to viewers that join late, stall or
 * leave, decoded by libavcodec and read by ffprobe. */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <simPattern.h>

#include "mp4Decode.h"
#include "zeltoFragmentedMp4.h"
#include "zeltoH264.h"
#include "zeltoPlayerPage.h"
#include "zeltoTestSupport.h"

extern "C" {
#include <libavutil/imgutils.h>
}

using namespace zeltotest;

namespace {

/* The frame number that the pattern's corner block shows in a decoded picture. */
int frameNumberOf(const Mp4Frame &f, int sourceWidth, int sourceHeight)
{
    // The luma rows are packed, so the width serves as the line size too. The source's size is
    // passed as well because the block was drawn at that scale, and the decoded picture may be
    // smaller.
    return simPatternReadFrameNumberGrey(f.luma.data(), f.width, f.height, f.width, sourceWidth,
                                         sourceHeight);
}

/* The complete top-level boxes of an MP4 byte string, by type. */
int countBoxes(const std::string &bytes, const char *type)
{
    int n = 0;
    size_t at = 0;
    // The position only moves past boxes known to be complete, so it never exceeds the length and
    // the unsigned subtraction cannot wrap.
    while (bytes.size() - at >= 8) {
        // A box starts with its size, most significant byte first, followed by four type
        // characters. The size includes these 8 bytes.
        uint32_t size = (uint8_t)bytes[at] << 24 | (uint8_t)bytes[at + 1] << 16 |
                        (uint8_t)bytes[at + 2] << 8 | (uint8_t)bytes[at + 3];
        // A size below 8 could not even hold the header, and 0 would keep the loop in place for
        // ever. A box that has not fully arrived ends the count.
        if (size < 8 || bytes.size() - at < size)
            break;
        if (bytes.compare(at + 4, 4, type) == 0)
            n++;
        at += size;
    }
    return n;
}

/* An .mp4 viewer over loopback: the reply header read and kept apart. */
struct Mp4Viewer {
    int fd = -1;
    std::string header, body;

    bool open(const std::string &name, int receiveBuffer = 0)
    {
        fd = connectLoopback(serverPort(), 30, receiveBuffer);
        if (fd < 0)
            return false;
        sendGet(fd, "/" + name + ".mp4");
        std::string raw;
        if (!readUntil(fd, &raw, "\r\n\r\n"))
            return false;
        // The read may have gone past the blank line. Those extra bytes are the start of the MP4
        // and go into the body, without which the boxes could not be found.
        size_t end = raw.find("\r\n\r\n") + 4;
        header = raw.substr(0, end);
        body = raw.substr(end);
        return true;
    }
    /* Reads until the body holds at least n movie fragments. */
    bool readFragments(int n)
    {
        // An mdat box closes a fragment and is counted only when complete, so the body never ends
        // inside the n-th fragment when this succeeds. Bytes of later fragments may already be
        // there.
        while (countBoxes(body, "mdat") < n) {
            char chunk[65536];
            ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
            // Covers both a connection that was closed and a receive that failed.
            if (got <= 0)
                return false;
            body.append(chunk, (size_t)got);
        }
        return true;
    }
    /* Reads until nothing more comes for quietMs (the stream has sent all it
     * has); false when it still sends after limitMs. */
    bool readUntilQuiet(int quietMs, int limitMs)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (std::chrono::steady_clock::now() < end) {
            struct pollfd watched = {fd, POLLIN, 0};
            // The wait starts afresh after each piece of data, so quietMs measures the silence
            // since the last bytes and not the time since the call.
            if (poll(&watched, 1, quietMs) == 0)
                return true;
            char chunk[65536];
            ssize_t got = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
            // A connection closed by the server is a failure here, since a live stream should fall
            // silent but stay open. An error such as no data yet just leads to another round until
            // the limit.
            if (got == 0)
                return false;
            if (got > 0)
                body.append(chunk, (size_t)got);
        }
        return false;
    }
    // May be called more than once: the descriptor is reset to -1, so the destructor does not
    // close it a second time. The leading :: picks the system call over this method.
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    ~Mp4Viewer() { close(); }
};

/* Frames of the pattern, 20 ms apart as a detector would send them (the
 * encoder's rate control follows the pictures' times). */
void publishFrames(StreamUnderTest &s, int first, int last, int width = 320, int height = 240)
{
    for (int frame = first; frame <= last; frame++) {
        s.source->publish(s.source->pattern(NDUInt8, NDColorModeMono, width, height, frame));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

/* The pattern with noise below its frame-number block: pictures that cost
 * the encoder many bytes. */
NDArray *noisyFrame(StreamUnderTest &s, int width, int height, int frame)
{
    NDArray *pArray = s.source->pattern(NDUInt8, NDColorModeMono, width, height, frame);
    uint8_t *data = static_cast<uint8_t *>(pArray->pData);
    // The seed depends on the frame number alone, so a frame has the same noise on every run,
    // while two frames differ and the encoder gains little by predicting one from the other.
    uint32_t seed = 2654435761u * (uint32_t)frame;
    // Starts after the first 2 * cell size rows, which hold the number block. With a cell of 8
    // pixels, for example, 16 rows would stay untouched.
    for (size_t i = (size_t)width * 2 * simPatternCellSize(width, height);
         i < (size_t)width * height; i++) {
        // A linear congruential generator whose unsigned arithmetic wraps at 32 bits, as intended.
        // The sample is taken from the top byte because the low bits of such a generator repeat
        // after short periods.
        seed = seed * 1664525u + 1013904223u;
        data[i] = (uint8_t)(seed >> 24);
    }
    return pArray;
}

// The server counts a viewer some time after its request was sent, so the count has to be waited
// for. Pictures published before that could miss the viewer.
bool viewersAre(StreamUnderTest &s, int n)
{
    return eventually(10, [&] { return readIntParam(s.stream, "ZELTO_H264_CLIENTS") == n; });
}

// Returns what the command writes to its standard output; error output is included only if the
// command redirects it. The result is empty if the command could not be started. A line longer
// than the buffer is joined again from its pieces.
std::string runCommand(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char line[512];
    while (fgets(line, sizeof line, p))
        out += line;
    pclose(p);
    return out;
}

}  // namespace

TEST(ZeltoH264Size, the_fitted_size_enlarged_to_the_minimum_area_with_even_sides)
{
    // A picture that is large enough only loses its odd column or row: 637 becomes 636. One that
    // is too small grows: 100 x 100 becomes 128 x 128. The 1000 x 1 line ends at 4048 x 6, as 4048
    // x 4 would have just 16192 pixels, fewer than the 16384 of 128 x 128.
    struct Case {
        int width, height, wantWidth, wantHeight;
    } const cases[] = {
        {640, 480, 640, 480}, {637, 480, 636, 480}, {640, 427, 640, 426}, {100, 100, 128, 128},
        {127, 128, 128, 128}, {1, 1, 128, 128},     {1000, 1, 4048, 6},   {1024, 1024, 1024, 1024},
    };
    for (const Case &c : cases) {
        int w = c.width, h = c.height;
        zeltoH264Size(&w, &h);
        EXPECT_EQ(w, c.wantWidth) << c.width << "x" << c.height;
        EXPECT_EQ(h, c.wantHeight) << c.width << "x" << c.height;
        EXPECT_GE((long)w * h, ZELTO_MIN_AREA);
    }
}

TEST(ZeltoFragmentedMp4, annex_b_units_become_length_prefixed_samples_without_parameter_sets)
{
    // Four units, with start codes of both permitted lengths, 3 and 4 bytes. The sizes checked
    // below show that the extra zero of a long start code is not counted into the unit before it.
    const uint8_t stream[] = {0,    0,    0, 1,    0x67, 0x4D, 0x40, 0x1F, 0xAA,
                              0,    0,    1, 0x68, 0xBB, 0,    0,    0,    1,
                              0x09, 0xF0, 0, 0,    1,    0x65, 0xCC, 0x00, 0xDD};
    std::vector<zeltoNalUnit> units = zeltoSplitAnnexB(stream, sizeof stream);
    ASSERT_EQ(units.size(), 4u);
    EXPECT_EQ(units[0].size, 5u);
    EXPECT_EQ(units[3].size, 4u) << "a zero inside a unit stays";

    zeltoBytes sps, pps;
    ASSERT_TRUE(zeltoFindParameterSets(stream, sizeof stream, &sps, &pps));
    EXPECT_EQ(sps, (zeltoBytes{0x67, 0x4D, 0x40, 0x1F, 0xAA}));
    EXPECT_EQ(pps, (zeltoBytes{0x68, 0xBB}));
    // The string takes the three bytes after the first one of the sequence parameter set, 4D 40
    // 1F, in hexadecimal.
    EXPECT_EQ(zeltoAvcCodecString(sps), "avc1.4D401F");
    // Of the four units only the last remains, with its length of 4 in front as a four-byte
    // number, most significant byte first. Both parameter sets and the two-byte unit between them
    // are left out.
    EXPECT_EQ(zeltoLengthPrefixedSample(stream, sizeof stream),
              (zeltoBytes{0, 0, 0, 4, 0x65, 0xCC, 0x00, 0xDD}));
    // Eleven bytes in, the sequence parameter set is past and the start code of the picture
    // parameter set has been cut through, so neither can be found.
    EXPECT_FALSE(zeltoFindParameterSets(stream + 11, sizeof stream - 11, &sps, &pps));
}

TEST(ZeltoH264Encoder, fragments_decode_as_h264_with_key_frames_every_interval_and_when_asked)
{
    zeltoH264Encoder encoder(nullptr, "zeltoH264Test");
    ASSERT_TRUE(zeltoH264Encoder::available());
    const int width = 320, height = 240, pictures = 60, asked = 37;
    // The interval of 25 given here yields the key frame expected at picture 25, and the main
    // profile is checked in the codec string straight afterwards.
    ASSERT_TRUE(encoder.prepare({width, height, 2000000, 25, 1}));
    EXPECT_EQ(encoder.codecString().substr(0, 7), "avc1.4D") << "main profile";

    AVFrame *picture = av_frame_alloc();
    picture->width = width;
    picture->height = height;
    picture->format = ZELTO_H264_PIXEL_FORMAT;
    ASSERT_GE(av_frame_get_buffer(picture, 32), 0);
    std::string bytes;
    std::vector<bool> keys;
    for (int i = 0; i < pictures; i++) {
        // A diagonal ramp that moves on by 3 levels per picture, so consecutive pictures differ.
        // Rows are addressed by linesize, which the alignment of 32 can make larger than the
        // width.
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                picture->data[0][y * picture->linesize[0] + x] = (uint8_t)(x + y + 3 * i);
        // Neutral chroma makes the picture grey. A 4:2:0 plane has half the rows, here 120, and
        // its padding is filled along with it.
        memset(picture->data[1], 128, (size_t)picture->linesize[1] * height / 2);
        memset(picture->data[2], 128, (size_t)picture->linesize[2] * height / 2);
        // The arrival times start at 100 seconds and advance by 0.04. The decoded times are
        // compared with i * 0.04, so the stream has to begin at zero whatever the clock showed.
        zeltoFragmentRef f = encoder.encode(picture, 100.0 + i * 0.04, i == asked);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->number, (unsigned long)i + 1);
        // The initialisation segment goes in front once. Together with the fragments in order, it
        // makes a file that libavformat can read.
        if (i == 0)
            bytes.assign(f->init->begin(), f->init->end());
        bytes.append(f->bytes.begin(), f->bytes.end());
        keys.push_back(f->keyFrame);
    }
    av_frame_free(&picture);

    Mp4Video video;
    ASSERT_TRUE(decodeMp4(bytes, &video, false));
    EXPECT_EQ(video.codec, "h264");
    EXPECT_EQ(video.width, width);
    EXPECT_EQ(video.height, height);
    EXPECT_EQ(video.profile, FF_PROFILE_H264_MAIN);
    EXPECT_EQ(video.samples, pictures);
    ASSERT_EQ(video.frames.size(), (size_t)pictures) << "no picture held back";
    for (int i = 0; i < pictures; i++) {
        // Picture 50 is not a key frame: the one asked for at 37 restarts the interval, so the
        // next would be due at 37 + 25 = 62, after the last picture.
        bool wanted = i == 0 || i == 25 || i == asked;
        EXPECT_EQ(keys[i], wanted) << "picture " << i;
        EXPECT_EQ(video.frames[i].keyFrame, wanted) << "picture " << i;
        EXPECT_NEAR(video.frames[i].seconds, i * 0.04, 1e-4) << "times follow arrival";
    }
}

TEST(ZeltoMp4Stream, a_viewer_gets_h264_at_the_fitted_even_size_with_every_picture_from_a_key_frame)
{
    StreamUnderTest s = makeStream("MP4");
    writeIntParam(s.stream, "ZELTO_MAXW", 640);
    writeIntParam(s.stream, "ZELTO_MAXH", 480);
    Mp4Viewer viewer;
    ASSERT_TRUE(viewer.open(s.name));
    EXPECT_NE(viewer.header.find("\r\nContent-Type: video/mp4\r\n"), std::string::npos)
        << viewer.header;
    // A live stream has no known length, so the header must not announce one.
    EXPECT_EQ(viewer.header.find("Content-Length"), std::string::npos);
    ASSERT_TRUE(viewersAre(s, 1)) << "counted before any array";

    const int frames = 40;
    // 1360 x 1024 is limited by its height: 480 / 1024 * 1360 = 637.5, so the fitted width is 637
    // and the even one 636.
    publishFrames(s, 1, frames, 1360, 1024);
    ASSERT_TRUE(viewer.readFragments(frames));
    EXPECT_EQ(countBoxes(viewer.body, "moov"), 1);
    EXPECT_EQ(s.stream->publishedCount(), 0u) << "the JPEG path stays idle";

    Mp4Video video;
    ASSERT_TRUE(decodeMp4(viewer.body, &video));
    EXPECT_EQ(video.codec, "h264");
    EXPECT_EQ(video.width, 636) << "637 x 480 made even";
    EXPECT_EQ(video.height, 480);
    ASSERT_EQ(video.frames.size(), (size_t)frames);
    EXPECT_TRUE(video.frames[0].keyFrame);
    for (int i = 0; i < frames; i++)
        EXPECT_EQ(frameNumberOf(video.frames[i], 1360, 1024), i + 1) << "picture " << i;

    /* ffprobe, a client of its own, reads the same bytes from a file. */
    std::string path = std::string(ZELTO_BINARY_DIR) + "/" + s.name + ".mp4";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before ffprobe opens it.
    std::ofstream(path, std::ios::binary) << viewer.body;
    std::string probe = runCommand(
        "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
        "stream=codec_name,width,height,nb_read_frames -of "
        "default=noprint_wrappers=1 '" +
        path + "'");
    EXPECT_EQ(probe, "codec_name=h264\nwidth=636\nheight=480\nnb_read_frames=40\n");
    unlink(path.c_str());
}

TEST(ZeltoMp4Stream, a_viewer_joining_mid_stream_decodes_from_its_first_fragment_on)
{
    StreamUnderTest s = makeStream("MP4JOIN");
    Mp4Viewer first, late;
    ASSERT_TRUE(first.open(s.name));
    ASSERT_TRUE(viewersAre(s, 1));
    publishFrames(s, 1, 30);
    ASSERT_TRUE(late.open(s.name));
    ASSERT_TRUE(viewersAre(s, 2));
    // The late viewer has been counted by now, so picture 31 is the first one it can receive, and
    // it has to be a key frame.
    publishFrames(s, 31, 60);
    ASSERT_TRUE(first.readFragments(60));
    ASSERT_TRUE(late.readFragments(30));

    Mp4Video video;
    ASSERT_TRUE(decodeMp4(late.body, &video));
    EXPECT_EQ(video.samples, 30);
    ASSERT_EQ(video.frames.size(), 30u) << "every fragment decodes";
    EXPECT_TRUE(video.frames[0].keyFrame) << "asked for at the join";
    for (int i = 0; i < 30; i++)
        EXPECT_EQ(frameNumberOf(video.frames[i], 320, 240), 31 + i);
    /* The first viewer's stream carries the late one's key frame too. */
    ASSERT_TRUE(decodeMp4(first.body, &video, false));
    ASSERT_EQ(video.frames.size(), 60u);
    // Index 30 is picture 31. At the default interval of 25 a key frame would be due at index 25
    // and then 50, so this one exists only because a viewer joined.
    EXPECT_TRUE(video.frames[30].keyFrame);
}

TEST(ZeltoMp4Stream, a_stalled_viewer_skips_to_a_key_frame_and_recovers_while_memory_stays_bounded)
{
    StreamUnderTest s = makeStream("MP4STALL");
    const int gop = 10;
    writeIntParam(s.stream, "ZELTO_H264_GOP", gop);
    /* Large fragments fill the stalled viewer's socket quickly. */
    writeIntParam(s.stream, "ZELTO_H264_BITRATE", 40000000);
    Mp4Viewer stalled, healthy;
    // The small receive buffer, together with a viewer that does not read, makes the server's
    // sends back up early.
    ASSERT_TRUE(stalled.open(s.name, 4096));
    ASSERT_TRUE(healthy.open(s.name));
    ASSERT_TRUE(viewersAre(s, 2));

    std::string healthyBytes;
    std::atomic<bool> done{false};
    // The healthy viewer needs a thread of its own, because the main thread is busy publishing.
    // Only this thread touches healthyBytes until it has been joined.
    std::thread reader([&] {
        char chunk[65536];
        while (!done) {
            ssize_t got = recv(healthy.fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got > 0)
                healthyBytes.append(chunk, (size_t)got);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    const int stallFrames = 120, total = 160;
    size_t mostFragments = 0, mostBytes = 0, fragmentBytes = 0;
    for (int frame = 1; frame <= total; frame++) {
        s.source->publish(noisyFrame(s, 640, 480, frame));
        // Sampled after every picture, so the checks below see the peak of what the stream kept
        // and not just its final state.
        mostFragments = std::max(mostFragments, s.stream->mp4Viewers().keptFragments());
        mostBytes = std::max(mostBytes, s.stream->mp4Viewers().keptBytes());
        // A typical fragment size, taken while the viewer is still stalled: the bytes kept now
        // divided by the highest number of fragments seen so far.
        if (frame == stallFrames)
            fragmentBytes = s.stream->mp4Viewers().keptBytes() / mostFragments;
        /* The stalled viewer reads again after stallFrames pictures. */
        if (frame >= stallFrames) {
            char chunk[65536];
            ssize_t got;
            // Takes whatever has arrived without waiting, so that the pictures go on at their pace
            // while the stalled viewer catches up.
            while ((got = recv(stalled.fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
                stalled.body.append(chunk, (size_t)got);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    /* It goes on reading until the stream has nothing more to send it. */
    ASSERT_TRUE(stalled.readUntilQuiet(500, 30000));
    done = true;
    // After the join the main thread can read healthyBytes without a lock.
    reader.join();

    EXPECT_LE(mostFragments, (size_t)(2 * gop)) << "two intervals kept, whoever stalls";
    // With an interval of 10 this allows 20 fragments of four times the typical size, which leaves
    // room for key frames that are much larger than the rest.
    EXPECT_LE(mostBytes, 4 * (size_t)(2 * gop) * fragmentBytes);
    EXPECT_GT(s.stream->mp4Viewers().skipped(), 0u);

    Mp4Video video;
    ASSERT_TRUE(decodeMp4(stalled.body, &video));
    // Samples are what the boxes announce and frames what the decoder returned. If a fragment had
    // been skipped in the middle of an interval, the pictures after it would lack their reference.
    EXPECT_EQ((int)video.frames.size(), video.samples) << "every fragment it got decodes";
    ASSERT_GE(video.frames.size(), 2u);
    int previous = 0, jumps = 0;
    for (const Mp4Frame &f : video.frames) {
        int number = frameNumberOf(f, 640, 480);
        EXPECT_GT(number, previous);
        // A gap in the numbers marks a skip. Going from 12 to 41, for example, is a jump and
        // picture 41 must then be a key frame, while 12 to 13 is the normal step.
        if (number > previous + 1) {
            jumps++;
            EXPECT_TRUE(f.keyFrame) << "it skips to a key frame, at " << number;
        }
        previous = number;
    }
    EXPECT_GE(jumps, 1);
    EXPECT_EQ(previous, total) << "and is live again";

    ASSERT_TRUE(decodeMp4(healthyBytes, &video, false));
    EXPECT_EQ((int)video.frames.size(), total) << "the healthy viewer misses nothing";
}

TEST(ZeltoMp4Stream,
     the_encoder_runs_only_while_a_viewer_is_connected_independently_of_the_jpeg_path)
{
    StreamUnderTest s = makeStream("MP4IDLE");
    // Pictures arrive with neither a viewer nor the always-on setting, so no fragment may be kept
    // afterwards.
    publishFrames(s, 1, 5);
    EXPECT_EQ(readIntParam(s.stream, "ZELTO_H264_CLIENTS"), 0);
    EXPECT_EQ(s.stream->mp4Viewers().keptFragments(), 0u);

    /* Both paths at once: an always-on JPEG and a viewer. */
    writeIntParam(s.stream, "ZELTO_ALWAYS_ON", 1);
    {
        // The viewer lives only in this block; its destructor closes the connection at the closing
        // brace, which is how the viewer leaves.
        Mp4Viewer viewer;
        ASSERT_TRUE(viewer.open(s.name));
        ASSERT_TRUE(viewersAre(s, 1));
        unsigned long jpegsBefore = s.stream->publishedCount();
        publishFrames(s, 6, 15);
        ASSERT_TRUE(viewer.readFragments(10));
        // Ten arrays give ten JPEGs as well as the ten fragments just read, so neither path takes
        // pictures from the other.
        EXPECT_EQ(s.stream->publishedCount() - jpegsBefore, 10u);
    }
    /* The viewer's connection notices the close while it waits, with no array. */
    ASSERT_TRUE(viewersAre(s, 0));
    unsigned long jpegsBefore = s.stream->publishedCount();
    publishFrames(s, 16, 25);
    EXPECT_EQ(s.stream->mp4Viewers().keptFragments(), 0u) << "no H.264 encoding without a viewer";
    EXPECT_EQ(s.stream->publishedCount() - jpegsBefore, 10u) << "the JPEG path goes on";
}

TEST(ZeltoMp4Stream, bit_rate_and_key_frame_interval_take_what_the_encoder_takes)
{
    StreamUnderTest s = makeStream("MP4PARAMS");
    EXPECT_EQ(readIntParam(s.stream, "ZELTO_H264_BITRATE"), 2000000);
    EXPECT_EQ(readIntParam(s.stream, "ZELTO_H264_GOP"), 25);
    // The values lie directly on both sides of each limit: 10000 to 200000000 for the bit rate and
    // 1 to 1000 for the interval.
    struct Case {
        const char *name;
        int value;
        bool taken;
    } const cases[] = {
        {"ZELTO_H264_BITRATE", 9999, false},
        {"ZELTO_H264_BITRATE", 10000, true},
        {"ZELTO_H264_BITRATE", 200000000, true},
        {"ZELTO_H264_BITRATE", 200000001, false},
        {"ZELTO_H264_GOP", 0, false},
        {"ZELTO_H264_GOP", 1, true},
        {"ZELTO_H264_GOP", 1000, true},
        {"ZELTO_H264_GOP", 1001, false},
    };
    for (const Case &c : cases) {
        int before = readIntParam(s.stream, c.name);
        asynStatus status = writeIntParam(s.stream, c.name, c.value);
        EXPECT_EQ(status == asynSuccess, c.taken) << c.name << " " << c.value;
        // A refused value leaves the one before it in force. After 1000 was taken, for instance,
        // 1001 is refused and 1000 is read back.
        EXPECT_EQ(readIntParam(s.stream, c.name), c.taken ? c.value : before);
    }

    /* A new interval reopens the encoder: the viewer gets a new
     * initialisation segment and key frames at the new spacing. */
    writeIntParam(s.stream, "ZELTO_H264_GOP", 25);
    Mp4Viewer viewer;
    ASSERT_TRUE(viewer.open(s.name));
    ASSERT_TRUE(viewersAre(s, 1));
    publishFrames(s, 1, 10);
    writeIntParam(s.stream, "ZELTO_H264_GOP", 4);
    publishFrames(s, 11, 22);
    ASSERT_TRUE(viewer.readFragments(22));
    EXPECT_EQ(countBoxes(viewer.body, "moov"), 2);
    // The search starts at 8 to pass over the ftyp of the first segment, whose type stands at
    // offset 4. The 4 subtracted lead back from the type to the size field where the box begins.
    size_t second = viewer.body.find("ftyp", 8) - 4;
    Mp4Video video;
    ASSERT_TRUE(decodeMp4(viewer.body.substr(second), &video, false));
    // Pictures 11 to 22, published after the change, are the 12 of the second segment. It has to
    // decode on its own, with key frames at 0, 4 and 8.
    ASSERT_EQ(video.frames.size(), 12u);
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(video.frames[i].keyFrame, i % 4 == 0) << i;
}

TEST(ZeltoPlayerPage, the_html_url_serves_a_self_contained_page_with_the_name_escaped)
{
    StreamUnderTest s = makeStream("PAGE");
    Reply reply = splitReply(httpGet(serverPort(), "/" + s.name + ".html"));
    ASSERT_FALSE(reply.headerLines.empty());
    EXPECT_EQ(reply.headerLines[0], "HTTP/1.0 200 OK");
    EXPECT_EQ(headerValue(reply, "Content-Type"), "text/html; charset=utf-8");
    // The same page is made directly, so the reply can be compared byte for byte and its announced
    // length checked.
    std::string page = zeltoPlayerPage(s.name.c_str());
    EXPECT_EQ(atoi(headerValue(reply, "Content-Length").c_str()), (int)page.size());
    EXPECT_EQ(reply.body.substr(0, page.size()), page);
    EXPECT_NE(page.find("<title>" + s.name + " H.264 Stream</title>"), std::string::npos);
    /* Everything it runs is in the page; the stream's URL comes from its own. */
    EXPECT_EQ(page.find("<script src"), std::string::npos);
    EXPECT_EQ(page.find("http://"), std::string::npos);
    EXPECT_EQ(page.find("https://"), std::string::npos);

    std::string hostile = zeltoPlayerPage("<b>\"&'");
    // A name with all five characters that have a meaning in HTML. They must appear as entities in
    // the heading, and the bare tag must not occur anywhere in the page.
    EXPECT_NE(hostile.find("<h1 id=\"name\">&lt;b&gt;&quot;&amp;&#39;</h1>"), std::string::npos);
    EXPECT_EQ(hostile.find("<b>"), std::string::npos);

    /* HTML Tidy finds no error in it (its warnings name attributes of
     * today's HTML that its tables lack, such as playsinline). */
    std::string path = std::string(ZELTO_BINARY_DIR) + "/" + s.name + ".html";
    std::ofstream(path) << hostile;
    // Error output is merged in, as tidy reports there and the shell does too when the command is
    // missing. The exit status is appended as text, since runCommand returns only output; tidy
    // ends with 2 on errors and 1 on mere warnings.
    std::string report = runCommand("tidy -q -e '" + path + "' 2>&1; echo status $?");
    // Removed before the possible skip, which leaves the test at once and would otherwise leave
    // the file behind.
    unlink(path.c_str());
    if (report.find("not found") != std::string::npos)
        GTEST_SKIP() << "tidy is not installed";
    EXPECT_EQ(report.find("Error:"), std::string::npos) << report;
    EXPECT_EQ(report.find("status 2"), std::string::npos) << report;
}
