/* Failures of the file plugin: each is reported, returns asynError where it
 * stops the work, leaks nothing and leaves the plugin usable. */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "file_support.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace filetest;

namespace {

// Picture size of the test arrays. OpenReasons also puts it back into the plugin's width and
// height parameters before it records again.
const int W = 640, H = 480;

// The libav log level is process-wide, so setting it once before the first test keeps the
// libraries' own log lines out of the output of every test here.
struct QuietLibraries : ::testing::Environment {
    void SetUp() override { av_log_set_level(AV_LOG_QUIET); }
};
// The variable exists only so that the call runs during static initialisation, before main starts
// the tests. GoogleTest takes ownership of the environment and deletes it, so nothing here may
// free it.
const auto *quiet = ::testing::AddGlobalTestEnvironment(new QuietLibraries);

// Every test gets a new temporary directory and a new Rig holding the array source and the file
// plugin, so trace text, parameters and pool counts start afresh. Tests drive the plugin in two
// ways: open, write and close called directly, or parameters set and arrays published as a capture
// would. Most end in expectUsable, which proves that the failure left nothing behind.
class FileErrors : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The rig is named after the running test.
        rig.reset(new Rig(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A regular file that some tests use as if it were a directory: opening
        // "plain.txt/clip.mp4" then fails with "Not a directory" rather than "No such file or
        // directory".
        std::ofstream(dir.file("plain.txt")) << "not a directory\n";
    }
    // Test arrays come from the source's pool and not from pluginPool(), so the buffer counts
    // checked on the plugin's pool concern only what was allocated there.
    NDArrayPool *pool() { return rig->source->pNDArrayPool; }
    NDArrayPool *pluginPool() { return rig->plugin->pNDArrayPool; }
    /* Writes `count` gradient arrays into the open file. */
    void writeFrames(int count, asynStatus expected = asynSuccess)
    {
        // The test's own reference is released whether or not the write was accepted. With
        // asynError expected, each of the `count` writes has to fail, not just the first.
        for (int k = 0; k < count; k++) {
            NDArray *a = makeMono8(pool(), W, H, k);
            EXPECT_EQ(rig->write(a), expected);
            a->release();
        }
    }
    /* Stream mode into path, name and template, with an array received, so
     * that CAPTURE 1 opens the file. */
    void prepareStream(const std::string &path, const std::string &name,
                       const std::string &fileTemplate)
    {
        rig->set(NDFilePathString, path);
        rig->set(NDFileNameString, name);
        rig->set(NDFileTemplateString, fileTemplate);
        rig->set(NDFileWriteModeString, NDFileModeStream);
        // Published while capture is still off, so this array only supplies what the open needs
        // and is not recorded: tests that publish three more after CAPTURE 1 read back three, not
        // four.
        rig->publish(makeMono8(pool(), W, H, 0));
    }
    /* The plugin is closed, holds no work array, and records the next file. */
    void expectUsable()
    {
        // Equal counts mean that every buffer the pool has allocated is back on its free list. A
        // work array kept by a failed open would make the second number smaller.
        EXPECT_EQ(pluginPool()->getNumBuffers(), pluginPool()->getNumFree());
        // The trace accumulates over the test, so silence is checked by comparing it before and
        // after the call rather than with an empty string.
        std::string before = rig->trace();
        EXPECT_EQ(rig->close(), asynError);
        EXPECT_EQ(rig->trace(), before) << "closeFile with no file open reports nothing";
        NDArray *a = makeMono8(pool(), W, H, 0);
        EXPECT_EQ(rig->write(a), asynError);
        a->release();
        EXPECT_NE(rig->trace().find("zeltoFile:writeFile: video stream not setup properly\n"),
                  std::string::npos);
        // A failed ASSERT leaves only this helper, not the calling test, which is why callers make
        // it their last step.
        ASSERT_EQ(rig->open(dir.file("after.mkv")), asynSuccess);
        writeFrames(2);
        // The close comes before both the reading and the last pool check: it finishes the file,
        // and the work array must be free again after it.
        ASSERT_EQ(rig->close(), asynSuccess);
        EXPECT_EQ(readRecording(dir.file("after.mkv")).grey.size(), 2u);
        EXPECT_EQ(pluginPool()->getNumBuffers(), pluginPool()->getNumFree());
    }
    // Declared before the rig and therefore destroyed after it: the plugin is gone before its
    // directory goes.
    TempDir dir;
    std::unique_ptr<Rig> rig;
};

// One row of the failing-open table. A "%s" in the message stands for the full file name, which is
// known only once the temporary directory exists.
struct OpenFailure {
    const char *label;
    const char *name; /* relative to the test directory, or absolute */
    int mode;
    const char *param; /* a parameter set before the open, or null */
    int value;
    const char *message; /* expected in the trace; "" for none */
    // Looked for in the captured standard output; "" matches any output, so such a row does not
    // demand silence there.
    const char *stdoutText;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of the raw
// bytes of the struct.
void PrintTo(const OpenFailure &f, std::ostream *os)
{
    *os << f.label;
}

// FileErrors derives from the plain Test class, so the parameter is mixed in through
// WithParamInterface instead of TestWithParam.
class OpenFailures : public FileErrors, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenFailures, OpenFailsWithItsMessageAndLeavesThePluginUsable)
{
    const OpenFailure &f = GetParam();
    std::string name = f.name[0] == '/' ? f.name : dir.file(f.name);
    if (f.param)
        rig->set(f.param, f.value);
    ::testing::internal::CaptureStdout();
    // Three attempts in a row, so that state left by one failed open would show in the next, and a
    // leak would add up before expectUsable counts the buffers. Only EXPECT is used while stdout
    // is captured: an early return would leave the capture running, and GoogleTest allows one at a
    // time.
    for (int attempt = 0; attempt < 3; attempt++)
        EXPECT_EQ(rig->open(name, f.mode), asynError);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string trace = rig->trace();
    // An empty message means that the open must fail silently. That needs a comparison of the
    // whole trace, as a search for "" succeeds in any text.
    if (*f.message) {
        std::string expected = std::string(f.message);
        size_t at = expected.find("%s");
        if (at != std::string::npos)
            expected.replace(at, 2, name);
        // A search and not a comparison, since the trace holds the output of all three attempts.
        EXPECT_NE(trace.find(expected), std::string::npos) << trace;
    } else {
        EXPECT_EQ(trace, "");
    }
    EXPECT_NE(out.find(f.stdoutText), std::string::npos) << out;
    if (f.param)
        rig->set(f.param, f.param == std::string(zeltoFileFPSString) ? 25 : 640);
    expectUsable();
}

// Read and append opens are refused without a message. The append row sets the write bit too,
// showing that the write bit does not make an append acceptable.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenFailures,
    ::testing::Values(
        OpenFailure{"readMode", "clip.avi", NDFileModeRead, nullptr, 0, "", ""},
        OpenFailure{"appendMode", "clip.avi", NDFileModeWrite | NDFileModeAppend, nullptr, 0, "", ""},
        OpenFailure{"audioOnlyName", "sound.wav", NDFileModeWrite, nullptr, 0,
                    "zeltoFile:openFile: Selected codec cannot write video\n", ""},
        /* MP3 files take pictures only as cover art beside their sound. */
        OpenFailure{"audioOnlyNameWithCoverArt", "sound.mp3", NDFileModeWrite, nullptr, 0,
                    "zeltoFile:openFile: error writing header of %s\n",
                    "Could not write header for output file (incorrect codec parameters ?)"},
        OpenFailure{"missingDirectory", "missing/clip.avi", NDFileModeWrite, nullptr, 0,
                    "zeltoFile:openFile: error opening file %s\n", ""},
        OpenFailure{"fileInPlaceOfDirectory", "plain.txt/clip.mp4", NDFileModeWrite, nullptr, 0,
                    "zeltoFile:openFile: error opening file %s\n", ""},
        /* VC-1 test files: no encoder for their codec, and the container takes
         * nothing else, so the header cannot be written. */
        OpenFailure{"noEncoderForTheContainer", "clip.rcv", NDFileModeWrite, nullptr, 0,
                    "zeltoFile:openFile: error writing header of %s\n",
                    "Codec cannot be found, trying msmpeg4v2\n"
                    "Could not write header for output file (incorrect codec parameters ?)"}),
    [](const ::testing::TestParamInfo<OpenFailure> &info) { return std::string(info.param.label); });

/* WRITE_MESSAGE after a failed open through the base: the file's name and the
 * reason, the codec library's own where it gives one. */
struct OpenReason {
    const char *label;
    const char *name;   /* relative to the test directory */
    // Set as the plugin's width and height before the open; only the row with the oversized
    // picture differs from W and H.
    int width, height;  /* the picture size in the file */
    const char *reason; /* what follows "error opening file NAME: " */
};

void PrintTo(const OpenReason &r, std::ostream *os)
{
    *os << r.label;
}

class OpenReasons : public FileErrors, public ::testing::WithParamInterface<OpenReason> {};

// The open goes through the capture parameter and not rig->open, because the result under test is
// what the write status and message parameters hold afterwards.
TEST_P(OpenReasons, WriteMessageCarriesTheReasonOfAFailedOpen)
{
    const OpenReason &r = GetParam();
    rig->set(zeltoFileWidthString, r.width);
    rig->set(zeltoFileHeightString, r.height);
    // The name parameter is empty and the file name sits in the template: "%s%s" followed by
    // "sound.wav" gives the directory, nothing, then "sound.wav".
    prepareStream(dir.path(), "", std::string("%s%s") + r.name);
    ::testing::internal::CaptureStdout();
    // Starts the capture, which opens the file and fails. The captured output is dropped, as it is
    // not under test here.
    rig->set(NDFileCaptureString, 1);
    ::testing::internal::GetCapturedStdout();
    // A failed open must switch the capture off again, or the plugin would look as if it were
    // recording with no file.
    EXPECT_EQ(rig->getInt(NDFileCaptureString), 0);
    EXPECT_EQ(rig->getInt(NDFileWriteStatusString), 1);
    EXPECT_EQ(rig->getString(NDFileWriteMessageString),
              "error opening file " + dir.file(r.name) + ": " + r.reason);
    // expectUsable opens a file at the plugin's current size, so the 16384x16384 row would fail
    // there too if the size were not put back.
    rig->set(zeltoFileWidthString, W);
    rig->set(zeltoFileHeightString, H);
    expectUsable();
}

// Reasons from the file system stand alone, while those from the codec library follow the step
// that failed, as in "could not open codec: ...". The oversized picture uses a name that is
// otherwise fine, so the size alone causes the failure.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenReasons,
    ::testing::Values(
        OpenReason{"missingDirectory", "missing/clip.avi", W, H, "No such file or directory"},
        OpenReason{"fileInPlaceOfDirectory", "plain.txt/clip.mp4", W, H, "Not a directory"},
        OpenReason{"audioOnlyName", "sound.wav", W, H, "Selected codec cannot write video"},
        OpenReason{"pictureTooLargeForTheCodecLibrary", "clip.mp4", 16384, 16384,
                   "could not open codec: Picture size 16384x16384 is invalid"},
        OpenReason{"noEncoderForTheContainer", "clip.rcv", W, H,
                   "could not write header: Only WMV3 is accepted!"},
        OpenReason{"audioOnlyNameWithCoverArt", "sound.mp3", W, H,
                   "could not write header: No audio stream present."}),
    [](const ::testing::TestParamInfo<OpenReason> &info) { return std::string(info.param.label); });

TEST_F(FileErrors, AReasonForALongFileNameFitsWriteMessageWithTheNamesEnd)
{
    // 8 + 300 + 8 = 316 characters, more than the message can hold even without the directory. The
    // last component is longer than common file systems allow, but the lookup stops earlier, at
    // the missing directory, hence the reason expected below.
    const std::string name = "missing/" + std::string(300, 'x') + "_end.avi";
    prepareStream(dir.path(), "", "%s%s" + name);
    rig->set(NDFileCaptureString, 1);
    std::string message = rig->getString(NDFileWriteMessageString);
    EXPECT_EQ(message.size(), 255u) << message;
    // rfind from position 0 matches only at the start. The front of the name is cut and "..." put
    // in its place. Of the 255 characters, 19 go to "error opening file ", 3 to the dots and 27 to
    // ": No such file or directory", which leaves 206 for the end of the name.
    EXPECT_EQ(message.rfind("error opening file ...xxx", 0), 0u) << message;
    const std::string end = "xxx_end.avi: No such file or directory";
    // Compares the tail only: both the extension and the reason have to survive the cut.
    EXPECT_EQ(message.compare(message.size() - end.size(), end.size(), end), 0) << message;
}

/* Failures that only a lack of memory or a codec missing from the build can
 * cause, brought about through the plugin's table of library calls. */
struct LibraryFailure {
    const char *label;
    // Replaces one or more entries of the call table. A plain function pointer is enough because
    // the lambdas in the table capture nothing.
    void (*breakLibrary)(zeltoFileCalls *calls);
    const char *message;
    const char *stdoutText;
};

void PrintTo(const LibraryFailure &f, std::ostream *os)
{
    *os << f.label;
}

class LibraryFailures : public FileErrors, public ::testing::WithParamInterface<LibraryFailure> {
protected:
    // The call table is global. Restoring it here covers a test that ends early, so that no later
    // test meets a broken library.
    void TearDown() override { zeltoFileLibrary = saved; }
    // Copied when the fixture is constructed, before the test body changes the table, so it holds
    // the working calls.
    zeltoFileCalls saved = zeltoFileLibrary;
};

TEST_P(LibraryFailures, OpenFailsWithItsMessageLeaksNothingAndTheNextOpenWorks)
{
    const LibraryFailure &f = GetParam();
    // Done after SetUp has built the rig, so the broken call is met by the opens below.
    f.breakLibrary(&zeltoFileLibrary);
    ::testing::internal::CaptureStdout();
    for (int attempt = 0; attempt < 3; attempt++)
        EXPECT_EQ(rig->open(dir.file("clip.avi")), asynError);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string expected = f.message;
    size_t at = expected.find("%s");
    if (at != std::string::npos)
        expected.replace(at, 2, dir.file("clip.avi"));
    EXPECT_NE(rig->trace().find(expected), std::string::npos) << rig->trace();
    EXPECT_NE(out.find(f.stdoutText), std::string::npos) << out;
    // Restored here and not left to TearDown, because expectUsable needs an open that succeeds.
    zeltoFileLibrary = saved;
    expectUsable();
}

INSTANTIATE_TEST_SUITE_P(
    Table, LibraryFailures,
    ::testing::Values(
        LibraryFailure{"noOutputFormat",
                       [](zeltoFileCalls *calls) {
                           // The return type is written out because a lambda that returns only
                           // nullptr would deduce std::nullptr_t and not convert to the table's
                           // pointer type.
                           calls->guessFormat = [](const char *, const char *,
                                                   const char *) -> const AVOutputFormat * {
                               return nullptr;
                           };
                       },
                       "zeltoFile:openFile: Could not find suitable output format for '%s'\n", ""},
        LibraryFailure{"noContainerContext",
                       [](zeltoFileCalls *calls) {
                           calls->allocOutputContext = [](AVFormatContext **oc,
                                                          const AVOutputFormat *, const char *,
                                                          const char *) {
                               *oc = nullptr;
                               // Fails as the real call does: a null context together with a
                               // negative error code, so the caller may test either.
                               return AVERROR(ENOMEM);
                           };
                       },
                       "zeltoFile:openFile: Memory error: Cannot allocate context\n", ""},
        LibraryFailure{"noStream",
                       [](zeltoFileCalls *calls) {
                           // The stream is requested for an existing container context, so this
                           // failure comes when there is already something to free.
                           calls->newStream = [](AVFormatContext *, const AVCodec *) -> AVStream * {
                               return nullptr;
                           };
                       },
                       "zeltoFile:openFile: Could not alloc stream\n", ""},
        LibraryFailure{"noEncoderAtAll",
                       [](zeltoFileCalls *calls) {
                           // Both lookups, by id and by name, must find nothing; an encoder from
                           // either could let the open go on.
                           calls->findEncoder = [](enum AVCodecID) -> const AVCodec * {
                               return nullptr;
                           };
                           calls->findEncoderByName = [](const char *) -> const AVCodec * {
                               return nullptr;
                           };
                       },
                       "zeltoFile:openFile: Could not open any codecs\n",
                       "Codec cannot be found, trying msmpeg4v2\n"},
        LibraryFailure{"noEncoderContext",
                       [](zeltoFileCalls *calls) {
                           calls->allocCodecContext = [](const AVCodec *) -> AVCodecContext * {
                               return nullptr;
                           };
                       },
                       "zeltoFile:openFile: Memory error: Cannot allocate context\n", ""},
        LibraryFailure{"streamParametersRefused",
                       [](zeltoFileCalls *calls) {
                           // Takes its values from an encoder context, so this is a late failure:
                           // container, stream and encoder context all exist and have to be
                           // released.
                           calls->parametersFromContext = [](AVCodecParameters *,
                                                             const AVCodecContext *) {
                               return AVERROR(ENOMEM);
                           };
                       },
                       "zeltoFile:openFile: Invalid output format parameters\n", ""}),
    [](const ::testing::TestParamInfo<LibraryFailure> &info) {
        // The label becomes part of the test's name, so it must be unique within its table and
        // hold only letters, digits and underscores.
        return std::string(info.param.label);
    });

TEST_F(FileErrors, ReadOrAppendOpenCreatesNoFile)
{
    EXPECT_EQ(rig->open(dir.file("r.avi"), NDFileModeRead), asynError);
    // Append alone here, without the write bit that the table row combines it with.
    EXPECT_EQ(rig->open(dir.file("a.avi"), NDFileModeAppend), asynError);
    EXPECT_FALSE(std::filesystem::exists(dir.file("r.avi")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("a.avi")));
}

TEST_F(FileErrors, OpenFailsWhenThePoolHasNoRoomForTheWorkArray)
{
    /* The plugin's pool holds at most two arrays. */
    size_t dims[1] = {16};
    // Two small arrays are enough, because the limit that matters counts arrays and not bytes.
    // Both stay held during the open, so the plugin's own allocation finds no room.
    NDArray *a = pluginPool()->alloc(1, dims, NDInt8, 0, nullptr);
    NDArray *b = pluginPool()->alloc(1, dims, NDInt8, 0, nullptr);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(rig->open(dir.file("clip.avi")), asynError);
    EXPECT_NE(rig->trace().find("zeltoFile:openFile: error allocating arrays\n"), std::string::npos);
    // Both go back before expectUsable, whose first check wants every buffer free and whose open
    // needs room for the work array.
    a->release();
    b->release();
    expectUsable();
}

TEST_F(FileErrors, WriteAndCloseBeforeAnyOpenFindNoFile)
{
    expectUsable();
}

TEST_F(FileErrors, CloseTwiceFailsTheSecondTimeSilently)
{
    ASSERT_EQ(rig->open(dir.file("twice.avi")), asynSuccess);
    writeFrames(1);
    EXPECT_EQ(rig->close(), asynSuccess);
    std::string before = rig->trace();
    EXPECT_EQ(rig->close(), asynError);
    EXPECT_EQ(rig->trace(), before);
}

TEST_F(FileErrors, UnsupportedArraysMidFileAreRefusedAndTheFileGoesOn)
{
    ASSERT_EQ(rig->open(dir.file("mixed.avi")), asynSuccess);
    writeFrames(2);
    // The first two have an element type that is not accepted; the other three are 8-bit but have
    // dimensions that do not fit their colour mode: four colour planes, RGB1 with no colour
    // dimension, and a single row.
    std::vector<NDArray *> bad = {
        makeArray(pool(), NDFloat32, {(size_t)W, (size_t)H}, NDColorModeMono),
        makeArray(pool(), NDInt32, {(size_t)W, (size_t)H}, NDColorModeMono),
        makeArray(pool(), NDUInt8, {4, (size_t)W, (size_t)H}, NDColorModeRGB1),
        makeArray(pool(), NDUInt8, {(size_t)W, (size_t)H}, NDColorModeRGB1),
        makeArray(pool(), NDUInt8, {(size_t)W}, NDColorModeMono),
    };
    for (NDArray *a : bad) {
        EXPECT_EQ(rig->write(a), asynError);
        a->release();
    }
    // Written without reopening: the five refusals must have left the same file open.
    writeFrames(1);
    EXPECT_EQ(rig->close(), asynSuccess);
    std::string trace = rig->trace();
    EXPECT_NE(trace.find("zeltoFile:formatArray: only 8 or 16-bit data is supported\n"),
              std::string::npos);
    EXPECT_NE(trace.find("zeltoFile:formatArray: unsupported array structure\n"), std::string::npos);
    size_t count = 0;
    // Counts the occurrences. Stepping one character past each match keeps find from returning the
    // same place for ever. Each refused array must add this line once, so five are expected.
    for (size_t at = 0; (at = trace.find("zeltoFile:writeFile: Could not format array for correct "
                                         "pix_fmt for codec\n",
                                         at)) != std::string::npos;
         at++)
        count++;
    EXPECT_EQ(count, bad.size());
    Recording r = readRecording(dir.file("mixed.avi"));
    // Two arrays before the refusals and one after; a refused array leaves no picture in the file.
    EXPECT_EQ(r.grey.size(), 3u);
}

TEST_F(FileErrors, StreamingIntoAMissingDirectorySetsTheWriteStatusAndTheNextCaptureWorks)
{
    // 0 means no fixed count: the recording runs until capture is set to 0.
    rig->set(NDFileNumCaptureString, 0);
    prepareStream(dir.file("missing"), "clip", "%s%s_%3.3d.mp4");
    rig->set(NDFileCaptureString, 1);
    EXPECT_EQ(rig->getInt(NDFileWriteStatusString), 1);
    EXPECT_NE(rig->getString(NDFileWriteMessageString).find("error opening file"), std::string::npos)
        << rig->getString(NDFileWriteMessageString);
    EXPECT_EQ(rig->getInt(NDFileCaptureString), 0);
    // Only the path changes. Name, template and write mode stay as they were, and the error status
    // of the failed capture has to clear by itself.
    rig->set(NDFilePathString, dir.path());
    rig->set(NDFileCaptureString, 1);
    for (int k = 0; k < 3; k++)
        rig->publish(makeMono8(pool(), W, H, k));
    // Stopping the capture closes the file; an MP4 cannot be read before that.
    rig->set(NDFileCaptureString, 0);
    EXPECT_EQ(rig->getInt(NDFileWriteStatusString), 0) << rig->getString(NDFileWriteMessageString);
    EXPECT_EQ(readRecording(dir.file("clip_000.mp4")).grey.size(), 3u);
}

TEST_F(FileErrors, ADirectoryRemovedMidRecordingStopsTheCaptureOnceAndTheNextCaptureWorks)
{
    const std::string gone = dir.file("gone");
    std::filesystem::create_directory(gone);
    rig->set(NDFileNumCaptureString, 0);
    prepareStream(gone, "clip", "%s%s_%3.3d.mp4");
    rig->set(NDFileCaptureString, 1);
    for (int k = 0; k < 3; k++)
        rig->publish(makeMono8(pool(), W, H, k));
    ASSERT_EQ(rig->getInt(NDFileWriteStatusString), 0) << rig->getString(NDFileWriteMessageString);
    // Read while the recording is good, because the messages expected below must name this very
    // file.
    std::string file = rig->getString(NDFullFileNameString);
    ASSERT_TRUE(std::filesystem::exists(file));

    // On POSIX an open file can lose its directory entry and still accept writes through its
    // descriptor, so the write calls alone would not reveal the loss.
    std::filesystem::remove_all(gone);
    // The first of these is the fourth array of the recording and meets the failure. The other two
    // arrive with the capture already off and must add no further report.
    for (int k = 3; k < 6; k++)
        rig->publish(makeMono8(pool(), W, H, k));
    EXPECT_EQ(rig->getInt(NDFileCaptureString), 0) << "the capture ends at the failed write";
    EXPECT_EQ(rig->getInt(NDFileWriteStatusString), 1);
    // The fourth array counts as written although its file is gone, hence "0 of the 4".
    EXPECT_EQ(rig->getString(NDFileWriteMessageString),
              "error writing file " + file +
                  ": the file was removed or renamed (or its directory); the recording stopped; "
                  "the file holds 0 of the 4 arrays written");
    EXPECT_EQ(rig->getInt(NDFileNumCapturedString), 0) << "no array is left in any file";
    std::string trace = rig->trace();
    EXPECT_NE(trace.find("zeltoFile:writeFile: file " + file +
                         " is gone (its directory was removed or it was renamed)\n"),
              std::string::npos)
        << trace;
    /* The plugin's line and the base's, once. */
    EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 2) << trace;
    // The plugin must not create the directory again in order to finish the file.
    EXPECT_FALSE(std::filesystem::exists(gone));

    rig->set(NDFilePathString, dir.path());
    rig->set(NDFileCaptureString, 1);
    for (int k = 0; k < 3; k++)
        rig->publish(makeMono8(pool(), W, H, k));
    // Checked while still recording and again after the stop, so an error at a write can be told
    // from one at the close.
    EXPECT_EQ(rig->getInt(NDFileWriteStatusString), 0) << rig->getString(NDFileWriteMessageString);
    rig->set(NDFileCaptureString, 0);
    EXPECT_EQ(rig->getInt(NDFileWriteStatusString), 0) << rig->getString(NDFileWriteMessageString);
    EXPECT_EQ(readRecording(rig->getString(NDFullFileNameString)).grey.size(), 3u);
    EXPECT_EQ(rig->getInt(NDFileNumCapturedString), 3);
    EXPECT_EQ(pluginPool()->getNumBuffers(), pluginPool()->getNumFree());
}

TEST_F(FileErrors, AFileRenamedMidRecordingIsFinishedAtTheNextWriteWithWhatItHolds)
{
    ASSERT_EQ(rig->open(dir.file("moved.avi")), asynSuccess);
    writeFrames(2);
    // The open descriptor follows the file to its new name, so what was recorded and the finishing
    // data end up in elsewhere.avi.
    std::filesystem::rename(dir.file("moved.avi"), dir.file("elsewhere.avi"));
    std::string before = rig->trace();
    // The first write notices the rename, finishes the file and reports it; the next two fail too
    // but add no line.
    writeFrames(3, asynError);
    std::string traced = rig->trace().substr(before.size());
    EXPECT_EQ(std::count(traced.begin(), traced.end(), '\n'), 1) << "once: " << traced;
    // The caller still owes a close after the failed write, and it succeeds although the file is
    // already complete. Only a further close, the first step of expectUsable, finds no file.
    EXPECT_EQ(rig->close(), asynSuccess) << "finished at the failed write";
    EXPECT_EQ(readRecording(dir.file("elsewhere.avi")).grey.size(), 2u);
    expectUsable();
}

TEST_F(FileErrors, AnImageIntoAMissingDirectoryFailsAtTheWrite)
{
    /* Image files are opened by the image muxer itself, when the picture comes. */
    ASSERT_EQ(rig->open(dir.file("missing/one.png"), NDFileModeWrite), asynSuccess);
    writeFrames(1, asynError);
    EXPECT_NE(rig->trace().find("zeltoFile:writeFile: Error while writing video frame\n"),
              std::string::npos);
    // The result is ignored: the test asks only that the plugin can be used afterwards.
    rig->close();
    expectUsable();
}

// The parameter is the file extension, which selects the container.
class FullDisk : public FileErrors, public ::testing::WithParamInterface<const char *> {};

TEST_P(FullDisk, StopsTheCaptureWithTheReasonKeepsAPlayableFileAndTheNextCaptureWorks)
{
    /* A process of its own: the file-size limit must not touch this one, and a
     * multi-threaded process may only exec after a fork. */
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(FULL_DISK_CHILD, FULL_DISK_CHILD, dir.path().c_str(), "2097152", GetParam(),
              (char *)nullptr);
        // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from
        // the parent, which would otherwise run or be flushed twice; 127 is the shell's customary
        // status for a command that could not be run.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit status has a meaning only after a normal exit, so a child killed by a signal fails
    // here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "first failed check (the child says which)";
}

INSTANTIATE_TEST_SUITE_P(Containers, FullDisk, ::testing::Values(".mp4", ".avi"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             // Skips the dot, which a test name may not contain: ".mp4" becomes
                             // "mp4".
                             return std::string(info.param + 1);
                         });

}  // namespace
