/* The size and quality arithmetic of the encoding pipeline. */
#include <gtest/gtest.h>

#include "zeltoServer.h"

// Checks the pure arithmetic that turns a quality setting into a quantiser value and a source size
// into an encoded size, with no stream or server involved. The expected values are written out as
// tables, so a change in rounding or clamping shows up as a failing row. The fit runs before the
// enlargement because the second works on the result of the first.
struct QualityCase {
    int quality, pictureQuality;
};

TEST(ZeltoPictureQuality, maps_the_quality_parameter_onto_the_fixed_quantiser)
{
    // The rows agree with 3276 minus the whole part of 32.76 times the quality: 85 gives 3276 -
    // 2784 = 492. Results stay within 0 and 32767.
    const QualityCase cases[] = {{0, 3276}, {1, 3244},  {10, 2949},      {85, 492},
                                 {90, 328}, {99, 33},   {100, 0},        {101, 0},
                                 {1000, 0}, {-1, 3308}, {-100000, 32767}};
    for (const QualityCase &qc : cases)
        EXPECT_EQ(zeltoPictureQuality(qc.quality), qc.pictureQuality) << "quality " << qc.quality;
}

struct FitSizeCase {
    int width, height, maxw, maxh, fitWidth, fitHeight, encodedWidth, encodedHeight;
};

TEST(ZeltoFitSize, fits_into_the_bounds_and_then_reaches_the_minimum_area)
{
    // Fractions are cut: 1360 x 1024 scales by 480/1024 to 637.5, so 637. Enlarging may exceed the
    // bounds, as 100 x 100 becoming 129 x 129 shows.
    const FitSizeCase cases[] = {
        {1360, 1024, 640, 480, 637, 480, 637, 480}, {3000, 2000, 640, 480, 640, 426, 640, 426},
        {640, 480, 640, 480, 640, 480, 640, 480},   {1000, 1000, 640, 640, 640, 640, 640, 640},
        {800, 600, 640, 480, 640, 480, 640, 480},   {100, 100, 1024, 1024, 100, 100, 129, 129},
        {64, 64, 1024, 1024, 64, 64, 129, 129},     {1, 1, 1024, 1024, 1, 1, 129, 129},
        {127, 128, 1024, 1024, 127, 128, 128, 129}, {128, 128, 1024, 1024, 128, 128, 128, 128},
        {1000, 1000, 100, 100, 100, 100, 129, 129}, {100000, 1, 640, 480, 640, 1, 3239, 6},
    };
    for (const FitSizeCase &fc : cases) {
        int w = fc.width, h = fc.height;
        ASSERT_TRUE(zeltoFitSize(&w, &h, fc.maxw, fc.maxh));
        EXPECT_EQ(w, fc.fitWidth) << fc.width << "x" << fc.height;
        EXPECT_EQ(h, fc.fitHeight) << fc.width << "x" << fc.height;
        zeltoEnlargeToMinimumArea(&w, &h);
        EXPECT_EQ(w, fc.encodedWidth) << fc.width << "x" << fc.height;
        EXPECT_EQ(h, fc.encodedHeight) << fc.width << "x" << fc.height;
        EXPECT_GE((long)w * h, ZELTO_MIN_AREA);
    }
}

TEST(ZeltoFitSize, refuses_empty_sizes_and_bounds_that_are_not_positive)
{
    const int cases[][4] = {{0, 240, 640, 480}, {320, 0, 640, 480}, {-1, 240, 640, 480},
                            {320, 240, 0, 480}, {320, 240, 640, 0}, {320, 240, -640, 480}};
    for (const auto &c : cases) {
        int w = c[0], h = c[1];
        EXPECT_FALSE(zeltoFitSize(&w, &h, c[2], c[3]));
        // A refusal must leave the caller's sizes untouched.
        EXPECT_EQ(w, c[0]);
        EXPECT_EQ(h, c[1]);
    }
}
