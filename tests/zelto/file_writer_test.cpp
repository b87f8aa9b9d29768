/* Recording through the NDPluginFile base in Single, Capture and Stream mode,
 * read back with libavformat and libavcodec. */
#include <gtest/gtest.h>

#include <filesystem>

#include "file_support.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace filetest;

namespace {

const int W = 640, H = 480;

struct QuietLibraries : ::testing::Environment {
    void SetUp() override { av_log_set_level(AV_LOG_ERROR); }
};
const auto *quiet = ::testing::AddGlobalTestEnvironment(new QuietLibraries);

class FileWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        rig.reset(new Rig(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        rig->set(NDFilePathString, dir.path());
        rig->set(NDFileNameString, std::string("clip"));
        rig->set(NDAutoIncrementString, 1);
    }
    NDArrayPool *pool() { return rig->source->pNDArrayPool; }
    /* Streams `count` gradient frames into one file named by the template. */
    void streamFrames(const std::string &fileTemplate, int count)
    {
        rig->set(NDFileTemplateString, fileTemplate);
        rig->set(NDFileWriteModeString, NDFileModeStream);
        rig->set(NDFileNumCaptureString, 0);
        rig->set(NDFileCaptureString, 1);
        for (int k = 0; k < count; k++) rig->publish(makeMono8(pool(), W, H, k));
        rig->set(NDFileCaptureString, 0);
    }
    /* Checks that frame k of the recording matches makeMono8 frame k. */
    void expectGradientFrames(const Recording &r, int count, bool limitedLuma)
    {
        ASSERT_EQ((int)r.grey.size(), count);
        for (int k = 0; k < count; k++)
            EXPECT_LT(meanDifference(r.grey[k], expectedGrey(W, H, k, r.width, r.height, limitedLuma)), 4.0)
                << "frame " << k;
    }
    TempDir dir;
    std::unique_ptr<Rig> rig;
};

TEST_F(FileWriter, StreamModeAviHoldsEveryArrayInMsmpeg4v2)
{
    streamFrames("%s%s_%3.3d.avi", 8);
    EXPECT_EQ(rig->getInt(NDFileWriteStatusString), 0) << rig->getString(NDFileWriteMessageString);
    Recording r = readRecording(dir.file("clip_000.avi"));
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.format, "avi");
    EXPECT_EQ(r.codec, AV_CODEC_ID_MSMPEG4V2);
    EXPECT_EQ(r.width, W);
    EXPECT_EQ(r.height, H);
    expectGradientFrames(r, 8, true);
}

}  // namespace
