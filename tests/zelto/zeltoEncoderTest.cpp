/* The stream's choice of JPEG encoder: switching at run time, the quality
 * setting as TurboJPEG takes it, JPEGs larger than a byte a pixel, and
 * values that name no encoder. */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "jpegDecode.h"
#include "zeltoTestSupport.h"

using namespace zeltotest;

#include "zeltoReplyChecks.h"

namespace {

// The image the stream has published at this moment, fetched over HTTP as a viewer would get it.
std::string currentJpeg(const StreamUnderTest &s)
{
    return snapshotJpeg(httpGet(serverPort(), "/" + s.name + ".index"));
}

// Tells the two encoders apart for a mono source: 3 components for a colour JPEG, 1 for a grey
// one. A JPEG whose layout cannot be read gives 0, which matches neither.
size_t components(const std::string &jpeg)
{
    JpegLayout layout;
    return readJpegLayout(jpeg, &layout) ? layout.sampling.size() : 0;
}

}  // namespace

TEST(ZeltoEncoder, a_change_of_encoder_takes_effect_at_the_next_array_and_back_again)
{
    // The test publishes frame 21 throughout. With the same picture each time, a difference
    // between two JPEGs can come only from the encoder.
    StreamUnderTest s = alwaysOnStream("SWITCH", 21, 640, 480);
    EXPECT_EQ(readIntParam(s.stream, "ZELTO_ENCODER"), zeltoEncoderLibavcodec) << "the default";
    std::string before = currentJpeg(s);
    EXPECT_EQ(components(before), 3u);

    ASSERT_EQ(writeIntParam(s.stream, "ZELTO_ENCODER", zeltoEncoderTurboJpeg), asynSuccess);
    EXPECT_EQ(currentJpeg(s), before) << "the published image stays until the next array";
    s.source->publish(s.source->pattern(NDUInt8, NDColorModeMono, 640, 480, 21));
    std::string turbo = currentJpeg(s);
    EXPECT_EQ(components(turbo), 1u) << "a grey JPEG";
    EXPECT_EQ(frameOf(turbo, 640, 480), 21);

    ASSERT_EQ(writeIntParam(s.stream, "ZELTO_ENCODER", zeltoEncoderLibavcodec), asynSuccess);
    s.source->publish(s.source->pattern(NDUInt8, NDColorModeMono, 640, 480, 21));
    EXPECT_EQ(currentJpeg(s), before) << "the same bytes as before the switch";
}

TEST(ZeltoEncoder, values_that_name_no_encoder_are_refused_and_the_encoder_stays)
{
    StreamUnderTest s = makeStream("NOENC");
    // A value other than the default is set first, so that a refusal which fell back to the
    // default would be caught.
    ASSERT_EQ(writeIntParam(s.stream, "ZELTO_ENCODER", zeltoEncoderTurboJpeg), asynSuccess);
    for (int value : {-1, ZELTO_ENCODERS, 1000}) {
        EXPECT_EQ(writeIntParam(s.stream, "ZELTO_ENCODER", value), asynError) << value;
        EXPECT_EQ(readIntParam(s.stream, "ZELTO_ENCODER"), zeltoEncoderTurboJpeg);
    }
}

TEST(ZeltoEncoder, turbojpeg_takes_the_quality_setting_with_0_as_1)
{
    StreamUnderTest s = makeStream("TJQUAL");
    writeIntParam(s.stream, "ZELTO_ALWAYS_ON", 1);
    writeIntParam(s.stream, "ZELTO_ENCODER", zeltoEncoderTurboJpeg);
    // The quality has to be written before the array is published, because the published image is
    // not encoded again when a setting changes.
    auto at = [&](int quality) {
        writeIntParam(s.stream, "ZELTO_QUALITY", quality);
        s.source->publish(s.source->pattern(NDUInt8, NDColorModeMono, 640, 480, 3));
        return currentJpeg(s);
    };
    // The initialisers run from left to right, each one complete before the next, so no call can
    // change the quality under another.
    std::string q0 = at(0), q1 = at(1), q5 = at(5), q85 = at(85), q100 = at(100);
    EXPECT_EQ(q0, q1) << "0 is TurboJPEG's quality 1";
    EXPECT_LT(q1.size(), q5.size());
    // A factor of two, not merely an increase, shows that the setting spans a real range of
    // qualities.
    EXPECT_LT(q5.size() * 2, q85.size());
    EXPECT_LT(q85.size(), q100.size());
    EXPECT_EQ(frameOf(q85, 640, 480), 3);
}

/* Random samples at TurboJPEG's finest quality compress to more than a byte
 * a pixel, which holds any ordinary image (libavcodec's finest quantiser
 * stays below it). */
TEST(ZeltoEncoder, a_jpeg_larger_than_a_byte_a_pixel_is_published_whole)
{
    StreamUnderTest s = makeStream("LARGE");
    writeIntParam(s.stream, "ZELTO_ALWAYS_ON", 1);
    writeIntParam(s.stream, "ZELTO_ENCODER", zeltoEncoderTurboJpeg);
    writeIntParam(s.stream, "ZELTO_QUALITY", 100);
    const int width = 320, height = 240;
    size_t dims[3] = {3, (size_t)width, (size_t)height};
    NDArray *pArray = s.source->raw(NDUInt8, 3, dims, NDColorModeRGB1);
    // A fixed seed makes the noise the same on every run, as the sequence of mt19937 is set by the
    // C++ standard. The top 8 of its 32 bits become the sample.
    std::mt19937 random(7);
    uint8_t *p = static_cast<uint8_t *>(pArray->pData);
    for (size_t i = 0; i < 3u * width * height; i++)
        p[i] = (uint8_t)(random() >> 24);
    s.source->publish(pArray);
    ASSERT_EQ(s.stream->publishedCount(), 1u);
    std::string jpeg = currentJpeg(s);
    // Guards the test itself: at 320 x 240 the JPEG must exceed 76800 bytes, or the case would not
    // be exercised.
    EXPECT_GT(jpeg.size(), (size_t)width * height) << "the case this test is about";
    Picture picture;
    // Fetching and decoding it shows that the image went through the encoder, the stream and the
    // HTTP reply at its full length.
    ASSERT_TRUE(decodeJpeg(jpeg, &picture));
    EXPECT_EQ(picture.width, width);
    EXPECT_EQ(picture.height, height);
}
