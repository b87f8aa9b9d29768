/* What an operator types into each plugin parameter, and the value in force
 * afterwards as the readback shows it: values inside, at and beyond every
 * limit. A refused write leaves the previous value and traces one line; a
 * clamped one traces nothing; read-only parameters refuse every write. */
#include <gtest/gtest.h>

#include <algorithm>

#include "file_support.h"
#include "zeltoReplyChecks.h"

using namespace zeltotest;

namespace {

// Tests integer limits of the stream and file plugins from tables of single writes, then the
// read-only parameters and the encoding that goes on after refused bounds. Rows follow the field
// order of WriteCase, and expectWrites puts each row's starting value in force before the write
// under test, so rows do not depend on each other. Status, readback and traced text together tell
// a clamped write from a refused one.
struct WriteCase {
    const char *param;
    int before; /* the value in force before the write */
    int written;
    bool accepted;
    int readback; /* the value in force afterwards */
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WriteCase. A failing row is then labelled with text such as "ZELTO_QUALITY 85 <- 101" instead of
// a dump of the struct's bytes.
void PrintTo(const WriteCase &c, std::ostream *os)
{
    *os << c.param << " " << c.before << " <- " << c.written;
}

size_t lines(const std::string &text)
{
    return (size_t)std::count(text.begin(), text.end(), '\n');
}

// The port is borrowed and has to outlive the call. A failed ASSERT returns from this function
// alone: it ends the table, while the calling test goes on.
void expectWrites(asynPortDriver *port, const std::vector<WriteCase> &cases)
{
    for (const WriteCase &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c));
        ASSERT_EQ(writeIntParam(port, c.param, c.before), asynSuccess);
        ASSERT_EQ(readIntParam(port, c.param), c.before);
        // Started after the preparing write, so the text holds what the write under test produced,
        // and made anew for each row.
        TraceCapture trace(port);
        asynStatus status = writeIntParam(port, c.param, c.written);
        EXPECT_EQ(status, c.accepted ? asynSuccess : asynError);
        // The status cannot show clamping, since a clamped write also returns asynSuccess: 101 for
        // ZELTO_QUALITY is told apart by its readback of 100.
        EXPECT_EQ(readIntParam(port, c.param), c.readback);
        std::string text = trace.text();
        if (c.accepted) {
            EXPECT_EQ(text, "");
        } else {
            EXPECT_EQ(lines(text), 1u) << text;
            EXPECT_NE(text.find(c.param), std::string::npos) << text;
        }
    }
}

// Taken from the module instead of a literal, so the rows at the limit and one above it follow
// whatever zeltoMostThreads returns.
const int most = zeltoMostThreads();

// Quality and thread count are clamped, 101 giving 100 and -3 giving 0; the other parameters here
// refuse a value outside their range. Accepted rows start from a value other than the expected
// readback, so a write that was silently ignored would fail.
TEST(ZeltoLimits, stream_parameters_take_their_range_and_keep_the_value_in_force)
{
    StreamUnderTest s = makeStream("LIMITS");
    ASSERT_NE(s.stream, nullptr);
    expectWrites(s.stream, {
                               {"ZELTO_QUALITY", 85, 50, true, 50},
                               {"ZELTO_QUALITY", 85, 0, true, 0},
                               {"ZELTO_QUALITY", 85, 100, true, 100},
                               {"ZELTO_QUALITY", 85, -5, true, 0},
                               {"ZELTO_QUALITY", 85, 101, true, 100},
                               {"ZELTO_QUALITY", 85, 100000, true, 100},
                               {"ZELTO_THREADS", 0, 1, true, 1},
                               {"ZELTO_THREADS", 0, most, true, most},
                               {"ZELTO_THREADS", 0, most + 1, true, most},
                               {"ZELTO_THREADS", 0, 100000, true, most},
                               {"ZELTO_THREADS", 2, -3, true, 0},
                               {"ZELTO_MAXW", 1024, 1, true, 1},
                               {"ZELTO_MAXW", 1024, 65535, true, 65535},
                               {"ZELTO_MAXW", 1024, 0, false, 1024},
                               {"ZELTO_MAXW", 1024, -1, false, 1024},
                               {"ZELTO_MAXW", 1024, 65536, false, 1024},
                               {"ZELTO_MAXH", 1024, 1, true, 1},
                               {"ZELTO_MAXH", 1024, 0, false, 1024},
                               {"ZELTO_MAXH", 1024, -1, false, 1024},
                               {"ZELTO_MAXH", 768, 65536, false, 768},
                               {"ZELTO_FALSE_COL", 1, 3, true, 3},
                               {"ZELTO_FALSE_COL", 1, 4, false, 1},
                               {"ZELTO_LEVEL_MODE", 2, -1, false, 2},
                               {"ZELTO_ENCODER", 1, 2, false, 1},
                               {"ZELTO_H264_BITRATE", 2000000, 9999, false, 2000000},
                               {"ZELTO_H264_BITRATE", 2000000, 10000, true, 10000},
                               {"ZELTO_H264_GOP", 25, 0, false, 25},
                               {"ZELTO_H264_GOP", 25, 1001, false, 25},
                           });
    // The thread rows lean on these bounds: from 1 up the limit differs from the starting value 0,
    // and up to 16 it stays far below the 100000 written.
    EXPECT_LE(most, 16);
    EXPECT_GE(most, 1);
}

// Width and height must be even as well as within 2 to 16384: 641 is refused inside the range,
// while 16386 is even and refused for its size. ZELTO_GOP is the one clamped here, 1001 giving
// 1000. The bitrate 1000000001 still fits a 32-bit int, so the range decides it, not overflow.
TEST(ZeltoLimits, file_parameters_take_their_range_and_keep_the_value_in_force)
{
    filetest::Rig rig("LIMITS_FILE");
    expectWrites(rig.plugin.get(), {
                                       {"ZELTO_FPS", 25, 1, true, 1},
                                       {"ZELTO_FPS", 25, 1000, true, 1000},
                                       {"ZELTO_FPS", 25, 0, false, 25},
                                       {"ZELTO_FPS", 25, -1, false, 25},
                                       {"ZELTO_FPS", 25, 1001, false, 25},
                                       {"ZELTO_BITRATE", 4000000, 1000, true, 1000},
                                       {"ZELTO_BITRATE", 4000000, 1000000000, true, 1000000000},
                                       {"ZELTO_BITRATE", 4000000, 999, false, 4000000},
                                       {"ZELTO_BITRATE", 4000000, 1000000001, false, 4000000},
                                       {"ZELTO_BITRATE", 4000000, -1, false, 4000000},
                                       {"ZELTO_WIDTH", 640, 2, true, 2},
                                       {"ZELTO_WIDTH", 640, 16384, true, 16384},
                                       {"ZELTO_WIDTH", 640, 641, false, 640},
                                       {"ZELTO_WIDTH", 640, 0, false, 640},
                                       {"ZELTO_WIDTH", 640, 16386, false, 640},
                                       {"ZELTO_WIDTH", 640, 100000, false, 640},
                                       {"ZELTO_HEIGHT", 480, 2, true, 2},
                                       {"ZELTO_HEIGHT", 480, 16384, true, 16384},
                                       {"ZELTO_HEIGHT", 480, 1, false, 480},
                                       {"ZELTO_HEIGHT", 480, 479, false, 480},
                                       {"ZELTO_HEIGHT", 480, 100000, false, 480},
                                       {"ZELTO_GOP", 0, 250, true, 250},
                                       {"ZELTO_GOP", 0, 1000, true, 1000},
                                       {"ZELTO_GOP", 0, 1001, true, 1000},
                                       {"ZELTO_GOP", 12, -5, true, 0},
                                   });
}

// Each group writes something other than the value just read, because writing the same value back
// could not show that the old one was kept.
TEST(ZeltoLimits, read_only_stream_parameters_refuse_every_write_and_keep_their_value)
{
    StreamUnderTest s = makeStream("READONLY");
    ASSERT_NE(s.stream, nullptr);
    for (const char *name : {"ZELTO_HTTP_PORT", "ZELTO_CLIENTS", "ZELTO_FALSE_COL_RBV",
                             "ZELTO_JPEG_SIZE", "ZELTO_DROPPED_PARTS", "ZELTO_H264_CLIENTS"}) {
        epicsInt32 before = readIntParam(s.stream, name);
        TraceCapture trace(s.stream);
        EXPECT_EQ(writeIntParam(s.stream, name, before + 7), asynError) << name;
        EXPECT_EQ(readIntParam(s.stream, name), before) << name;
        EXPECT_EQ(lines(trace.text()), 1u) << name;
    }
    for (const char *name : {"ZELTO_HOST", "ZELTO_JPG_URL", "ZELTO_MJPG_URL"}) {
        std::string before = readStringParam(s.stream, name);
        ASSERT_FALSE(before.empty()) << name;
        EXPECT_EQ(writeStringParam(s.stream, name, "elsewhere"), asynError) << name;
        EXPECT_EQ(readStringParam(s.stream, name), before) << name;
    }
    for (const char *name : {"ZELTO_LEVEL_MIN_RBV", "ZELTO_LEVEL_MAX_RBV", "ZELTO_ENCODE_RATE",
                             "ZELTO_ENCODE_TIME", "ZELTO_SEND_RATE"}) {
        // The exact comparison relies on the readings standing still between the two reads; this
        // test publishes no image that could move them.
        epicsFloat64 before = readDoubleParam(s.stream, name);
        EXPECT_EQ(writeDoubleParam(s.stream, name, before + 7.5), asynError) << name;
        EXPECT_EQ(readDoubleParam(s.stream, name), before) << name;
    }
}

// The old bound must hold for later images and not just in the readback: each 400 by 300 image has
// to arrive 200 wide. The stream is not made with alwaysOnStream, which would publish an image
// before the bounds are set and spoil the count of five.
TEST(ZeltoLimits, a_refused_bound_leaves_the_stream_encoding_fresh_images_without_a_trace_per_frame)
{
    StreamUnderTest s = makeStream("BOUNDS");
    ASSERT_NE(s.stream, nullptr);
    writeIntParam(s.stream, "ZELTO_ALWAYS_ON", 1);
    writeIntParam(s.stream, "ZELTO_MAXW", 200);
    EXPECT_EQ(writeIntParam(s.stream, "ZELTO_MAXW", 0), asynError);
    EXPECT_EQ(writeIntParam(s.stream, "ZELTO_MAXH", -1), asynError);
    // Begins after the two refusals, which trace lines of their own, so empty text at the end
    // means the five images added none.
    TraceCapture trace(s.stream);
    for (int frame = 1; frame <= 5; frame++) {
        s.source->publish(s.source->pattern(NDUInt8, NDColorModeMono, 400, 300, frame));
        Picture p;
        ASSERT_TRUE(decodeJpeg(snapshotJpeg(httpGet(serverPort(), "/" + s.name + ".index")), &p));
        EXPECT_EQ(p.width, 200) << "the bound in force";
        EXPECT_EQ(
            simPatternReadFrameNumberGrey(p.luma.data(), p.width, p.height, p.lineSize, 400, 300),
            frame);
    }
    EXPECT_EQ(s.stream->publishedCount(), 5u);
    EXPECT_EQ(trace.text(), "");
}

}  // namespace
