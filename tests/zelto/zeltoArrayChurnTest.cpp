/* Hostile arrays while clients watch: a different size, data type and colour
 * mode every frame, unsupported arrays in between, and a pool too small for
 * some of the arrays. In-process, because the demo's detector cannot change its
 * array every frame: the real stream and server, a test source with blocking
 * callbacks, Motion-JPEG clients over loopback. */
#include <gtest/gtest.h>

#include <simPattern.h>

#include "zeltoReplyChecks.h"

namespace {

struct Shape {
    NDDataType_t type;
    int ndims;
    size_t dims[3];
    int colorMode;
};

Shape mono(NDDataType_t type, int w, int h)
{
    return {type, 2, {(size_t)w, (size_t)h, 0}, 0};
}
Shape rgb(NDDataType_t type, int w, int h)
{
    return {type, 3, {3, (size_t)w, (size_t)h}, 2};
}

int shapeWidth(const Shape &s)
{
    return (int)(s.ndims == 3 ? s.dims[1] : s.dims[0]);
}
int shapeHeight(const Shape &s)
{
    return (int)(s.ndims == 3 ? s.dims[2] : s.dims[1]);
}

/* The size of the image an array of shape s becomes within maxw x maxh. */
void expectedImageSize(const Shape &s, int maxw, int maxh, int *w, int *h)
{
    *w = shapeWidth(s);
    *h = shapeHeight(s);
    ASSERT_TRUE(zeltoFitSize(w, h, maxw, maxh));
    zeltoEnlargeToMinimumArea(w, h);
}

/* An array of shape s: the test pattern with frame number `frame` when the
 * stream can encode it, zero-filled otherwise. */
NDArray *makeArray(TestSource *source, const Shape &s, bool supported, int frame)
{
    if (supported)
        return source->pattern(s.type, s.colorMode == 2 ? NDColorModeRGB1 : NDColorModeMono,
                               shapeWidth(s), shapeHeight(s), frame);
    return source->raw(s.type, s.ndims, s.dims, s.colorMode);
}

/* Checks that jpeg decodes to w x h and, where the picture is large enough to
 * read it, shows frame number `frame` of a sourceW x sourceH pattern. */
void expectImage(const std::string &jpeg, int w, int h, int sourceW, int sourceH, int frame,
                 const std::string &what)
{
    Picture p;
    ASSERT_TRUE(decodeJpeg(jpeg, &p)) << what;
    EXPECT_EQ(p.width, w) << what;
    EXPECT_EQ(p.height, h) << what;
    if (simPatternCellSize(sourceW, sourceH) * (double)p.width / sourceW >= 4 &&
        simPatternCellSize(sourceW, sourceH) * (double)p.height / sourceH >= 4) {
        EXPECT_EQ(simPatternReadFrameNumberGrey(p.luma.data(), p.width, p.height, p.lineSize,
                                                sourceW, sourceH),
                  frame)
            << what;
    }
}

std::string indexJpeg(const StreamUnderTest &s)
{
    return snapshotJpeg(httpGet(serverPort(), "/" + s.name + ".index"));
}

/* Opens n Motion-JPEG clients on an always-on stream that holds an image of
 * frame `frame`; each reads that image first. */
void openViewers(const StreamUnderTest &s, std::vector<StreamClient> *clients, int frame)
{
    for (StreamClient &c : *clients) {
        ASSERT_TRUE(c.open(serverPort(), s.name));
        ASSERT_EQ(frameOf(c.next(), 320, 240), frame);
    }
}

TEST(ZeltoArrayChurn,
     viewers_get_one_valid_image_per_encodable_array_while_shape_type_and_mode_change_every_frame)
{
    const int maxw = 640, maxh = 480, frames = 60;
    const Shape supported[] = {
        mono(NDUInt8, 320, 240),   rgb(NDUInt16, 800, 600), mono(NDUInt16, 1360, 1024),
        rgb(NDUInt8, 64, 64),      mono(NDUInt8, 127, 128), rgb(NDUInt8, 640, 480),
        mono(NDUInt16, 100000, 1), rgb(NDUInt16, 321, 17),  mono(NDUInt8, 1, 1),
        mono(NDUInt8, 2000, 300),  rgb(NDUInt8, 479, 641),
    };
    const Shape unsupported[] = {
        {NDInt32, 2, {320, 240, 0}, 0}, {NDFloat32, 2, {320, 240, 0}, 0},
        {NDUInt8, 3, {4, 320, 240}, 2}, {NDUInt8, 3, {3, 320, 240}, 0},
        {NDUInt8, 2, {320, 240, 0}, 2}, {NDUInt8, 1, {320, 0, 0}, 0},
        {NDUInt8, 2, {0, 240, 0}, 0},   {NDFloat64, 3, {3, 64, 64}, 2},
    };
    StreamUnderTest s = alwaysOnStream("CHURN", 1);
    writeIntParam(s.stream, "ZELTO_MAXW", maxw);
    writeIntParam(s.stream, "ZELTO_MAXH", maxh);
    std::vector<StreamClient> viewers(3);
    openViewers(s, &viewers, 1);

    int good = 0, bad = 0;
    int lastW = 320, lastH = 240, lastSourceW = 320, lastSourceH = 240, lastFrame = 1;
    for (int f = 2; f < 2 + frames; f++) {
        bool encodable = f % 4 != 0;
        const Shape &shape = encodable
                                 ? supported[good++ % (sizeof supported / sizeof *supported)]
                                 : unsupported[bad++ % (sizeof unsupported / sizeof *unsupported)];
        std::string what = "frame " + std::to_string(f) + ", " + std::to_string(shapeWidth(shape)) +
                           "x" + std::to_string(shapeHeight(shape)) + " type " +
                           std::to_string(shape.type) + " mode " + std::to_string(shape.colorMode);
        unsigned long before = s.stream->publishedCount();
        NDArray *pArray = makeArray(s.source, shape, encodable, f);
        ASSERT_NE(pArray, nullptr) << what;
        s.source->publish(pArray);
        if (!encodable) {
            EXPECT_EQ(s.stream->publishedCount(), before) << "nothing published for " << what;
            expectImage(indexJpeg(s), lastW, lastH, lastSourceW, lastSourceH, lastFrame,
                        "the previous image stays after " + what);
            continue;
        }
        EXPECT_EQ(s.stream->publishedCount(), before + 1) << what;
        int w = 0, h = 0;
        expectedImageSize(shape, maxw, maxh, &w, &h);
        for (size_t i = 0; i < viewers.size(); i++)
            expectImage(viewers[i].next(), w, h, shapeWidth(shape), shapeHeight(shape), f,
                        "viewer " + std::to_string(i) + ", " + what);
        lastW = w, lastH = h, lastSourceW = shapeWidth(shape), lastSourceH = shapeHeight(shape);
        lastFrame = f;
    }
    EXPECT_EQ(readIntParam(s.stream, "ZELTO_CLIENTS"), (int)viewers.size());
    printf(
        "array churn: %d encodable arrays, %d unsupported, %zu viewers each received %d images\n",
        good, bad, viewers.size(), good + 1);
}

/* Pool memory of the 320 x 240 images: a 2-byte-per-pixel scratch array
 * (153,600 bytes) and two JPEG buffers of one byte per pixel (the published
 * one and its successor). A limit of 420,000 bytes holds them, not the
 * scratch and JPEG buffers of 400 x 300 or larger images. */
const int smallPool = 420000;

TEST(ZeltoArrayChurn,
     a_pool_too_small_for_an_array_keeps_its_limit_and_the_previous_image_and_the_stream_recovers)
{
    struct Step {
        Shape shape;
        bool fits;
    };
    const Step steps[] = {
        {mono(NDUInt8, 400, 300), false},    {mono(NDUInt8, 320, 240), true},
        {rgb(NDUInt8, 640, 480), false},     {rgb(NDUInt16, 320, 240), true},
        {mono(NDUInt16, 1000, 1000), false}, {mono(NDUInt8, 1000, 1000), false},
        {rgb(NDUInt8, 320, 240), true},
    };
    StreamUnderTest s = makeStream("POOL", smallPool);
    ASSERT_NE(s.stream, nullptr);
    writeIntParam(s.stream, "ZELTO_ALWAYS_ON", 1);
    s.source->publish(s.source->pattern(NDUInt8, NDColorModeMono, 320, 240, 1));
    std::vector<StreamClient> viewers(2);
    openViewers(s, &viewers, 1);
    NDArrayPool *pool = s.stream->pNDArrayPool;
    ASSERT_EQ(pool->getMaxMemory(), (size_t)smallPool);

    int frame = 1, refused = 0;
    size_t peak = 0;
    for (int round = 0; round < 4; round++) {
        for (const Step &step : steps) {
            int f = frame + 1;
            std::string what = "round " + std::to_string(round) + ", " +
                               std::to_string(shapeWidth(step.shape)) + "x" +
                               std::to_string(shapeHeight(step.shape));
            unsigned long before = s.stream->publishedCount();
            TraceCapture trace(s.stream);
            NDArray *pArray = makeArray(s.source, step.shape, true, f);
            ASSERT_NE(pArray, nullptr) << what;
            s.source->publish(pArray);
            EXPECT_LE(pool->getMemorySize(), pool->getMaxMemory()) << what;
            peak = std::max(peak, pool->getMemorySize());
            if (!step.fits) {
                refused++;
                EXPECT_EQ(s.stream->publishedCount(), before) << what;
                EXPECT_NE(trace.text().find("from the pool\n"), std::string::npos)
                    << what << ": " << trace.text();
                expectImage(indexJpeg(s), 320, 240, 320, 240, frame, "previous image after " + what);
                continue;
            }
            EXPECT_EQ(s.stream->publishedCount(), before + 1) << what << ": " << trace.text();
            for (size_t i = 0; i < viewers.size(); i++)
                expectImage(viewers[i].next(), 320, 240, 320, 240, f,
                            "viewer " + std::to_string(i) + ", " + what);
            frame = f;
        }
    }
    printf("small pool: limit %d bytes, peak %zu bytes, %d arrays refused, %d images published\n",
           smallPool, peak, refused, frame - 1);
}

}  // namespace
