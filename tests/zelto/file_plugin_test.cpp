/* The file plugin object: construction, parameters, readFile, the shell
 * command and its registrar. */
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <epicsExport.h>
#include <iocsh.h>

#include "file_support.h"

using namespace filetest;

// Declares pvar_func_zeltoFileRegister, the pointer through which the shell command test calls the
// registrar itself before it uses the command.
epicsImportRegistrar(zeltoFileRegister);

namespace {

// The cases lie on both sides of the limit: 127999 is raised to 128000, while 128000 and 500000
// come through unchanged. Zero and a negative size are raised too.
TEST(FilePlugin, StackSizesBelow128000AreRaisedAndLargerOnesKept)
{
    ArraySource source("STACK_SRC");
    const struct {
        int given, expected;
    } cases[] = {{-1, 128000}, {0, 128000}, {127999, 128000}, {128000, 128000}, {500000, 500000}};
    int n = 0;
    for (const auto &c : cases) {
        // A port name can be registered once in a process, so the counter gives each case its own:
        // STACK0, STACK1 and so on.
        std::string name = "STACK" + std::to_string(n++);
        zeltoFile plugin(name.c_str(), 2, 1, "STACK_SRC", 0, 50, c.given);
        EXPECT_EQ(plugin.stackSize, c.expected) << "given " << c.given;
    }
}

TEST(FilePlugin, ConstructionSetsTheTypeTheParametersAndNoFileOpen)
{
    Rig rig("PLUGIN_NEW");
    EXPECT_EQ(rig.getString(NDPluginDriverPluginTypeString), "zeltoFile");
    EXPECT_EQ(rig.getInt(zeltoFileBitrateString), 4000000);
    EXPECT_EQ(rig.getInt(zeltoFileFPSString), 25);
    EXPECT_EQ(rig.getInt(zeltoFileWidthString), 640);
    EXPECT_EQ(rig.getInt(zeltoFileHeightString), 480);
    EXPECT_EQ(rig.getInt(zeltoFileGOPString), 0);
    EXPECT_EQ(rig.plugin->supportsMultipleArrays, 0);
    // Closing with nothing open is an error, not a silent success. The empty pool below then shows
    // that construction takes no work array.
    EXPECT_EQ(rig.close(), asynError);
    EXPECT_EQ(rig.plugin->pNDArrayPool->getNumBuffers(), 0);
}

TEST(FilePlugin, ReadFileRefusesAndLeavesItsArgumentAlone)
{
    Rig rig("PLUGIN_READ");
    // This address is compared but not dereferenced. A null start value would not reveal a
    // readFile that stores null in its argument.
    NDArray *marker = reinterpret_cast<NDArray *>(0x1234);
    NDArray *pArray = marker;
    rig.plugin->lock();
    EXPECT_EQ(rig.plugin->readFile(&pArray), asynError);
    rig.plugin->unlock();
    EXPECT_EQ(pArray, marker);
    // The refusal is told by the status alone; it leaves no line in the trace.
    EXPECT_EQ(rig.trace(), "");
}

TEST(FilePlugin, ShellCommandCreatesAPortAfterRegistration)
{
    ArraySource source("SHELL_SRC");
    (*pvar_func_zeltoFileRegister)();
    ASSERT_EQ(iocshCmd("zeltoFileConfigure(\"SHELLFILE\", 4, 1, \"SHELL_SRC\", 0, 50, 0)"), 0);
    asynPortDriver *port = findAsynPortDriver("SHELLFILE");
    ASSERT_NE(port, nullptr);
    // The port is found by name as its base type, so the cast also proves that the command built a
    // zeltoFile.
    zeltoFile *plugin = dynamic_cast<zeltoFile *>(port);
    ASSERT_NE(plugin, nullptr);
    // The command passed 0 as its last argument, and the constructor raised it.
    EXPECT_EQ(plugin->stackSize, 128000);
    std::string type;
    int index = -1;
    ASSERT_EQ(plugin->findParam(NDPluginDriverPluginTypeString, &index), asynSuccess);
    plugin->getStringParam(index, type);
    EXPECT_EQ(type, "zeltoFile");
    /* The command holds no pointer to the port, which lives on; end it here
     * before the source goes away. */
    delete plugin;
}

TEST(FilePlugin, OpenFileTakesThePortLockForItsParameters)
{
    TempDir dir;
    Rig rig("PLUGIN_LOCK");
    std::atomic<bool> opened{false};
    /* This thread holds the port, as a client writing a parameter would; the
     * base calls openFile with the port unlocked, on another thread. */
    rig.plugin->lock();
    std::thread base([&] {
        EXPECT_EQ(rig.open(dir.file("locked.avi")), asynSuccess);
        opened = true;
    });
    // The wait gives an openFile without the lock time to finish and be caught. A slow machine
    // cannot make the check fail wrongly, since a correct openFile stays blocked until the unlock
    // below.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(opened) << "openFile read the parameters without the port lock";
    rig.plugin->unlock();
    base.join();
    EXPECT_TRUE(opened);
    EXPECT_EQ(rig.close(), asynSuccess);
}

// The steps build on each other, as each leaves its parameter set. With the template at "%s%s" the
// file name decides, so still.jpg gives 0 and clip.mp4 gives 1. The last step keeps clip.mp4, and
// an image extension in the folder's name changes nothing.
TEST(FilePlugin, OneFileOrAFileEachFollowsTheFileNameBeforeAnyFileIsOpened)
{
    Rig rig("PLUGIN_MULTIPLE");
    const struct {
        const char *param, *value;
        int multiple;
    } steps[] = {
        {NDFileTemplateString, "%s%s_%3.3d.avi", 1}, {NDFileTemplateString, "%s%s_%3.3d.png", 0},
        {NDFileTemplateString, "%s%s_%3.3d.mkv", 1}, {NDFileTemplateString, "%s%s", 1},
        {NDFileNameString, "still.jpg", 0},          {NDFileNameString, "clip.mp4", 1},
        {NDFilePathString, "/tmp/frames.tiff", 1}};
    for (const auto &step : steps) {
        rig.set(step.param, std::string(step.value));
        EXPECT_EQ(rig.plugin->supportsMultipleArrays, step.multiple)
            << step.param << " " << step.value;
    }
}

TEST(FilePlugin, TheChoiceStaysWhileAStreamIsOpen)
{
    TempDir dir;
    Rig rig("PLUGIN_STAYS");
    rig.set(NDFilePathString, dir.path());
    rig.set(NDFileNameString, std::string("clip"));
    rig.set(NDFileTemplateString, std::string("%s%s_%3.3d.avi"));
    rig.set(NDFileWriteModeString, NDFileModeStream);
    // Zero sets no number of arrays to stop at, so the stream runs until the test clears the
    // capture parameter.
    rig.set(NDFileNumCaptureString, 0);
    rig.publish(makeMono8(rig.source->pNDArrayPool, 640, 480, 0));
    rig.set(NDFileCaptureString, 1);
    rig.publish(makeMono8(rig.source->pNDArrayPool, 640, 480, 1));
    /* The next file's name, set while the stream runs: the base still closes
     * the open video file by the choice made for it. */
    rig.set(NDFileTemplateString, std::string("%s%s_%3.3d.png"));
    EXPECT_EQ(rig.plugin->supportsMultipleArrays, 1);
    rig.publish(makeMono8(rig.source->pNDArrayPool, 640, 480, 2));
    rig.set(NDFileCaptureString, 0);
    EXPECT_EQ(rig.getInt(NDFileWriteStatusString), 0) << rig.getString(NDFileWriteMessageString);
    // Only arrays 1 and 2 are in the file: array 0 was published before the capture began. The
    // name keeps the .avi of the template that was in force when the file was opened.
    EXPECT_EQ(readRecording(dir.file("clip_000.avi")).grey.size(), 2u);
    rig.set(NDFileCaptureString, 1);
    EXPECT_EQ(rig.plugin->supportsMultipleArrays, 0) << "decided again at the next capture";
    rig.set(NDFileCaptureString, 0);
}

// The inner block ends the Rig, and with it the plugin, while the file is still open. Reading must
// wait until after that block, because all four frames are promised only once the destructor has
// finished the file.
TEST(FilePlugin, DestroyingThePluginFinishesAnOpenFile)
{
    TempDir dir;
    {
        Rig rig("PLUGIN_DESTROY");
        ASSERT_EQ(rig.open(dir.file("left-open.mkv")), asynSuccess);
        for (int k = 0; k < 4; k++) {
            NDArray *a = makeMono8(rig.source->pNDArrayPool, 640, 480, k);
            EXPECT_EQ(rig.write(a), asynSuccess);
            // Rig::write leaves the reference with the caller, unlike Rig::publish, so it is given
            // back here.
            a->release();
        }
    }
    EXPECT_EQ(readRecording(dir.file("left-open.mkv")).grey.size(), 4u);
}

}  // namespace
