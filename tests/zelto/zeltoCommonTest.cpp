/* Frame conversion: the structures and types formatArray accepts, the zero-copy
 * case and where it must give way to the scaler. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <asynPortDriver.h>

#include "zeltoCommon.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

namespace {

/* A port whose trace output the test reads. */
struct TracedPort {
    asynPortDriver port{"COMMONTEST", 1, 0, 0, 0, 1, 0, 0};
    FILE *fp = tmpfile();
    TracedPort() { pasynTrace->setTraceFile(port.pasynUserSelf, fp); }
    ~TracedPort() { fclose(fp); }
    // Reads the whole trace from its start on each call and leaves the position at the end of the
    // file, so that later trace lines are appended. The flush and the rewind are needed because
    // the same stream is first written and then read.
    std::string text()
    {
        fflush(fp);
        rewind(fp);
        std::string all;
        char chunk[1024];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, fp)) > 0)
            all.append(chunk, n);
        return all;
    }
};

// One port serves the whole test program: it is created at the first call and lives until the
// program ends, because an asyn port name can be registered only once. Its trace therefore grows
// from test to test.
TracedPort &traced()
{
    static TracedPort t;
    return t;
}

// All that one formatArray call works on, released again at the end of the test. The encoder
// context only carries a size and a pixel format and is not opened. The pool is declared first, so
// it is destroyed last, after the array has gone back to it.
struct Fixture {
    NDArrayPool pool{0, 0};
    NDArray *array = nullptr;
    AVCodecContext *c = avcodec_alloc_context3(nullptr);
    AVFrame *in = av_frame_alloc();
    AVFrame *out = av_frame_alloc();
    SwsContext *sws = nullptr;
    std::vector<uint8_t> buffer;

    // The dimensions are in NDArray order, the fastest one first: {640, 480} is a mono picture 640
    // wide, {3, 320, 240} an RGB1 picture 320 wide. With withColorMode false the array has no
    // ColorMode attribute at all and colorMode is ignored.
    Fixture(NDDataType_t type, std::vector<size_t> dims, int colorMode, bool withColorMode,
            int width, int height, AVPixelFormat format)
    {
        zeltoInitialise();
        array = pool.alloc((int)dims.size(), dims.data(), type, 0, nullptr);
        // Fills bytes, not samples: an 8-bit sample becomes 100, a 16-bit one 100 * 256 + 100 =
        // 25700.
        memset(array->pData, 100, array->dataSize);
        if (withColorMode)
            array->pAttributeList->add("ColorMode", "", NDAttrInt32, &colorMode);
        c->width = width;
        c->height = height;
        c->pix_fmt = format;
        // Alignment 1 packs the rows and planes without gaps, so 640 x 480 in 4:2:0 takes 640 *
        // 480 * 3 / 2 = 460800 bytes. The tests rely on this to find a plane inside the buffer.
        buffer.resize(av_image_get_buffer_size(format, width, height, 1));
        // The output frame starts out pointing into the buffer. A test can then tell by data[0]
        // where the picture ended up: in the buffer after scaling, or in the array's own memory
        // when nothing was copied.
        av_image_fill_arrays(out->data, out->linesize, buffer.data(), format, width, height, 1);
    }
    ~Fixture()
    {
        // The context is still null if no run needed the scaler, which sws_freeContext accepts.
        // Freeing the frames leaves the pixels alone, since their data pointers were set by hand
        // and hold no reference to a buffer.
        sws_freeContext(sws);
        av_frame_free(&in);
        av_frame_free(&out);
        avcodec_free_context(&c);
        array->release();
    }
    // Can be called repeatedly on one fixture: the scaler context is passed by address, so what
    // one run creates is there for the next, as the tests of its reuse need.
    int run(int threads = 1)
    {
        return formatArray(array, traced().port.pasynUserSelf, "commonTest", in, &sws, c, out,
                           threads);
    }
    bool zeroCopied() const { return out->data[0] == array->pData; }
};

}  // namespace

TEST(ZeltoFormatArray, wraps_an_8_bit_mono_array_of_the_encoders_size_without_copying)
{
    Fixture f(NDUInt8, {640, 480}, 0, true, 640, 480, AV_PIX_FMT_YUVJ420P);
    ASSERT_EQ(f.run(), 0);
    EXPECT_TRUE(f.zeroCopied());
    EXPECT_EQ(f.out->linesize[0], 640);
    /* A chroma row of 4:2:0 holds 320 samples; libavcodec's picture copy needs
     * the rows at least that far apart, so the width/4 step becomes one row. */
    EXPECT_EQ(f.out->linesize[1], 320);
    EXPECT_EQ(f.out->linesize[2], 320);
    // Both chroma planes can share one block of memory because a mono picture has the same neutral
    // value, 128, in both.
    EXPECT_EQ(f.out->data[1], f.out->data[2]);
    EXPECT_EQ(f.out->data[1][0], 128);
    EXPECT_EQ(f.sws, nullptr) << "the scaler is not used";
    // The input frame describes the array to the scaler. It stays empty here because the output
    // frame refers to the array directly.
    EXPECT_EQ(f.in->data[0], nullptr);
}

// An array and an encoder picture that cannot share memory, because the size, the sample depth,
// the colour layout or the encoder's pixel format differs.
struct ScaleCase {
    const char *what;
    NDDataType_t type;
    std::vector<size_t> dims;
    int colorMode;
    int width, height;
    AVPixelFormat format;
    // Bytes from one input row to the next: samples in a row times bytes in a sample. A 16-bit
    // RGB1 row of 320 pixels has 3 * 320 * 2 = 1920.
    int inLineSize;
};

TEST(ZeltoFormatArray, scales_every_other_supported_array_with_the_right_input_layout)
{
    const ScaleCase cases[] = {
        {"8-bit mono, smaller encoder", NDUInt8, {640, 480}, 0, 320, 240, AV_PIX_FMT_YUVJ420P, 640},
        {"16-bit mono at the encoder's size", NDInt16, {640, 480}, 0, 640, 480, AV_PIX_FMT_YUVJ420P, 1280},
        {"8-bit RGB1", NDUInt8, {3, 320, 240}, 2, 320, 240, AV_PIX_FMT_YUVJ420P, 960},
        {"16-bit RGB1", NDUInt16, {3, 320, 240}, 2, 320, 240, AV_PIX_FMT_YUVJ420P, 1920},
        {"8-bit mono, grey encoder", NDUInt8, {640, 480}, 0, 640, 480, AV_PIX_FMT_GRAY8, 640},
        {"8-bit mono, RGB encoder", NDInt8, {640, 480}, 0, 640, 480, AV_PIX_FMT_RGB24, 640},
    };
    for (const ScaleCase &sc : cases) {
        Fixture f(sc.type, sc.dims, sc.colorMode, true, sc.width, sc.height, sc.format);
        ASSERT_EQ(f.run(), 0) << sc.what;
        EXPECT_FALSE(f.zeroCopied()) << sc.what;
        // Together with the next check this fixes the direction of the conversion: the input frame
        // reads the array's memory in place and the result lands in the buffer the caller
        // supplied.
        EXPECT_EQ(f.out->data[0], f.buffer.data()) << sc.what;
        EXPECT_EQ(f.in->data[0], f.array->pData) << sc.what;
        EXPECT_EQ(f.in->linesize[0], sc.inLineSize) << sc.what;
        EXPECT_NE(f.sws, nullptr) << sc.what;
    }
}

// An array that formatArray must turn down, with the trace line it has to write. The encoder is
// always 64 x 64 here, so the type or the structure is what decides.
struct RefusedCase {
    const char *what;
    NDDataType_t type;
    std::vector<size_t> dims;
    int colorMode;
    bool withColorMode;
    const char *message;
};

TEST(ZeltoFormatArray, refuses_unsupported_types_and_structures_with_their_messages)
{
    const RefusedCase cases[] = {
        {"float",
         NDFloat32,
         {64, 64},
         0,
         true,
         "commonTest:formatArray: only 8 or 16-bit data is supported\n"},
        {"32-bit",
         NDInt32,
         {64, 64},
         0,
         true,
         "commonTest:formatArray: only 8 or 16-bit data is supported\n"},
        {"RGB1 with 4 colours",
         NDUInt8,
         {4, 64, 64},
         2,
         true,
         "commonTest:formatArray: unsupported array structure\n"},
        {"3-D without colour mode",
         NDUInt8,
         {3, 64, 64},
         0,
         false,
         "commonTest:formatArray: unsupported array structure\n"},
        {"2-D RGB1", NDUInt8, {64, 64}, 2, true, "commonTest:formatArray: unsupported array structure\n"},
    };
    for (const RefusedCase &rc : cases) {
        Fixture f(rc.type, rc.dims, rc.colorMode, rc.withColorMode, 64, 64, AV_PIX_FMT_YUVJ420P);
        // The trace file is shared with the other tests and cases, so its length is noted before
        // the run and only what follows is searched. Otherwise a message left by the previous case
        // could satisfy this one.
        size_t before = traced().text().size();
        // The number 3 is asynError in asyn's status enumeration.
        EXPECT_EQ(f.run(), 3) << rc.what;
        std::string added = traced().text().substr(before);
        EXPECT_NE(added.find(rc.message), std::string::npos) << rc.what << ": " << added;
        // A refused array leaves the output frame as it was, still on the caller's buffer.
        EXPECT_EQ(f.out->data[0], f.buffer.data()) << rc.what;
    }
}

// A picture size on one side or the other of the neutral buffer's limit, and whether it may still
// be wrapped without a copy.
struct ChromaCase {
    AVPixelFormat format;
    int width, height;
    bool zeroCopy;
};

/* The zero-copy chroma planes all point into the 6,000,000-byte neutral buffer;
 * a picture whose chroma reads would run past it is converted by the scaler. */
TEST(ZeltoFormatArray, zero_copy_chroma_reads_stay_inside_the_neutral_buffer)
{
    // One chroma plane takes its row width times its rows. In 4:4:4, 2000 * 3000 = 6,000,000 just
    // fits and 2001 * 3000 = 6,003,000 does not. In 4:2:0 the height must grow by two for another
    // chroma row: 60002 gives 30001 rows of 200 bytes, 6,000,200 in total.
    const ChromaCase cases[] = {
        {AV_PIX_FMT_YUVJ444P, 2000, 3000, true},  /* exactly the buffer */
        {AV_PIX_FMT_YUVJ444P, 2000, 3001, false}, /* one row more */
        {AV_PIX_FMT_YUVJ444P, 2001, 3000, false},
        {AV_PIX_FMT_YUVJ422P, 2000, 6000, true}, /* rows of 1000 bytes, 1000 apart */
        {AV_PIX_FMT_YUVJ422P, 2000, 6001, false},
        {AV_PIX_FMT_YUVJ420P, 400, 60000, true}, /* 30000 rows of 200 bytes, 200 apart */
        {AV_PIX_FMT_YUVJ420P, 400, 60002, false},
    };
    for (const ChromaCase &cc : cases) {
        // The array has exactly the encoder's size and is 8-bit mono, so nothing but the length of
        // the chroma planes can rule out the zero-copy case.
        Fixture f(NDUInt8, {(size_t)cc.width, (size_t)cc.height}, 0, true, cc.width, cc.height,
                  cc.format);
        ASSERT_EQ(f.run(), 0);
        EXPECT_EQ(f.zeroCopied(), cc.zeroCopy) << cc.width << "x" << cc.height;
        if (!cc.zeroCopy) {
            // In the packed buffer the first chroma plane follows directly after the luma rows.
            // Finding it there shows that the frame no longer points at the neutral buffer.
            EXPECT_EQ(f.out->data[1], f.buffer.data() + f.out->linesize[0] * (size_t)cc.height);
            EXPECT_EQ(f.buffer[0], 100) << "the scaler converted the picture";
        }
    }
}

TEST(ZeltoInitialise, a_second_call_changes_nothing)
{
    zeltoInitialise();
    Fixture a(NDUInt8, {640, 480}, 0, true, 640, 480, AV_PIX_FMT_YUVJ420P);
    ASSERT_EQ(a.run(), 0);
    // Kept as a plain address: the neutral plane is not part of the fixture's own buffer, so the
    // second fixture must arrive at the same one if nothing was allocated anew.
    uint8_t *neutral = a.out->data[1];
    zeltoInitialise();
    Fixture b(NDUInt8, {640, 480}, 0, true, 640, 480, AV_PIX_FMT_YUVJ420P);
    ASSERT_EQ(b.run(), 0);
    EXPECT_EQ(b.out->data[1], neutral);
}

/* A mark on a scaler context that changes nothing in its work (the bicubic
 * parameter is read only when the context is set up): a context that still
 * carries it is the same one, not a new one at the same address. */
static void markScaler(SwsContext *ctx)
{
    av_opt_set_double(ctx, "param0", 0.25, 0);
}
static bool isMarked(SwsContext *ctx)
{
    // A null context counts as unmarked. The exact comparison is sound because 0.25 has an exact
    // binary form and comes back unchanged.
    double value = 0;
    return ctx && av_opt_get_double(ctx, "param0", 0, &value) >= 0 && value == 0.25;
}

TEST(ZeltoFormatArray, keeps_its_scaler_for_arrays_of_the_same_conversion_and_thread_count)
{
    // Runs once for the plain scaler and once for the one with slice threads, as both have to be
    // kept between arrays.
    for (int threads : {1, 4}) {
        Fixture f(NDUInt16, {640, 480}, 0, true, 320, 240, AV_PIX_FMT_YUVJ420P);
        ASSERT_EQ(f.run(threads), 0);
        ASSERT_NE(f.sws, nullptr);
        markScaler(f.sws);
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(f.run(threads), 0);
        EXPECT_TRUE(isMarked(f.sws)) << "no new scaler for the same conversion, " << threads;
        // Some count that differs from the present one: 1 changes to 2, and 4 changes to 1.
        int other = threads == 1 ? 2 : 1;
        ASSERT_EQ(f.run(other), 0);
        EXPECT_FALSE(isMarked(f.sws)) << "a new thread count makes a new scaler";
        // The missing mark only proves that the context is a new one. Its own option is read as
        // well, to show that the requested count reached it.
        int64_t made = 0;
        EXPECT_GE(av_opt_get_int(f.sws, "threads", 0, &made), 0);
        EXPECT_EQ(made, other);
    }
}

/* A grey ramp scaled into the JPEG encoder's full-range format keeps black at
 * 0 and white at 255: the range is set on the scaler, not lost with the
 * format's deprecated name. */
TEST(ZeltoFormatArray, a_full_range_destination_keeps_black_and_white_at_the_ends)
{
    for (int threads : {1, 4}) {
        Fixture f(NDUInt8, {640, 480}, 0, true, 320, 256, AV_PIX_FMT_YUVJ420P);
        uint8_t *data = static_cast<uint8_t *>(f.array->pData);
        // The left half is black and the right half white, with the edge at column 320. This
        // replaces the fixture's uniform 100.
        for (int y = 0; y < 480; y++)
            for (int x = 0; x < 640; x++)
                data[y * 640 + x] = x < 320 ? 0 : 255;
        ASSERT_EQ(f.run(threads), 0);
        const uint8_t *luma = f.out->data[0];
        int stride = f.out->linesize[0];
        // The picture is halved in width, so the edge falls at column 160. Columns 10 and 310 lie
        // far enough from it that the filter's overshoot cannot touch them. A limited-range result
        // would show 16 and 235 here.
        EXPECT_EQ(luma[100 * stride + 10], 0) << threads << " threads";
        EXPECT_EQ(luma[100 * stride + 310], 255) << threads << " threads";
        EXPECT_EQ(f.out->color_range, AVCOL_RANGE_JPEG);
    }
}

TEST(ZeltoFormatArray, scales_with_slice_threads_to_the_same_picture_as_with_one_thread)
{
    // An input layout and an output width; the output height is 400 throughout. Widths 512 and 480
    // are multiples of 32, while 500 and 496 are not.
    struct Case {
        NDDataType_t type;
        std::vector<size_t> dims;
        int colorMode, width;
    } cases[] = {
        {NDUInt8, {3, 1000, 800}, 2, 512}, {NDUInt16, {3, 1000, 800}, 2, 480},
        {NDUInt16, {1000, 800}, 0, 512},   {NDUInt8, {1000, 800}, 0, 512},
        {NDUInt8, {3, 1000, 800}, 2, 500}, /* rows libswscale's slices would spoil: one thread */
        {NDUInt16, {1000, 800}, 0, 496},
    };
    for (const Case &tc : cases) {
        Fixture one(tc.type, tc.dims, tc.colorMode, true, tc.width, 400, AV_PIX_FMT_YUVJ420P);
        Fixture four(tc.type, tc.dims, tc.colorMode, true, tc.width, 400, AV_PIX_FMT_YUVJ420P);
        // Gives both arrays the same bytes, a gentle diagonal ramp. For 8-bit RGB1, i / 3 is the
        // pixel and i / 3000 the row, so the last byte is (999 + 799) / 8 = 224. With larger
        // arrays the cast lets the value wrap, which does no harm as both sides wrap alike.
        for (size_t i = 0; i < one.array->dataSize; i++)
            static_cast<uint8_t *>(one.array->pData)[i] = static_cast<uint8_t *>(
                four.array->pData)[i] = (uint8_t)(((i / 3) % 1000 + (i / 3000)) / 8);
        ASSERT_EQ(one.run(1), 0);
        ASSERT_EQ(four.run(4), 0);
        EXPECT_EQ(four.out->data[0], four.buffer.data()) << "written into the caller's buffer";
        // The largest difference over all three planes, since the packed buffers hold nothing but
        // picture bytes. One level is tolerated, because slices may round differently from a
        // single pass.
        int worst = 0;
        for (size_t i = 0; i < one.buffer.size(); i++)
            worst = std::max(worst, std::abs((int)one.buffer[i] - (int)four.buffer[i]));
        EXPECT_LE(worst, 1) << "width " << tc.width << ", " << tc.dims.size() << " dimensions";
    }
}
