/* NDPluginFile: the calls of openFile, writeFile and closeFile in each write
 * mode, file names, and failures shown in WRITE_STATUS and WRITE_MESSAGE. */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NDPluginFile.h"
#include "testSupport.h"

namespace {

/* Records each file operation as a line: "open NAME MODE", "write ID", "close".
 * It says whether a file takes many arrays when it is made, as a plugin does
 * once it knows the file name; openFile may change it (flagAtOpen). */
class RecordingFilePlugin : public NDPluginFile {
public:
    // multipleArrays becomes the starting value of supportsMultipleArrays; openFile can still
    // overwrite it through flagAtOpen. The plugin is not running after construction: make() and
    // the tests that build their own call start() next.
    RecordingFilePlugin(const char *portName, const char *source, int multipleArrays)
        : NDPluginFile(portName, 4, 1, source, 0, 1, 2, static_cast<size_t>(-1),
                       asynGenericPointerMask, asynGenericPointerMask, ASYN_CANBLOCK, 1, 50, 128000,
                       1)
    {
        setStringParam(NDPluginDriverPluginType, "RecordingFilePlugin");
        supportsMultipleArrays = multipleArrays;
    }
    // The call is noted before failOpen is looked at, so a refused open still appears in calls and
    // a test can count attempts. A refused open returns before flagAtOpen can take effect.
    asynStatus openFile(const char *fileName, NDFileOpenMode_t openMode, NDArray *pArray) override
    {
        note("open " + std::string(fileName) + " " + std::to_string(openMode));
        EXPECT_NE(pArray, nullptr);
        if (failOpen)
            return asynError;
        // Zero is a real setting (one array per file), so a negative value has to mean "leave the
        // flag alone".
        if (flagAtOpen >= 0)
            supportsMultipleArrays = flagAtOpen;
        return asynSuccess;
    }
    asynStatus readFile(NDArray **) override { return asynError; }
    // Like openFile, it records the attempt first, so "write 1" in calls means that array 1 was
    // handed over, not that its write succeeded.
    asynStatus writeFile(NDArray *pArray) override
    {
        note("write " + std::to_string(pArray->uniqueId));
        return failWrite ? asynError : asynSuccess;
    }
    asynStatus closeFile() override
    {
        note("close");
        return asynSuccess;
    }
    bool failOpen = false;
    bool failWrite = false;
    int flagAtOpen = -1;
    std::vector<std::string> calls;
    /* With checkUnlocked, each operation notes whether another thread could
     * take the port lock meanwhile (in unlockedDuring). */
    bool checkUnlocked = false;
    // Filled only while checkUnlocked is set, with one entry per recorded operation in the same
    // order as calls.
    std::vector<bool> unlockedDuring;

private:
    // Logs the call and, if asked, starts a second thread that tries to take the port lock. The
    // lock is left as it was found, whichever way the test turns out, because the plugin goes on
    // working after the file operation returns.
    void note(const std::string &call)
    {
        calls.push_back(call);
        if (!checkUnlocked)
            return;
        // Atomic because the other thread sets it while this one polls it without a common lock.
        std::atomic<bool> gotLock{false};
        std::thread other([this, &gotLock] {
            lock();
            gotLock = true;
            unlock();
        });
        // Polls up to 200 times with 5 ms sleeps, so a port that stays locked costs about a
        // second; a free one ends the loop as soon as the other thread gets in.
        for (int i = 0; i < 200 && !gotLock; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The answer is copied before the unlock below, since that unlock lets the other thread in
        // and turns gotLock true even when the port had been locked.
        bool unlocked = gotLock;
        if (!unlocked)
            unlock(); /* held by this thread after all: let the other one finish */
        // The thread holds a reference to the local gotLock, so it must end before this function
        // returns; destroying a std::thread that was not joined would also terminate the program.
        other.join();
        // Takes back the lock given up above, so the caller finds it held as before.
        if (!unlocked)
            lock();
        unlockedDuring.push_back(unlocked);
    }
};

// openFile logs the mode as a decimal number, so the expected lines are built from the same enum
// values. W is the mode for a file with a single array, WM below for a file that takes several.
const std::string W = std::to_string(NDFileModeWrite);
const std::string WM = std::to_string(NDFileModeWrite | NDFileModeMultiple);

class PluginFile : public testing::Test {
protected:
    /* Two buffers: the plugin keeps the last array received. */
    void SetUp() override { source.reset(new TestSource("PF_SOURCE", 2)); }
    // Builds and starts a plugin on PF_SOURCE with callbacks enabled and names that lead to
    // /data/img_001.dat first. A test must call it before get(), set() or configure(), which use
    // the plugin it stores. The fixture owns the plugin; the returned reference is for reaching
    // the recorder's own fields.
    RecordingFilePlugin &make(int multipleArrays)
    {
        plugin.reset(new RecordingFilePlugin("PF_FILE", "PF_SOURCE", multipleArrays));
        plugin->start();
        writeIntParam(plugin.get(), "ENABLE_CALLBACKS", 1);
        // Given without a trailing slash, which the plugin adds; the template joins path and name
        // with nothing between them.
        writeStringParam(plugin.get(), "FILE_PATH", "/data");
        writeStringParam(plugin.get(), "FILE_NAME", "img");
        writeStringParam(plugin.get(), "FILE_TEMPLATE", "%s%s_%3.3d.dat");
        writeIntParam(plugin.get(), "FILE_NUMBER", 1);
        writeIntParam(plugin.get(), "AUTO_INCREMENT", 1);
        return *plugin;
    }
    /* The settings of a capture or stream, before CAPTURE starts it. */
    void configure(NDFileMode_t mode, int numCapture, int autoSave = 0)
    {
        set("WRITE_MODE", mode);
        set("NUM_CAPTURE", numCapture);
        set("AUTO_SAVE", autoSave);
    }
    int get(const char *name) { return readIntParam(plugin.get(), name); }
    void set(const char *name, int value) { writeIntParam(plugin.get(), name, value); }
    // The tests check calls straight after this returns, so they count on the arrays having been
    // handled by then.
    void publish(int n)
    {
        for (int i = 0; i < n; i++)
            source->publish();
    }
    // Expected lists are written as (Calls{...}) with outer parentheses, because the commas inside
    // the braces would otherwise split the arguments of the EXPECT_EQ macro.
    typedef std::vector<std::string> Calls;
    std::unique_ptr<TestSource> source;
    // Declared after source, so it is destroyed first and the source outlives the plugin that
    // listens to it.
    std::unique_ptr<RecordingFilePlugin> plugin;
};

}  // namespace

TEST_F(PluginFile, SingleModeWithAutoSaveWritesEachArrayToAFileOfItsOwn)
{
    RecordingFilePlugin &p = make(1);
    set("AUTO_SAVE", 1);
    publish(2);
    // The mode is W although the plugin supports several arrays per file: in single mode the file
    // gets just one.
    EXPECT_EQ(p.calls, (Calls{"open /data/img_001.dat " + W, "write 1", "close",
                              "open /data/img_002.dat " + W, "write 2", "close"}));
    // FILE_NUMBER names the next file: starting at 1, two files leave it at 3, while
    // FULL_FILE_NAME still shows the second file.
    EXPECT_EQ(get("FILE_NUMBER"), 3);
    EXPECT_EQ(readStringParam(&p, "FULL_FILE_NAME"), "/data/img_002.dat");
    EXPECT_EQ(get("WRITE_STATUS"), NDFileWriteOK);
    EXPECT_EQ(get("ARRAY_COUNTER"), 2);
}

TEST_F(PluginFile, FileOperationsRunWithThePortUnlocked)
{
    RecordingFilePlugin &p = make(1);
    p.checkUnlocked = true;
    set("AUTO_SAVE", 1);
    publish(1);
    ASSERT_EQ(p.calls.size(), 3u);
    EXPECT_EQ(p.unlockedDuring, (std::vector<bool>{true, true, true}));
}

TEST_F(PluginFile, TheTemplateStartsEmptyAndAnEmptyTemplateOpensNoFile)
{
    // Built here because make() would set a template. The fixture's own plugin stays null, so the
    // parameters are read and written through p and not through get() and set().
    RecordingFilePlugin p("PF_EMPTY", "PF_SOURCE", 1);
    p.start();
    writeIntParam(&p, "ENABLE_CALLBACKS", 1);
    EXPECT_EQ(readStringParam(&p, "FILE_TEMPLATE"), "");
    writeIntParam(&p, "AUTO_SAVE", 1);
    // Keeps the expected error trace out of the test output. Googletest allows one stderr capture
    // at a time, so it must be fetched before another one starts.
    testing::internal::CaptureStderr();
    source->publish();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(p.calls.empty());
    EXPECT_EQ(readIntParam(&p, "WRITE_STATUS"), NDFileWriteError);
    EXPECT_EQ(readStringParam(&p, "WRITE_MESSAGE"), "FILE_TEMPLATE is empty");
    EXPECT_EQ(readIntParam(&p, "ARRAY_COUNTER"), 0) << "counts arrays written";
    p.shutdownPortDriver();
}

TEST_F(PluginFile, SingleModeWithoutAutoSaveWritesTheLastArrayOnWriteFile)
{
    RecordingFilePlugin &p = make(1);
    set("AUTO_INCREMENT", 0);
    set("WRITE_FILE", 1);
    EXPECT_EQ(get("WRITE_STATUS"), NDFileWriteError) << "no array yet";
    publish(3);
    EXPECT_TRUE(std::find(p.calls.begin(), p.calls.end(), "write 1") == p.calls.end());
    // Cleared so that the comparison below covers the second WRITE_FILE alone.
    p.calls.clear();
    set("WRITE_FILE", 1);
    // Of the three arrays received, only number 3 is still there to write, so ARRAY_COUNTER ends
    // at 1 and not at 3.
    EXPECT_EQ(p.calls, (Calls{"open /data/img_001.dat " + W, "write 3", "close"}));
    // WRITE_FILE goes back to 0 once the write is done.
    EXPECT_EQ(get("WRITE_FILE"), 0);
    EXPECT_EQ(get("FILE_NUMBER"), 1);
    EXPECT_EQ(get("WRITE_STATUS"), NDFileWriteOK);
    EXPECT_EQ(get("ARRAY_COUNTER"), 1);
}

TEST_F(PluginFile, CaptureModeKeepsNumCaptureArraysAndAutoSaveWritesThemIntoOneFile)
{
    RecordingFilePlugin &p = make(1);
    configure(NDFileModeCapture, 3, 1);
    set("CAPTURE", 1);
    publish(2);
    EXPECT_TRUE(p.calls.empty());
    EXPECT_EQ(get("NUM_CAPTURED"), 2);
    EXPECT_EQ(get("ARRAY_COUNTER"), 0) << "captured, not yet written";
    // Array 3 fills the capture and triggers the file; array 4 arrives after the capture has ended
    // and is in neither the file nor NUM_CAPTURED.
    publish(2);
    EXPECT_EQ(p.calls,
              (Calls{"open /data/img_001.dat " + WM, "write 1", "write 2", "write 3", "close"}));
    EXPECT_EQ(get("CAPTURE"), 0);
    EXPECT_EQ(get("NUM_CAPTURED"), 3);
    EXPECT_EQ(get("ARRAY_COUNTER"), 3);
}

TEST_F(PluginFile, TheChoiceOfOneFileOrAFileEachIsMadeBeforeTheOpen)
{
    /* A plugin that changes its mind inside openFile: the capture already
     * went the way the flag said before the open. */
    RecordingFilePlugin &p = make(1);
    p.flagAtOpen = 0;
    configure(NDFileModeCapture, 2, 1);
    set("CAPTURE", 1);
    publish(2);
    EXPECT_EQ(p.calls, (Calls{"open /data/img_001.dat " + WM, "write 1", "write 2", "close"}));
    // One file used one number, 1 to 2. A switch to a file for each array would have used more.
    EXPECT_EQ(get("FILE_NUMBER"), 2);
}

TEST_F(PluginFile, CapturedArraysAreCopiesSoTheSourcesPoolIsNotHeld)
{
    make(1);
    configure(NDFileModeCapture, 3);
    set("CAPTURE", 1);
    /* The source's pool has two buffers, one of which the plugin keeps as the
     * last array received. */
    EXPECT_EQ(source->publish(), 1);
    EXPECT_EQ(source->publish(), 2);
    // If the capture held the source's own buffers, arrays 1 and 2 would occupy both and nothing
    // would be free for the third.
    EXPECT_EQ(source->publish(), 3);
}

TEST_F(PluginFile, CaptureModeWithOneArrayPerFileWritesAFileForEachArray)
{
    RecordingFilePlugin &p = make(0);
    configure(NDFileModeCapture, 2);
    set("CAPTURE", 1);
    publish(2);
    EXPECT_TRUE(p.calls.empty()) << "without AUTO_SAVE nothing is written yet";
    set("WRITE_FILE", 1);
    // A single WRITE_FILE writes out the whole capture, opening and closing a file around each
    // array, each under its own number.
    EXPECT_EQ(p.calls, (Calls{"open /data/img_001.dat " + W, "write 1", "close",
                              "open /data/img_002.dat " + W, "write 2", "close"}));
    p.calls.clear();
    set("WRITE_FILE", 1);
    EXPECT_TRUE(p.calls.empty()) << "written captures are gone";
    EXPECT_EQ(get("WRITE_STATUS"), NDFileWriteError);
}

TEST_F(PluginFile, StoppingCaptureEarlyWithAutoSaveWritesWhatWasCaptured)
{
    RecordingFilePlugin &p = make(1);
    configure(NDFileModeCapture, 10, 1);
    set("CAPTURE", 1);
    publish(2);
    set("CAPTURE", 0);
    // Two of the ten arrays wanted had arrived; clearing CAPTURE saves those two and does not wait
    // for the rest.
    EXPECT_EQ(p.calls, (Calls{"open /data/img_001.dat " + WM, "write 1", "write 2", "close"}));
}

TEST_F(PluginFile, StreamModeOpensAtCaptureWithTheLastArrayAndWritesEachArrayAfterIt)
{
    RecordingFilePlugin &p = make(1);
    // With NUM_CAPTURE at 0 the stream has no limit and runs until CAPTURE is cleared.
    configure(NDFileModeStream, 0);
    publish(1);
    EXPECT_TRUE(p.calls.empty()) << "not capturing";
    set("CAPTURE", 1);
    // Array 1 is passed to openFile, which needs an array, but is not written; the stream's
    // contents begin with array 2.
    EXPECT_EQ(p.calls, (Calls{"open /data/img_001.dat " + WM}));
    EXPECT_EQ(get("CAPTURE"), 1);
    publish(3);
    set("CAPTURE", 0);
    EXPECT_EQ(p.calls,
              (Calls{"open /data/img_001.dat " + WM, "write 2", "write 3", "write 4", "close"}));
    EXPECT_EQ(get("NUM_CAPTURED"), 3);
    EXPECT_EQ(get("ARRAY_COUNTER"), 3);
}

TEST_F(PluginFile, StreamModeBeforeAnyArrayReportsThatAnArrayIsNeeded)
{
    RecordingFilePlugin &p = make(1);
    configure(NDFileModeStream, 0);
    testing::internal::CaptureStderr();
    // The refusal reaches the writer of CAPTURE as an error status, besides the two status
    // parameters and the trace.
    EXPECT_NE(writeIntParam(&p, "CAPTURE", 1), asynSuccess);
    std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(get("CAPTURE"), 0);
    EXPECT_EQ(get("WRITE_STATUS"), NDFileWriteError);
    EXPECT_EQ(readStringParam(&p, "WRITE_MESSAGE"), "must collect an array first");
    EXPECT_NE(trace.find("must collect an array first"), std::string::npos) << trace;
    EXPECT_TRUE(p.calls.empty());
    // This array does not start the refused capture late; it just becomes the last array, which
    // lets the next CAPTURE open its file.
    publish(1);
    EXPECT_TRUE(p.calls.empty()) << "the refused capture writes nothing";
    set("CAPTURE", 1);
    EXPECT_EQ(get("CAPTURE"), 1);
    EXPECT_EQ(get("WRITE_STATUS"), NDFileWriteOK);
}

TEST_F(PluginFile, StreamModeEndsByItselfAfterNumCaptureArrays)
{
    RecordingFilePlugin &p = make(1);
    configure(NDFileModeStream, 2);
    publish(1);
    set("CAPTURE", 1);
    publish(3);
    // Array 1 came before the capture, arrays 2 and 3 fill it, and array 4 comes after the file
    // was closed.
    EXPECT_EQ(p.calls, (Calls{"open /data/img_001.dat " + WM, "write 2", "write 3", "close"}));
    EXPECT_EQ(get("CAPTURE"), 0);
}

TEST_F(PluginFile, StreamModeWithOneArrayPerFileWritesOneFileForEachArray)
{
    RecordingFilePlugin &p = make(0);
    // CAPTURE is accepted here before any array has arrived, because with one array per file
    // nothing is opened until an array comes.
    configure(NDFileModeStream, 0);
    set("CAPTURE", 1);
    publish(3);
    set("CAPTURE", 0);
    // Though the plugin is streaming, the mode is W, since each file holds one array.
    EXPECT_EQ(p.calls, (Calls{"open /data/img_001.dat " + W, "write 1", "close",
                              "open /data/img_002.dat " + W, "write 2", "close",
                              "open /data/img_003.dat " + W, "write 3", "close"}));
    EXPECT_EQ(get("FILE_NUMBER"), 4);
}

TEST_F(PluginFile, AFailedOpenShowsInWriteStatusAndThePluginStaysUsable)
{
    RecordingFilePlugin &p = make(1);
    set("AUTO_SAVE", 1);
    p.failOpen = true;
    testing::internal::CaptureStderr();
    publish(1);
    std::string trace = testing::internal::GetCapturedStderr();
    // Neither a write nor a close follows an open that failed.
    EXPECT_EQ(p.calls, (Calls{"open /data/img_001.dat " + W}));
    EXPECT_EQ(get("WRITE_STATUS"), NDFileWriteError);
    EXPECT_NE(readStringParam(&p, "WRITE_MESSAGE").find("error opening file /data/img_001.dat"),
              std::string::npos);
    EXPECT_NE(trace.find("error opening file"), std::string::npos);
    EXPECT_EQ(get("FILE_NUMBER"), 1) << "the number is not used up";

    p.failOpen = false;
    p.calls.clear();
    publish(1);
    // Array 1 is not tried again. Array 2 takes the same name, img_001, because the failed open
    // left FILE_NUMBER at 1.
    EXPECT_EQ(p.calls, (Calls{"open /data/img_001.dat " + W, "write 2", "close"}));
    EXPECT_EQ(get("WRITE_STATUS"), NDFileWriteOK);
    EXPECT_EQ(readStringParam(&p, "WRITE_MESSAGE"), "");
}

TEST_F(PluginFile, AFailedOpenInStreamModeEndsTheCapture)
{
    RecordingFilePlugin &p = make(1);
    configure(NDFileModeStream, 0);
    publish(1);
    p.failOpen = true;
    testing::internal::CaptureStderr();
    set("CAPTURE", 1);
    // These arrays would each cause another open if the failed one had left the capture running.
    publish(2);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.calls.size(), 1u) << "one attempt, not one per array";
    EXPECT_EQ(get("CAPTURE"), 0);
    EXPECT_EQ(get("WRITE_STATUS"), NDFileWriteError);
}

TEST_F(PluginFile, AFailedOpenKeepsCapturedArraysForTheNextWriteFile)
{
    RecordingFilePlugin &p = make(1);
    configure(NDFileModeCapture, 2);
    set("CAPTURE", 1);
    publish(2);
    p.failOpen = true;
    testing::internal::CaptureStderr();
    set("WRITE_FILE", 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(get("WRITE_STATUS"), NDFileWriteError);
    p.failOpen = false;
    p.calls.clear();
    set("WRITE_FILE", 1);
    // Both arrays survived the failed open, and the file keeps number 1.
    EXPECT_EQ(p.calls, (Calls{"open /data/img_001.dat " + WM, "write 1", "write 2", "close"}));
    EXPECT_EQ(get("WRITE_STATUS"), NDFileWriteOK);
}

TEST_F(PluginFile, AFailedWriteShowsInWriteStatusAndTheFileIsStillClosed)
{
    RecordingFilePlugin &p = make(1);
    set("AUTO_SAVE", 1);
    p.failWrite = true;
    testing::internal::CaptureStderr();
    publish(1);
    testing::internal::GetCapturedStderr();
    // The close must follow even a failed write, because the open succeeded and the file would
    // otherwise stay open.
    EXPECT_EQ(p.calls, (Calls{"open /data/img_001.dat " + W, "write 1", "close"}));
    EXPECT_EQ(get("WRITE_STATUS"), NDFileWriteError);
    EXPECT_NE(readStringParam(&p, "WRITE_MESSAGE").find("error writing file"), std::string::npos);
}

TEST_F(PluginFile, CapturedArraysStopAtTheFirstFailedWriteAndStayForTheNextWriteFile)
{
    RecordingFilePlugin &p = make(1);
    configure(NDFileModeCapture, 3, 1);
    p.failWrite = true;
    set("CAPTURE", 1);
    testing::internal::CaptureStderr();
    publish(3);
    std::string traced = testing::internal::GetCapturedStderr();
    // Arrays 2 and 3 are not tried once array 1 has failed, but the file is closed.
    EXPECT_EQ(p.calls, (Calls{"open /data/img_001.dat " + WM, "write 1", "close"}));
    EXPECT_EQ(get("WRITE_STATUS"), NDFileWriteError);
    // One newline means one trace line for the whole failed capture, not one for each array in it.
    EXPECT_EQ(std::count(traced.begin(), traced.end(), '\n'), 1) << traced;
    p.calls.clear();
    p.failWrite = false;
    set("WRITE_FILE", 1);
    // The retry starts again from array 1 and uses number 2: this open had succeeded and used up
    // number 1, unlike a failed open, which leaves the number free.
    EXPECT_EQ(p.calls,
              (Calls{"open /data/img_002.dat " + WM, "write 1", "write 2", "write 3", "close"}));
    EXPECT_EQ(get("WRITE_STATUS"), NDFileWriteOK);
}

TEST_F(PluginFile, CaptureIsRefusedInSingleModeAndWriteModeCannotChangeWhileCapturing)
{
    make(1);
    set("CAPTURE", 1);
    EXPECT_EQ(get("CAPTURE"), 0);
    EXPECT_EQ(get("WRITE_STATUS"), NDFileWriteError);
    set("WRITE_MODE", NDFileModeStream);
    // A stream into one file needs an array before CAPTURE can open it.
    publish(1);
    set("CAPTURE", 1);
    // Stops the test here if no capture is running, as the refusal below depends on one.
    ASSERT_EQ(get("CAPTURE"), 1);
    EXPECT_NE(writeIntParam(plugin.get(), "WRITE_MODE", NDFileModeSingle), asynSuccess);
    EXPECT_EQ(get("WRITE_MODE"), NDFileModeStream);
    EXPECT_NE(writeIntParam(plugin.get(), "WRITE_MODE", 3), asynSuccess);
}

TEST_F(PluginFile, FilePathGainsATrailingSlash)
{
    make(1);
    writeStringParam(plugin.get(), "FILE_PATH", "/tmp/run7");
    EXPECT_EQ(readStringParam(plugin.get(), "FILE_PATH"), "/tmp/run7/");
    // An empty path stays empty; a slash added to it would turn it into the root directory.
    writeStringParam(plugin.get(), "FILE_PATH", "");
    EXPECT_EQ(readStringParam(plugin.get(), "FILE_PATH"), "");
}

// One row of the table at the end. name becomes part of the test's name, so it must be unique and
// made of letters and digits.
struct TemplateCase {
    const char *name;
    const char *fileTemplate;
    const char *fileName; /* null: the template is refused */
};

// Googletest finds this by argument-dependent lookup, so it must stay in the same namespace as
// TemplateCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const TemplateCase &c, std::ostream *os)
{
    *os << c.fileTemplate;
}

class PluginFileTemplate : public PluginFile, public testing::WithParamInterface<TemplateCase> {};

// A refused template must return an error and leave the one from make() in place. An accepted one
// is checked by its effect: an array is published and the name that reaches openFile is compared.
TEST_P(PluginFileTemplate, TemplatesMustMatchPathNameAndNumber)
{
    const TemplateCase &c = GetParam();
    RecordingFilePlugin &p = make(1);
    writeIntParam(&p, "FILE_NUMBER", 7);
    asynStatus status = writeStringParam(&p, "FILE_TEMPLATE", c.fileTemplate);
    if (!c.fileName) {
        EXPECT_NE(status, asynSuccess);
        EXPECT_EQ(readStringParam(&p, "FILE_TEMPLATE"), "%s%s_%3.3d.dat") << "unchanged";
        return;
    }
    ASSERT_EQ(status, asynSuccess);
    set("AUTO_SAVE", 1);
    publish(1);
    ASSERT_FALSE(p.calls.empty());
    EXPECT_EQ(p.calls[0], "open " + std::string(c.fileName) + " " + W);
}

// Checks both sides of the length limit. AUTO_INCREMENT is off, so both rounds use number 7 and
// only the path length changes.
TEST_F(PluginFile, FullNamesUpTo4095CharactersOpenAndLongerOnesAreRefusedInWriteMessage)
{
    RecordingFilePlugin &p = make(1);
    set("AUTO_INCREMENT", 0);
    set("FILE_NUMBER", 7);
    /* The widest conversion there is, 999 digits: the name is the path + 1003. */
    ASSERT_EQ(writeStringParam(&p, "FILE_TEMPLATE", "%s%s_%999.999d"), asynSuccess);
    set("AUTO_SAVE", 1);
    // The number 7 padded to 999 digits. With "img" and "_" that makes 3 + 1 + 999 = 1003
    // characters after the path.
    const std::string number = std::string(998, '0') + "7";
    auto fullFileName = [&p] {
        int index = -1;
        std::string name;
        p.findParam("FULL_FILE_NAME", &index);
        p.getStringParam(index, name);
        return name;
    };
    // 3092 + 1003 = 4095 is the longest name that opens; 3093 + 1003 = 4096 is the first one
    // refused.
    for (size_t pathLength : {3092u, 3093u}) {
        // The two slashes and pathLength - 2 letters give exactly pathLength characters. The path
        // ends in a slash already, so the plugin does not add one and shift the count.
        std::string path = "/" + std::string(pathLength - 2, 'd') + "/";
        writeStringParam(&p, "FILE_PATH", path);
        std::string expected = path + "img_" + number;
        p.calls.clear();
        testing::internal::CaptureStderr();
        publish(1);
        testing::internal::GetCapturedStderr();
        if (expected.size() <= 4095) {
            ASSERT_FALSE(p.calls.empty());
            EXPECT_EQ(p.calls[0], "open " + expected + " " + W);
            EXPECT_EQ(fullFileName(), expected);
            EXPECT_EQ(get("WRITE_STATUS"), NDFileWriteOK);
        } else {
            EXPECT_TRUE(p.calls.empty()) << expected.size() << " characters opened";
            EXPECT_EQ(get("WRITE_STATUS"), NDFileWriteError);
            EXPECT_EQ(readStringParam(&p, "WRITE_MESSAGE"),
                      "the full file name would have 4096 characters, more than 4095");
            // The name that was too long must not have been stored in full here either.
            EXPECT_LE(fullFileName().size(), 4095u);
        }
    }
}

// With number 7, "%-4d|" gives "7   |", the bar showing the padding, and "%%" gives one percent
// sign. The refused rows would make a printf-style call misread its arguments (path, name,
// number): %n writes through a pointer, * takes an extra int, %ld expects a long, and a fourth
// conversion has no argument. Widths and precisions of four or more digits are refused too, while
// 999 is accepted in the test above.
INSTANTIATE_TEST_SUITE_P(
    Cases, PluginFileTemplate,
    testing::Values(TemplateCase{"PathNameNumber", "%s%s_%3.3d.avi", "/data/img_007.avi"},
                    TemplateCase{"WidthAndFlags", "%s%s-%-4d|", "/data/img-7   |"},
                    TemplateCase{"NoNumber", "%s%s.png", "/data/img.png"},
                    TemplateCase{"PercentSign", "%s%s_100%%_%d.tif", "/data/img_100%_7.tif"},
                    TemplateCase{"HexNumber", "%s%s_%04x", "/data/img_0007"},
                    TemplateCase{"NumberFirst", "%d%s%s", nullptr},
                    TemplateCase{"FourConversions", "%s%s%d%d", nullptr},
                    TemplateCase{"WritesMemory", "%s%s%n", nullptr},
                    TemplateCase{"StarWidth", "%s%*s", nullptr},
                    TemplateCase{"LengthModifier", "%s%s%ld", nullptr},
                    TemplateCase{"DanglingPercent", "%s%s%", nullptr},
                    TemplateCase{"FourDigitWidth", "%s%s_%1000d", nullptr},
                    TemplateCase{"HugeWidth", "%s%s_%999999999d.mp4", nullptr},
                    TemplateCase{"FourDigitPrecision", "%s%s_%.1000d", nullptr},
                    TemplateCase{"FourDigitStringWidth", "%1000s%s", nullptr}),
    [](const testing::TestParamInfo<TemplateCase> &info) { return std::string(info.param.name); });
