/* Recording through the NDPluginFile base in Single, Capture and Stream mode,
 * read back with libavformat and libavcodec. */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "file_support.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace filetest;

namespace {

// Records gradient arrays of known content through a plugin port, then decodes the finished files
// and compares codec, picture size, grey values and frame times with computed ones. Tests reach
// the plugin in two ways: by setting parameters and publishing arrays, so that the base class
// opens and closes files, or by calling open, write and close directly. Either way the file has to
// be closed before it is read back. The fixture supplies a rig and a temporary directory for each
// test. Arrays of W x H have the plugin's initial picture size, so they need no scaling unless a
// test changes one of the two.
const int W = 640, H = 480;

// Google Test runs SetUp before the first test and deletes the registered environment itself, so
// the object is created with new and not freed here.
struct QuietLibraries : ::testing::Environment {
    void SetUp() override { av_log_set_level(AV_LOG_ERROR); }
};
// The variable exists for its initialiser, which registers the environment before main starts the
// tests.
const auto *quiet = ::testing::AddGlobalTestEnvironment(new QuietLibraries);

/* The default video codec of the container libavformat picks for a name. */
enum AVCodecID defaultCodec(const char *name)
{
    // The answer depends on how the installed library was built, so tests ask for it instead of
    // naming a codec. A name that matches no container gives a null format and so
    // AV_CODEC_ID_NONE.
    const AVOutputFormat *f = av_guess_format(nullptr, name, nullptr);
    return f ? f->video_codec : AV_CODEC_ID_NONE;
}

class FileWriter : public ::testing::Test {
protected:
    // Parameterised tests have their case in the name, such as a trailing "/avi", so each case
    // hands the Rig a different name. Auto increment raises the file number after each file; the
    // tests count on numbering that starts at 000.
    void SetUp() override
    {
        rig.reset(new Rig(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        rig->set(NDFilePathString, dir.path());
        rig->set(NDFileNameString, std::string("clip"));
        rig->set(NDAutoIncrementString, 1);
    }
    NDArrayPool *pool() { return rig->source->pNDArrayPool; }
    /* Streams `count` gradient frames; one file unless the name is an image name.
     * The file opens at CAPTURE 1 with the last array received before, which
     * is not written. */
    void streamFrames(const std::string &fileTemplate, int count)
    {
        // The template takes path, name and number in that order, so number 0 with
        // "%s%s_%3.3d.avi" ends in clip_000.avi.
        rig->set(NDFileTemplateString, fileTemplate);
        rig->set(NDFileWriteModeString, NDFileModeStream);
        // Zero sets no limit: the stream runs until Capture is set back to 0.
        rig->set(NDFileNumCaptureString, 0);
        // Were this array written too, a recording would hold count + 1 frames and begin with the
        // gradient of frame 9, which the frame checks would notice.
        rig->publish(makeMono8(pool(), W, H, 9));
        rig->set(NDFileCaptureString, 1);
        // Callbacks are blocking, so the plugin has dealt with an array by the time publish
        // returns and no waiting is needed.
        for (int k = 0; k < count; k++)
            rig->publish(makeMono8(pool(), W, H, k));
        // Ending the stream closes the file, so recordings are read only after this.
        rig->set(NDFileCaptureString, 0);
    }
    void expectNoWriteError()
    {
        // Status 0 means success. The message and the trace are printed only when the check fails.
        EXPECT_EQ(rig->getInt(NDFileWriteStatusString), 0)
            << rig->getString(NDFileWriteMessageString) << rig->trace();
    }
    /* Frame i of the recording matches makeMono8 frame first + i. */
    static void expectGradientFrames(const Recording &r, int first, int count, bool limitedLuma)
    {
        // The assertion keeps r.grey[i] within bounds, but it leaves only this helper; the calling
        // test goes on. Neighbouring frames lie about 10 grey levels apart, so a mean difference
        // below 4 allows for coding loss and still exposes a missing or swapped frame.
        ASSERT_EQ((int)r.grey.size(), count);
        for (int i = 0; i < count; i++)
            EXPECT_LT(meanDifference(r.grey[i],
                                     expectedGrey(W, H, first + i, r.width, r.height, limitedLuma)),
                      4.0)
                << "frame " << i;
    }
    // Members are destroyed in reverse order, so the rig goes before the directory that its files
    // lie in. Keep dir declared first.
    TempDir dir;
    std::unique_ptr<Rig> rig;
};

// The demuxer field is compared with libavformat's whole name string, which for MP4 and MOV is one
// comma-separated list.
struct ContainerCase {
    const char *label;
    const char *fileTemplate;
    const char *file;
    const char *demuxer;
    enum AVCodecID codec; /* AV_CODEC_ID_NONE: the container's default */
    bool globalHeader;    /* the container keeps the codec set-up in its header */
};

// Google Test finds this by argument type and uses it to show the parameter; without it a failure
// would print the raw bytes of the struct.
void PrintTo(const ContainerCase &c, std::ostream *os)
{
    *os << c.file;
}

class ContainerRecording : public FileWriter, public ::testing::WithParamInterface<ContainerCase> {};

TEST_P(ContainerRecording, StreamModeFileHoldsEveryArrayWithItsContentAndTimes)
{
    const ContainerCase &cc = GetParam();
    const int count = 10;
    streamFrames(cc.fileTemplate, count);
    expectNoWriteError();
    // The plugin sets this flag from the file name, and the base reads it to choose between one
    // file and a file per array.
    EXPECT_EQ(rig->plugin->supportsMultipleArrays, 1);
    Recording r = readRecording(dir.file(cc.file));
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.format, cc.demuxer);
    // AV_CODEC_ID_NONE in the table stands for "ask the library", so it is replaced before the
    // comparison.
    EXPECT_EQ(r.codec, cc.codec != AV_CODEC_ID_NONE ? cc.codec : defaultCodec(cc.file));
    EXPECT_EQ(r.width, W);
    EXPECT_EQ(r.height, H);
    if (cc.globalHeader) {
        EXPECT_GT(r.extradataSize, 0);
    }
    /* 8-bit mono arrays of the file's size go into the luma plane unconverted. */
    expectGradientFrames(r, 0, count, true);
    ASSERT_EQ((int)r.seconds.size(), count);
    // Times are taken relative to the first frame because a container need not start at zero. At
    // 25 frames per second frame 9 is due at 0.36 s; the 2 ms tolerance is small against the 40 ms
    // between frames.
    for (int i = 0; i < count; i++)
        EXPECT_NEAR(r.seconds[i] - r.seconds[0], i / 25.0, 0.002);
    // 128 is the neutral chroma value, so mono arrays must not pick up a tint.
    for (double chroma : r.chromaMean)
        EXPECT_NEAR(chroma, 128.0, 2.0);
}

INSTANTIATE_TEST_SUITE_P(
    Containers, ContainerRecording,
    ::testing::Values(
        ContainerCase{"avi", "%s%s_%3.3d.avi", "clip_000.avi", "avi", AV_CODEC_ID_MSMPEG4V2, false},
        ContainerCase{"mp4", "%s%s_%3.3d.mp4", "clip_000.mp4", "mov,mp4,m4a,3gp,3g2,mj2",
                      AV_CODEC_ID_NONE, true},
        ContainerCase{"mkv", "%s%s_%3.3d.mkv", "clip_000.mkv", "matroska,webm", AV_CODEC_ID_NONE,
                      true},
        ContainerCase{"mov", "%s%s_%3.3d.mov", "clip_000.mov", "mov,mp4,m4a,3gp,3g2,mj2",
                      AV_CODEC_ID_NONE, true},
        /* A name that names no container: AVI with its own default codec. */
        ContainerCase{"unknownExtension", "%s%s_%3.3d.xyz", "clip_000.xyz", "avi",
                      AV_CODEC_ID_MPEG4, false},
        ContainerCase{"noExtension", "%s%s_%3.3d", "clip_000", "avi", AV_CODEC_ID_MPEG4, false}),
    [](const ::testing::TestParamInfo<ContainerCase> &info) {
        // Test names may hold only letters, digits and underscores, so the label is used rather
        // than the file name with its dot.
        return std::string(info.param.label);
    });

struct ImageCase {
    const char *ext;
    enum AVCodecID codec;
    bool limitedLuma; /* the image codec takes YUV420P, so mono arrays go in unconverted */
};

void PrintTo(const ImageCase &c, std::ostream *os)
{
    *os << c.ext;
}

class ImageSeries : public FileWriter, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ImageSeries, StreamModeWritesOneImageFilePerArray)
{
    const ImageCase &ic = GetParam();
    streamFrames(std::string("%s%s_%3.3d.") + ic.ext, 3);
    expectNoWriteError();
    // Zero makes the base open a new file for each array, even in Stream mode.
    EXPECT_EQ(rig->plugin->supportsMultipleArrays, 0);
    for (int k = 0; k < 3; k++) {
        char name[64];
        snprintf(name, sizeof name, "clip_%3.3d.%s", k, ic.ext);
        Recording r = readRecording(dir.file(name));
        ASSERT_TRUE(r.opened) << name;
        EXPECT_EQ(r.codec, ic.codec) << name;
        EXPECT_EQ(r.width, W);
        EXPECT_EQ(r.height, H);
        // Each file holds one picture, so the recording's frame 0 is compared with gradient k.
        expectGradientFrames(r, k, 1, ic.limitedLuma);
    }
    // Three arrays use numbers 000 to 002. A fourth file would mean that the array published
    // before the capture was written as well.
    EXPECT_FALSE(std::filesystem::exists(dir.file(std::string("clip_003.") + ic.ext)));
}

INSTANTIATE_TEST_SUITE_P(Images, ImageSeries,
                         ::testing::Values(ImageCase{"png", AV_CODEC_ID_PNG, false},
                                           ImageCase{"jpg", AV_CODEC_ID_MJPEG, true},
                                           ImageCase{"tiff", AV_CODEC_ID_TIFF, true}),
                         [](const ::testing::TestParamInfo<ImageCase> &info) {
                             return std::string(info.param.ext);
                         });

TEST_F(FileWriter, RawVideoGoesThroughItsEncoderAndHoldsTheArraysAsLuma)
{
    /* Raw pictures have no packet convention of their own any more: the
     * rawvideo encoder turns each into one YUV420P frame. */
    std::vector<NDArray *> arrays;
    ASSERT_EQ(rig->open(dir.file("raw.yuv")), asynSuccess);
    for (int k = 0; k < 3; k++) {
        // The test keeps its reference to each array, since the pixels are compared with the file
        // after closing.
        arrays.push_back(makeMono8(pool(), W, H, k));
        EXPECT_EQ(rig->write(arrays.back()), asynSuccess);
    }
    ASSERT_EQ(rig->close(), asynSuccess);
    // YUV420P has a full-size luma plane and two chroma planes of a quarter each: 307,200 + 2 x
    // 76,800 = 460,800 bytes for 640 x 480.
    const size_t frameBytes = (size_t)W * H * 3 / 2;
    std::ifstream in(dir.file("raw.yuv"), std::ios::binary);
    // The extra parentheses round the first argument keep the line from being parsed as a function
    // declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 3 * frameBytes);
    for (int k = 0; k < 3; k++) {
        // Raw video loses nothing, so the luma must match byte for byte, without the tolerance
        // used for the lossy codecs.
        EXPECT_EQ(memcmp(bytes.data() + k * frameBytes, arrays[k]->pData, (size_t)W * H), 0)
            << "luma of frame " << k;
        // Counts the neutral bytes in both chroma planes; all 153,600 of them must be 128.
        size_t chroma = std::count(bytes.begin() + k * frameBytes + (size_t)W * H,
                                   bytes.begin() + (k + 1) * frameBytes, (char)128);
        EXPECT_EQ(chroma, frameBytes - (size_t)W * H) << "chroma of frame " << k;
        arrays[k]->release();
    }
}

TEST_F(FileWriter, SingleModeWithAutoSaveWritesEachArrayToAFileOfItsOwn)
{
    rig->set(NDFileTemplateString, std::string("%s%s_%3.3d.avi"));
    rig->set(NDFileWriteModeString, NDFileModeSingle);
    // With auto save each received array is written at once, although an AVI file could hold
    // several.
    rig->set(NDAutoSaveString, 1);
    for (int k = 0; k < 3; k++)
        rig->publish(makeMono8(pool(), W, H, k));
    expectNoWriteError();
    for (int k = 0; k < 3; k++) {
        Recording r = readRecording(dir.file("clip_00" + std::to_string(k) + ".avi"));
        ASSERT_TRUE(r.opened);
        EXPECT_EQ(r.codec, AV_CODEC_ID_MSMPEG4V2);
        expectGradientFrames(r, k, 1, true);
    }
}

TEST_F(FileWriter, SingleModeWriteFileSavesTheLastArray)
{
    rig->set(NDFileTemplateString, std::string("%s%s_%3.3d.png"));
    rig->set(NDFileWriteModeString, NDFileModeSingle);
    for (int k = 0; k < 3; k++)
        rig->publish(makeMono8(pool(), W, H, k));
    // Without auto save, publishing alone writes nothing, so the file number is still 0 when
    // WriteFile is set. File 000 therefore holds gradient 2, the last of the three.
    EXPECT_FALSE(std::filesystem::exists(dir.file("clip_000.png")));
    rig->set(NDWriteFileString, 1);
    expectNoWriteError();
    Recording r = readRecording(dir.file("clip_000.png"));
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.codec, AV_CODEC_ID_PNG);
    expectGradientFrames(r, 2, 1, false);
}

/* Image files after a video file: the base decides between one file and a
 * file per array before it opens one, so the plugin must have decided by then. */
TEST_F(FileWriter, ImagesRightAfterAnAviStreamAreEveryOneWrittenWithConsecutiveNumbers)
{
    for (NDFileMode_t imageMode : {NDFileModeCapture, NDFileModeStream}) {
        SCOPED_TRACE(imageMode == NDFileModeCapture ? "Capture" : "Stream");
        // The old rig is destroyed before the next is built; a single reset(new Rig(...)) would
        // have both alive at once. The mode in the name keeps the two rounds' names apart.
        rig.reset();
        rig.reset(new Rig(std::string("AFTER_AVI") + std::to_string(imageMode)));
        // Numbering starts again at 0 with the new rig, so each round gets a directory of its own
        // and cannot find the other's files.
        TempDir here;
        rig->set(NDFilePathString, here.path());
        rig->set(NDFileNameString, std::string("clip"));
        rig->set(NDAutoIncrementString, 1);

        streamFrames("%s%s_%3.3d.avi", 4);
        expectNoWriteError();
        // The AVI took number 0, so the images are expected as 001 to 003.
        ASSERT_EQ(rig->getInt(NDFileNumberString), 1);

        rig->set(NDFileTemplateString, std::string("%s%s_%3.3d.jpg"));
        rig->set(NDFileWriteModeString, imageMode);
        rig->set(NDFileNumCaptureString, 3);
        // Capture mode needs auto save to write its buffered arrays once the third has arrived.
        rig->set(NDAutoSaveString, 1);
        rig->set(NDFileCaptureString, 1);
        for (int k = 0; k < 3; k++)
            rig->publish(makeMono8(pool(), W, H, k));
        EXPECT_EQ(rig->getInt(NDFileCaptureString), 0) << "three arrays end the capture";
        expectNoWriteError();

        EXPECT_EQ(readRecording(here.path() + "/clip_000.avi").grey.size(), 4u);
        for (int k = 0; k < 3; k++) {
            std::string name = here.path() + "/clip_00" + std::to_string(k + 1) + ".jpg";
            Recording r = readRecording(name);
            ASSERT_TRUE(r.opened) << name;
            expectGradientFrames(r, k, 1, true);
        }
        EXPECT_FALSE(std::filesystem::exists(here.path() + "/clip_004.jpg"));
        EXPECT_EQ(rig->getInt(NDFileNumberString), 4);
        // Eight arrays were published, but the one sent before the AVI capture began is not
        // counted.
        EXPECT_EQ(rig->getInt(NDArrayCounterString), 4 + 3) << "arrays written";
    }
}

TEST_F(FileWriter, AnAviStreamRightAfterImagesGoesIntoOneFile)
{
    streamFrames("%s%s_%3.3d.png", 2);
    // The images took numbers 0 and 1, so the AVI is 002 and the next number is 3. A
    // file-per-array choice left over from the images would spread the five arrays over several
    // files.
    streamFrames("%s%s_%3.3d.avi", 5);
    expectNoWriteError();
    EXPECT_TRUE(std::filesystem::exists(dir.file("clip_001.png")));
    EXPECT_EQ(readRecording(dir.file("clip_002.avi")).grey.size(), 5u);
    EXPECT_EQ(rig->getInt(NDFileNumberString), 3);
}

TEST_F(FileWriter, CaptureModeWritesTheCapturedArraysIntoOneFile)
{
    rig->set(NDFileTemplateString, std::string("%s%s_%3.3d.mkv"));
    rig->set(NDFileWriteModeString, NDFileModeCapture);
    rig->set(NDFileNumCaptureString, 5);
    rig->set(NDAutoSaveString, 1);
    rig->set(NDFileCaptureString, 1);
    // Two arrays more than requested are published: the capture has to stop by itself at five and
    // ignore the rest.
    for (int k = 0; k < 7; k++)
        rig->publish(makeMono8(pool(), W, H, k));
    expectNoWriteError();
    EXPECT_EQ(rig->getInt(NDFileNumCapturedString), 5);
    Recording r = readRecording(dir.file("clip_000.mkv"));
    ASSERT_TRUE(r.opened);
    expectGradientFrames(r, 0, 5, true);
    EXPECT_FALSE(std::filesystem::exists(dir.file("clip_001.mkv")));
}

TEST_F(FileWriter, ZeroCopyArrayFollowedByScaledOnesLeavesSourcesAndNeutralChromaIntact)
{
    std::vector<NDArray *> arrays = {
        makeMono8(pool(), W, H, 0),     /* zero-copy */
        makeMono8(pool(), 320, 240, 1), /* scaled into the plugin's buffer */
        makeRGB8(pool(), 320, 240, 2),  /* colour, scaled */
        makeMono16(pool(), W, H, 3),    /* 16-bit, converted */
        makeMono8(pool(), W, H, 4),     /* zero-copy again */
    };
    // Copies are taken before the first write, because zero-copy uses an array's own memory as the
    // luma plane and any write into it would change the source.
    std::vector<std::vector<uint8_t>> before;
    for (NDArray *a : arrays) {
        const uint8_t *p = static_cast<const uint8_t *>(a->pData);
        before.emplace_back(p, p + a->dataSize);
    }
    ASSERT_EQ(rig->open(dir.file("mixed.avi")), asynSuccess);
    for (NDArray *a : arrays)
        EXPECT_EQ(rig->write(a), asynSuccess);
    ASSERT_EQ(rig->close(), asynSuccess);
    for (size_t i = 0; i < arrays.size(); i++) {
        EXPECT_EQ(memcmp(arrays[i]->pData, before[i].data(), before[i].size()), 0) << "array " << i;
        arrays[i]->release();
    }
    Recording r = readRecording(dir.file("mixed.avi"));
    ASSERT_EQ(r.grey.size(), 5u);
    const int sizes[5][2] = {{W, H}, {320, 240}, {320, 240}, {W, H}, {W, H}};
    // Only 8-bit mono arrays of the file's size go in unconverted, which is true of the first and
    // the last. The others are converted, so their grey values are expected without the
    // limited-range reading.
    const bool zeroCopy[5] = {true, false, false, false, true};
    for (int k = 0; k < 5; k++) {
        EXPECT_LT(
            meanDifference(r.grey[k], expectedGrey(sizes[k][0], sizes[k][1], k, W, H, zeroCopy[k])),
            4.0)
            << "frame " << k;
        // A zero-copy array supplies luma alone, so frame 4 also shows whether the chroma planes
        // are still neutral after the converted arrays before it.
        EXPECT_NEAR(r.chromaMean[k], 128.0, 2.0) << "frame " << k;
    }
}

TEST_F(FileWriter, EachFileChoosesItsCodecFromItsOwnName)
{
    // The list returns to .avi at the end to show that the choices made for the files in between
    // leave nothing behind.
    const struct {
        const char *name;
        enum AVCodecID codec;
    } files[] = {{"first.avi", AV_CODEC_ID_MSMPEG4V2},
                 {"second.xyz", AV_CODEC_ID_MPEG4},
                 {"third.mp4", defaultCodec("third.mp4")},
                 {"fourth.png", AV_CODEC_ID_PNG},
                 {"fifth.avi", AV_CODEC_ID_MSMPEG4V2}};
    for (const auto &f : files) {
        ASSERT_EQ(rig->open(dir.file(f.name)), asynSuccess) << f.name;
        NDArray *a = makeMono8(pool(), W, H, 1);
        EXPECT_EQ(rig->write(a), asynSuccess);
        a->release();
        ASSERT_EQ(rig->close(), asynSuccess);
        Recording r = readRecording(dir.file(f.name));
        EXPECT_EQ(r.codec, f.codec) << f.name;
        EXPECT_EQ(r.grey.size(), 1u) << f.name;
    }
}

TEST_F(FileWriter, FileNamesLongerThan1023CharactersAreKeptWhole)
{
    std::string folder = dir.path();
    // Five components of 201 characters with their slashes make 1,005, and the file name with its
    // slash adds 19, so the total is 1,024 plus the temporary directory's path. Splitting it up
    // keeps each component below the usual 255-character limit.
    for (int i = 0; i < 5; i++)
        folder += "/" + std::string(200, (char)('a' + i));
    std::filesystem::create_directories(folder);
    const std::string name = folder + "/long-name-clip.mkv";
    ASSERT_GT(name.size(), 1023u);
    ASSERT_EQ(rig->open(name), asynSuccess);
    NDArray *a = makeMono8(pool(), W, H, 0);
    EXPECT_EQ(rig->write(a), asynSuccess);
    a->release();
    ASSERT_EQ(rig->close(), asynSuccess);
    EXPECT_EQ(readRecording(name).grey.size(), 1u);
}

TEST_F(FileWriter, FreshPluginRecordsAtTheInitialSizeAndRate)
{
    // SetUp changes neither size nor rate, so these are the plugin's own starting values.
    EXPECT_EQ(rig->getInt(zeltoFileBitrateString), 4000000);
    EXPECT_EQ(rig->getInt(zeltoFileFPSString), 25);
    EXPECT_EQ(rig->getInt(zeltoFileWidthString), 640);
    EXPECT_EQ(rig->getInt(zeltoFileHeightString), 480);
    streamFrames("%s%s_%3.3d.mp4", 3);
    Recording r = readRecording(dir.file("clip_000.mp4"));
    EXPECT_EQ(r.width, 640);
    EXPECT_EQ(r.height, 480);
    ASSERT_EQ(r.seconds.size(), 3u);
    // Three frames span two intervals, 0.08 s at 25 frames per second.
    EXPECT_NEAR(r.seconds[2] - r.seconds[0], 2 / 25.0, 0.002);
}

TEST_F(FileWriter, SizeAndRateChangesWhileAFileIsOpenApplyToTheNextFile)
{
    rig->set(zeltoFileFPSString, 10);
    ASSERT_EQ(rig->open(dir.file("a.mkv")), asynSuccess);
    // These changes arrive between open and the first write, so a.mkv must keep 640 and 10 frames
    // per second (0.1 s apart), while b.mkv gets 320 x 240 and 50 (0.02 s apart).
    rig->set(zeltoFileWidthString, 320);
    rig->set(zeltoFileHeightString, 240);
    rig->set(zeltoFileFPSString, 50);
    for (int k = 0; k < 2; k++) {
        NDArray *a = makeMono8(pool(), W, H, k);
        EXPECT_EQ(rig->write(a), asynSuccess);
        a->release();
    }
    ASSERT_EQ(rig->close(), asynSuccess);
    ASSERT_EQ(rig->open(dir.file("b.mkv")), asynSuccess);
    for (int k = 0; k < 2; k++) {
        NDArray *a = makeMono8(pool(), W, H, k);
        EXPECT_EQ(rig->write(a), asynSuccess);
        a->release();
    }
    ASSERT_EQ(rig->close(), asynSuccess);
    Recording a = readRecording(dir.file("a.mkv")), b = readRecording(dir.file("b.mkv"));
    EXPECT_EQ(a.width, 640);
    EXPECT_EQ(b.width, 320);
    EXPECT_EQ(b.height, 240);
    ASSERT_EQ(a.seconds.size(), 2u);
    ASSERT_EQ(b.seconds.size(), 2u);
    EXPECT_NEAR(a.seconds[1] - a.seconds[0], 0.1, 0.002);
    EXPECT_NEAR(b.seconds[1] - b.seconds[0], 0.02, 0.002);
    // The array is larger than the new picture size, so it is scaled rather than passed through,
    // hence false for limited luma.
    EXPECT_LT(meanDifference(b.grey[1], expectedGrey(W, H, 1, 320, 240, false)), 4.0);
}

}  // namespace
