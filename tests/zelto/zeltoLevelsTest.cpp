/* Levels and false colour, seen in the decoded JPEGs of a real stream: the
 * window in each mode, clipping, the automatic window over time, the colour
 * maps, RGB pictures, refused settings, and defaults that keep the JPEG bytes
 * the stream made before levels existed. */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>

extern "C" {
#include <libavcodec/version.h>
}

#include <simPattern.h>

#include "jpegDecode.h"
#include "zeltoTestSupport.h"

using namespace zeltotest;

#include "zeltoReplyChecks.h"

namespace {

// Twice as wide as high, which the test of both encoders relies on when it expects a height of
// half the width.
const int rampWidth = 512, rampHeight = 256;

/* A horizontal ramp from low (left) to high (right) in a UInt16 or UInt8
 * mono array, with optional noise of up to +-noise. */
NDArray *ramp(TestSource *source, NDDataType_t type, double low, double high, int noise = 0,
              unsigned seed = 1)
{
    size_t dims[2] = {(size_t)rampWidth, (size_t)rampHeight};
    NDArray *pArray = source->raw(type, 2, dims, NDColorModeMono);
    // The same seed gives the same noise, so an image can be repeated. A caller that wants fresh
    // noise has to pass a new seed.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> offset(-noise, noise);
    double top = type == NDUInt16 ? 65535 : 255;
    for (int y = 0; y < rampHeight; y++)
        for (int x = 0; x < rampWidth; x++) {
            // The divisor is the width less one, so the last column reaches high exactly. For 0 to
            // 4095, column 0 gives 0, column 256 about 2051.5 and column 511 gives 4095.
            double v = low + (high - low) * x / (rampWidth - 1) + (noise ? offset(random) : 0);
            // Noise can push a value past the ends of the type, and the cast would then wrap: -5
            // would turn into 65535 - 4 = 65531, a bright dot in the dark. Clamping comes first to
            // prevent that.
            v = v < 0 ? 0 : v > top ? top : v;
            size_t i = (size_t)y * rampWidth + x;
            if (type == NDUInt16)
                static_cast<uint16_t *>(pArray->pData)[i] = (uint16_t)lround(v);
            else
                static_cast<uint8_t *>(pArray->pData)[i] = (uint8_t)lround(v);
        }
    return pArray;
}

std::string currentJpeg(const StreamUnderTest &s)
{
    // Asks for the image over HTTP, so what the tests judge has gone through the encoder and the
    // server. Call it after publishing, as it returns the image that is current.
    return snapshotJpeg(httpGet(serverPort(), "/" + s.name + ".index"));
}

/* Mean luma of the decoded picture's column at share (0 left, 1 right) of its width. */
double columnLuma(const Picture &p, double share)
{
    // Share 1 maps to the last column and not one beyond it. Averaging over the full height then
    // evens out noise and JPEG losses.
    int x = (int)lround(share * (p.width - 1));
    double sum = 0;
    for (int y = 0; y < p.height; y++)
        sum += p.luma[(size_t)y * p.width + x];
    return sum / p.height;
}

struct Rgb {
    double r, g, b;
};
/* Mean colour of a few columns around share of the picture's width, away from the edges. */
Rgb columnColour(const std::string &jpeg, double share)
{
    int w = 0, h = 0;
    std::vector<unsigned char> rgb;
    EXPECT_TRUE(decodeJpegRgb(jpeg, &w, &h, &rgb));
    int centre = (int)lround(share * (w - 1));
    // Up to two columns on either side are taken, cut off at the borders. In a picture 512 wide,
    // share 0 reads columns 0 to 2, share 0.5 reads 254 to 258 and share 1 reads 509 to 511.
    int from = std::max(0, centre - 2), to = std::min(w - 1, centre + 2);
    Rgb sum{0, 0, 0};
    int n = 0;
    // Only the middle half of the rows counts, 64 to 191 for a height of 256.
    for (int y = h / 4; y < 3 * h / 4; y++)
        for (int x = from; x <= to; x++, n++) {
            const unsigned char *p = &rgb[((size_t)y * w + x) * 3];
            sum.r += p[0];
            sum.g += p[1];
            sum.b += p[2];
        }
    // If decoding failed, width and height are still 0, neither loop runs and n is 0. Black is
    // returned instead of dividing by zero.
    return n ? Rgb{sum.r / n, sum.g / n, sum.b / n} : sum;
}

StreamUnderTest levelStream(const std::string &stem)
{
    StreamUnderTest s = makeStream(stem);
    // Lets a published array become an image with no client connected, which the tests need
    // because they publish first and fetch afterwards.
    writeIntParam(s.stream, "ZELTO_ALWAYS_ON", 1);
    return s;
}

}  // namespace

TEST(ZeltoLevels,
     a_12_bit_ramp_is_dark_at_full_range_and_spans_black_to_white_in_manual_and_automatic)
{
    StreamUnderTest s = levelStream("RAMP12");
    // Written once for all modes: only manual mode takes it as its upper end, while mode 0 must
    // report 65535 in spite of it.
    writeDoubleParam(s.stream, "ZELTO_LEVEL_MAX", 4095);
    struct Case {
        int mode;
        // At full range the ramp's right end is 4095 * 255 / 65535, about 16, so nearly black. The
        // automatic window leaves out a thousandth at each end, giving about 4 and 4091.
        double left, right, minRbv, maxRbv;
    } cases[] = {
        {0, 0, 4095 * 255.0 / 65535, 0, 65535},
        {1, 0, 255, 0, 4095},
        {2, 0, 255, 4095 * 0.001, 4095 * 0.999},
    };
    for (const Case &c : cases) {
        writeIntParam(s.stream, "ZELTO_LEVEL_MODE", c.mode);
        s.source->publish(ramp(s.source, NDUInt16, 0, 4095));
        Picture p;
        ASSERT_TRUE(decodeJpeg(currentJpeg(s), &p));
        EXPECT_NEAR(columnLuma(p, 0), c.left, 2) << "mode " << c.mode;
        EXPECT_NEAR(columnLuma(p, 1), c.right, 2) << "mode " << c.mode;
        EXPECT_NEAR(columnLuma(p, 0.5), (c.left + c.right) / 2, 4) << "mode " << c.mode;
        EXPECT_NEAR(readDoubleParam(s.stream, "ZELTO_LEVEL_MIN_RBV"), c.minRbv, 12) << c.mode;
        EXPECT_NEAR(readDoubleParam(s.stream, "ZELTO_LEVEL_MAX_RBV"), c.maxRbv, 12) << c.mode;
    }
}

TEST(ZeltoLevels, rgb_arrays_take_the_window_on_every_channel)
{
    StreamUnderTest s = levelStream("RGBLEVEL");
    writeDoubleParam(s.stream, "ZELTO_LEVEL_MAX", 4095);
    // The colour dimension comes first, so the three samples of a pixel lie side by side and are
    // addressed as 3 * i plus the channel.
    size_t dims[3] = {3, 320, 240};
    /* A 12-bit colour: red at 4095, green at 2048, blue at 0. */
    auto colour = [&] {
        NDArray *pArray = s.source->raw(NDUInt16, 3, dims, NDColorModeRGB1);
        uint16_t *p = static_cast<uint16_t *>(pArray->pData);
        for (size_t i = 0; i < 320 * 240; i++) {
            p[3 * i] = 4095;
            p[3 * i + 1] = 2048;
            p[3 * i + 2] = 0;
        }
        return pArray;
    };
    struct Case {
        int mode;
        // At full range 4095 becomes 16 and 2048 becomes 8. With the window at 0 to 4095 they
        // become 255 and about 128. The automatic case expects the same, so one window has to
        // serve all three channels; stretching each on its own would lose the colour.
        Rgb expected;
    } cases[] = {{0, {16, 8, 0}}, {1, {255, 128, 0}}, {2, {255, 128, 0}}};
    for (const Case &c : cases) {
        writeIntParam(s.stream, "ZELTO_LEVEL_MODE", c.mode);
        s.source->publish(colour());
        Rgb got = columnColour(currentJpeg(s), 0.5);
        EXPECT_NEAR(got.r, c.expected.r, 6) << "mode " << c.mode;
        EXPECT_NEAR(got.g, c.expected.g, 6) << "mode " << c.mode;
        EXPECT_NEAR(got.b, c.expected.b, 6) << "mode " << c.mode;
    }
}

TEST(ZeltoLevels, a_manual_window_clips_what_lies_outside_it)
{
    StreamUnderTest s = levelStream("CLIP");
    writeIntParam(s.stream, "ZELTO_LEVEL_MODE", 1);
    struct Case {
        NDDataType_t type;
        double low, high, rampHigh;
    } cases[] = {{NDUInt16, 1000, 3000, 4000}, {NDUInt8, 64, 192, 255}};
    for (const Case &c : cases) {
        // A minimum at or above the maximum is refused, so the minimum is first moved out of the
        // way. Going from 1000..3000 to 64..192, a maximum of 192 would be rejected while the
        // minimum was still 1000.
        writeDoubleParam(s.stream, "ZELTO_LEVEL_MIN", -1);
        writeDoubleParam(s.stream, "ZELTO_LEVEL_MAX", c.high);
        writeDoubleParam(s.stream, "ZELTO_LEVEL_MIN", c.low);
        s.source->publish(ramp(s.source, c.type, 0, c.rampHigh));
        Picture p;
        ASSERT_TRUE(decodeJpeg(currentJpeg(s), &p));
        for (int i = 0; i <= 20; i++) {
            double share = i / 20.0, value = share * c.rampHigh;
            // The window is mapped linearly to 0..255 and cut off outside. With 1000 to 3000, a
            // value of 2000 gives 127.5, 800 would give -25.5 and becomes 0, and 3200 would give
            // 280.5 and becomes 255.
            double expected = (value - c.low) * 255 / (c.high - c.low);
            expected = expected < 0 ? 0 : expected > 255 ? 255 : expected;
            EXPECT_NEAR(columnLuma(p, share), expected, 4) << "value " << value;
        }
        // Compared exactly, because a manual window is reported as it was set and not estimated
        // from the picture.
        EXPECT_EQ(readDoubleParam(s.stream, "ZELTO_LEVEL_MIN_RBV"), c.low);
        EXPECT_EQ(readDoubleParam(s.stream, "ZELTO_LEVEL_MAX_RBV"), c.high);
    }
}

TEST(ZeltoLevels,
     the_automatic_window_holds_still_on_a_steady_scene_and_follows_a_new_exposure_within_a_second)
{
    StreamUnderTest s = levelStream("AUTO");
    writeIntParam(s.stream, "ZELTO_LEVEL_MODE", 2);
    using clock = std::chrono::steady_clock;
    // Runs on through both phases, so no two images share their noise.
    unsigned seed = 1;
    /* A noisy steady scene at about 25 images a second: each image brings
     * new noise, the window must not flicker. */
    double previousMin = -1, previousMax = -1, worst = 0;
    for (int i = 0; i < 40; i++) {
        s.source->publish(ramp(s.source, NDUInt16, 200, 1000, 30, seed++));
        double lo = readDoubleParam(s.stream, "ZELTO_LEVEL_MIN_RBV");
        double hi = readDoubleParam(s.stream, "ZELTO_LEVEL_MAX_RBV");
        // The first ten images give the window time to settle and are not judged.
        if (i >= 10) {
            double change = std::max(fabs(lo - previousMin), fabs(hi - previousMax));
            // The change is measured against the width of the window. At about 200 to 1000 the
            // limit of 0.01 allows some 8 counts, while the noise reaches 30 either way.
            worst = std::max(worst, change / (hi - lo));
        }
        previousMin = lo;
        previousMax = hi;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    EXPECT_LT(worst, 0.01) << "largest change of the window from one image to the next";
    EXPECT_NEAR(previousMax, 1000, 40);
    EXPECT_NEAR(previousMin, 200, 40);

    /* The exposure quadruples: the window follows within about a second. */
    auto start = clock::now();
    // Negative means that the window is not within tolerance at the moment.
    double settledAfter = -1;
    while (clock::now() - start < std::chrono::seconds(3)) {
        s.source->publish(ramp(s.source, NDUInt16, 800, 4000, 30, seed++));
        double hi = readDoubleParam(s.stream, "ZELTO_LEVEL_MAX_RBV");
        double lo = readDoubleParam(s.stream, "ZELTO_LEVEL_MIN_RBV");
        double elapsed = std::chrono::duration<double>(clock::now() - start).count();
        // Both ends must be within 3 percent of the new width of 3200, that is 96 counts: 3904 to
        // 4096 at the top and 704 to 896 at the bottom.
        if (fabs(hi - 4000) < 0.03 * 3200 && fabs(lo - 800) < 0.03 * 3200) {
            if (settledAfter < 0)
                settledAfter = elapsed;
        } else {
            // Leaving the band starts the search again, so the time kept is the start of the last
            // unbroken stay, not a first brief touch.
            settledAfter = -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    // The lower bound catches a window that jumps to the new exposure without smoothing. The -1 of
    // a window that never settled fails here as well.
    EXPECT_GT(settledAfter, 0.3) << "smoothed: not at once";
    EXPECT_GE(settledAfter, 0) << "never settled";
    EXPECT_LT(settledAfter, 1.3) << "settled within about a second";
}

TEST(ZeltoFalseColour,
     each_map_colours_the_ends_and_the_middle_of_a_grey_ramp_and_grey_stays_neutral)
{
    StreamUnderTest s = levelStream("COLOUR");
    struct Case {
        int map;
        // Colours expected at the left end, centre and right end of the ramp. The later tolerance
        // of 30 is wide because each reading averages several neighbouring columns, whose colours
        // differ, out of a lossy JPEG.
        Rgb low, middle, high;
    } cases[] = {
        {1, {0, 0, 255}, {0, 255, 0}, {255, 0, 0}},
        {2, {0, 0, 0}, {216, 32, 64}, {255, 255, 255}},
        {3, {68, 1, 84}, {33, 145, 140}, {253, 231, 37}},
    };
    for (const Case &c : cases) {
        writeIntParam(s.stream, "ZELTO_FALSE_COL", c.map);
        s.source->publish(ramp(s.source, NDUInt8, 0, 255));
        EXPECT_EQ(readIntParam(s.stream, "ZELTO_FALSE_COL_RBV"), c.map);
        std::string jpeg = currentJpeg(s);
        const std::pair<double, Rgb> points[] = {{0.0, c.low}, {0.5, c.middle}, {1.0, c.high}};
        for (const auto &point : points) {
            Rgb got = columnColour(jpeg, point.first);
            EXPECT_NEAR(got.r, point.second.r, 30) << "map " << c.map << " at " << point.first;
            EXPECT_NEAR(got.g, point.second.g, 30) << "map " << c.map << " at " << point.first;
            EXPECT_NEAR(got.b, point.second.b, 30) << "map " << c.map << " at " << point.first;
        }
    }
    writeIntParam(s.stream, "ZELTO_FALSE_COL", 0);
    // Grey is checked after the maps were in use, so colour left over from the last one would
    // show. Neutral means that the channels agree within 2, whatever the brightness.
    s.source->publish(ramp(s.source, NDUInt8, 0, 255));
    EXPECT_EQ(readIntParam(s.stream, "ZELTO_FALSE_COL_RBV"), 0);
    std::string jpeg = currentJpeg(s);
    for (double share : {0.0, 0.25, 0.5, 0.75, 1.0}) {
        Rgb got = columnColour(jpeg, share);
        EXPECT_NEAR(got.r, got.g, 2) << share;
        EXPECT_NEAR(got.g, got.b, 2) << share;
    }
}

TEST(ZeltoFalseColour, rgb_pictures_keep_their_colours_and_the_read_back_says_grey)
{
    StreamUnderTest s = levelStream("RGBMAP");
    s.source->publish(s.source->pattern(NDUInt8, NDColorModeRGB1, 320, 240, 5));
    // Taken before any map is set and used as the reference. Each round publishes the same frame 5
    // again, which is why whole JPEGs can be compared byte for byte.
    std::string plain = currentJpeg(s);
    for (int map = 1; map < 4; map++) {
        writeIntParam(s.stream, "ZELTO_FALSE_COL", map);
        s.source->publish(s.source->pattern(NDUInt8, NDColorModeRGB1, 320, 240, 5));
        EXPECT_EQ(currentJpeg(s), plain) << "map " << map;
        // The read-back tells what was applied to this picture, so it is 0 for RGB, while the
        // setting itself keeps the number that was written.
        EXPECT_EQ(readIntParam(s.stream, "ZELTO_FALSE_COL_RBV"), 0);
        EXPECT_EQ(readIntParam(s.stream, "ZELTO_FALSE_COL"), map) << "the setting stays";
    }
}

/* Every look with each encoder, at the encoder's size and scaled: the JPEG
 * decodes to the fitted size, is grey or colour as the look makes it, and
 * shows the window and the map at both ends of the picture. */
TEST(ZeltoLevels, both_encoders_show_every_look_at_the_fitted_size)
{
    const Rgb black{0, 0, 0}, white{255, 255, 255}, viridisLow{68, 1, 84},
        viridisHigh{253, 231, 37}, orange{255, 128, 0};
    struct Case {
        const char *what;
        NDDataType_t type;
        bool rgb;
        // The bound is written to both the largest width and the largest height.
        int bound, mode, map;
        Rgb left, right;
    } cases[] = {
        {"12-bit ramp, manual", NDUInt16, false, 1024, 1, 0, black, white},
        {"12-bit ramp, manual, scaled", NDUInt16, false, 256, 1, 0, black, white},
        {"12-bit ramp, automatic, scaled", NDUInt16, false, 256, 2, 0, black, white},
        {"8-bit ramp, Viridis", NDUInt8, false, 1024, 0, 3, viridisLow, viridisHigh},
        {"12-bit ramp, Iron, manual, scaled", NDUInt16, false, 256, 1, 2, black, white},
        {"12-bit RGB, manual, scaled", NDUInt16, true, 256, 1, 0, orange, orange},
        {"8-bit RGB, automatic", NDUInt8, true, 1024, 2, 0, orange, orange},
    };
    for (int encoder : {zeltoEncoderLibavcodec, zeltoEncoderTurboJpeg}) {
        StreamUnderTest s = levelStream("LOOKS");
        // Stops the test if the encoder cannot be chosen, since all that follows would otherwise
        // judge the wrong one.
        ASSERT_EQ(writeIntParam(s.stream, "ZELTO_ENCODER", encoder), asynSuccess);
        writeDoubleParam(s.stream, "ZELTO_LEVEL_MAX", 4095);
        for (const Case &c : cases) {
            std::string what = std::string(c.what) + ", " + zeltoEncoderNames[encoder];
            writeIntParam(s.stream, "ZELTO_MAXW", c.bound);
            writeIntParam(s.stream, "ZELTO_MAXH", c.bound);
            writeIntParam(s.stream, "ZELTO_LEVEL_MODE", c.mode);
            writeIntParam(s.stream, "ZELTO_FALSE_COL", c.map);
            NDArray *pArray;
            if (c.rgb) {
                /* Red at the top of the window, green in its middle, no blue. */
                size_t dims[3] = {3, (size_t)rampWidth, (size_t)rampHeight};
                pArray = s.source->raw(c.type, 3, dims, NDColorModeRGB1);
                double top = c.type == NDUInt16 ? 4095 : 255;
                for (size_t i = 0; i < (size_t)rampWidth * rampHeight; i++) {
                    // Adding the half makes the middle a whole number, 4095 / 2 + 0.5 = 2048 and
                    // 255 / 2 + 0.5 = 128, so the cast to an integer cuts nothing off.
                    const double rgb[3] = {top, top / 2 + 0.5, 0};
                    for (int ch = 0; ch < 3; ch++) {
                        if (c.type == NDUInt16)
                            static_cast<uint16_t *>(pArray->pData)[3 * i + ch] = (uint16_t)rgb[ch];
                        else
                            static_cast<uint8_t *>(pArray->pData)[3 * i + ch] = (uint8_t)rgb[ch];
                    }
                }
            } else {
                pArray = ramp(s.source, c.type, 0, c.type == NDUInt16 ? 4095 : 255);
            }
            s.source->publish(pArray);
            std::string jpeg = currentJpeg(s);
            JpegLayout layout;
            ASSERT_TRUE(readJpegLayout(jpeg, &layout)) << what;
            // Pictures are shrunk to the bound but not enlarged: a bound of 256 gives 256 by 128,
            // and one of 1024 leaves 512 by 256.
            int width = c.bound < rampWidth ? c.bound : rampWidth;
            EXPECT_EQ(layout.width, width) << what;
            EXPECT_EQ(layout.height, width / 2) << what;
            // Only the TurboJPEG encoder is expected to write a single component, and only for
            // mono input without a map. The libavcodec one has three even for grey, and a map
            // needs three with either.
            bool grey = encoder == zeltoEncoderTurboJpeg && !c.rgb && c.map == 0;
            EXPECT_EQ(layout.sampling.size(), grey ? 1u : 3u) << what;
            const std::pair<double, Rgb> ends[] = {{0.0, c.left}, {1.0, c.right}};
            for (const auto &end : ends) {
                Rgb got = columnColour(jpeg, end.first);
                EXPECT_NEAR(got.r, end.second.r, 30) << what << " at " << end.first;
                EXPECT_NEAR(got.g, end.second.g, 30) << what << " at " << end.first;
                EXPECT_NEAR(got.b, end.second.b, 30) << what << " at " << end.first;
            }
        }
    }
}

TEST(ZeltoLevels, settings_that_mean_nothing_are_refused_and_the_previous_ones_stay)
{
    StreamUnderTest s = makeStream("REFUSE");
    // Sets up the pair 100 and 1000 against which the refused values are chosen. It must be
    // accepted, or the refusals below would prove nothing.
    ASSERT_EQ(writeDoubleParam(s.stream, "ZELTO_LEVEL_MAX", 1000), asynSuccess);
    ASSERT_EQ(writeDoubleParam(s.stream, "ZELTO_LEVEL_MIN", 100), asynSuccess);
    struct Case {
        const char *name;
        // Equal ends are refused as well as crossed ones. NAN needs its own case because
        // comparisons with it are false, so a plain test for minimum at or above maximum would let
        // it in, and -INFINITY is below the maximum yet no usable end.
        double value;
    } refused[] = {{"ZELTO_LEVEL_MIN", 1000}, {"ZELTO_LEVEL_MIN", 1500},
                   {"ZELTO_LEVEL_MAX", 100},  {"ZELTO_LEVEL_MAX", 50},
                   {"ZELTO_LEVEL_MAX", NAN},  {"ZELTO_LEVEL_MIN", -INFINITY}};
    for (const Case &c : refused) {
        EXPECT_EQ(writeDoubleParam(s.stream, c.name, c.value), asynError)
            << c.name << " " << c.value;
        // Both ends are read after each refusal, so a value that was stored before being rejected
        // would be noticed.
        EXPECT_EQ(readDoubleParam(s.stream, "ZELTO_LEVEL_MIN"), 100);
        EXPECT_EQ(readDoubleParam(s.stream, "ZELTO_LEVEL_MAX"), 1000);
    }
    // The values just outside the accepted 0 to 2, and below it those just outside 0 to 3 for the
    // maps.
    for (int mode : {-1, 3})
        EXPECT_EQ(writeIntParam(s.stream, "ZELTO_LEVEL_MODE", mode), asynError);
    for (int map : {-1, 4})
        EXPECT_EQ(writeIntParam(s.stream, "ZELTO_FALSE_COL", map), asynError);
    EXPECT_EQ(readIntParam(s.stream, "ZELTO_LEVEL_MODE"), 0);
    EXPECT_EQ(readIntParam(s.stream, "ZELTO_FALSE_COL"), 0);
}

/* The JPEGs of the demo's pattern as the stream encoded them before levels
 * and false colour existed (Debian 12's libavcodec 59.37): FNV-1a hashes and
 * sizes, with every setting at its default. */
TEST(ZeltoLevels, defaults_give_the_same_jpeg_bytes_as_before_levels_existed)
{
    // Another encoder version may produce different bytes for the same picture, so the comparison
    // is made only with the one used for the recording.
    if (LIBAVCODEC_VERSION_MAJOR != 59 || LIBAVCODEC_VERSION_MINOR != 37)
        GTEST_SKIP() << "the reference bytes were recorded with libavcodec 59.37";
    auto fnv = [](const std::string &bytes) {
        uint64_t h = 1469598103934665603ull;
        // The bytes have to be taken as unsigned: a signed char above 127 would be negative and
        // its extended sign would change the upper bits of the hash.
        for (unsigned char c : bytes)
            h = (h ^ c) * 1099511628211ull;
        return h;
    };
    struct Case {
        NDDataType_t type;
        NDColorMode_t mode;
        int width, height, frame;
        size_t size;
        uint64_t hash;
    } cases[] = {
        {NDUInt8, NDColorModeMono, 1024, 1024, 1, 65564, 0x25543972469973caull},
        {NDUInt8, NDColorModeMono, 1024, 1024, 2, 43300, 0xa24758af153ac464ull},
        {NDUInt16, NDColorModeMono, 2048, 2048, 3, 90335, 0xb37b556ec56d3cdcull},
        {NDUInt8, NDColorModeRGB1, 800, 600, 4, 25287, 0x2e9295f1ec49f493ull},
        {NDUInt16, NDColorModeRGB1, 640, 480, 5, 20662, 0x7b99b11be0b9b4cdull},
        {NDUInt8, NDColorModeMono, 320, 240, 6, 3548, 0xc9885f26de412270ull},
    };
    StreamUnderTest s = levelStream("GOLDEN");
    /* Once away from the defaults and back: the defaults, not a first use. */
    writeIntParam(s.stream, "ZELTO_LEVEL_MODE", 2);
    writeIntParam(s.stream, "ZELTO_FALSE_COL", 3);
    // An image has to be made while the other settings are in force, so that anything they leave
    // behind in the stream would alter the hashes below.
    s.source->publish(s.source->pattern(NDUInt8, NDColorModeMono, 1024, 1024, 9));
    writeIntParam(s.stream, "ZELTO_LEVEL_MODE", 0);
    writeIntParam(s.stream, "ZELTO_FALSE_COL", 0);
    for (const Case &c : cases) {
        // All the cases run through one stream, so changes of type, colour mode and size between
        // images must not affect the bytes either.
        s.source->publish(s.source->pattern(c.type, c.mode, c.width, c.height, c.frame));
        std::string jpeg = currentJpeg(s);
        // Implied by the hash, but a differing size tells more about what changed than two unequal
        // hashes do.
        EXPECT_EQ(jpeg.size(), c.size) << c.width << "x" << c.height << " frame " << c.frame;
        EXPECT_EQ(fnv(jpeg), c.hash) << c.width << "x" << c.height << " frame " << c.frame;
    }
}
