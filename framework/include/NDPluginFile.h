/* NDPluginFile: the base class of a file-writing plugin. It decides when files
 * are opened, written and closed, and calls the plugin's openFile, writeFile
 * and closeFile for it with the port unlocked, under a file mutex of its own:
 * a plugin that reads parameters there takes the port lock itself (or reads
 * them earlier). The file mutex is taken before the port lock, never the
 * other way round.
 *
 * File names: FULL_FILE_NAME = FILE_TEMPLATE formatted as printf with FILE_PATH,
 * FILE_NAME and FILE_NUMBER (e.g. "%s%s_%3.3d.avi"); the template may use
 * %s, %s, then an integer conversion, in that order (and %%), with widths and
 * precisions of at most 3 digits; other templates are refused. It starts
 * empty. A full name longer than 4095 characters opens no file (WRITE_MESSAGE
 * says so). With AUTO_INCREMENT 1, FILE_NUMBER goes up by one for each file opened.
 *
 * WRITE_MODE:
 *   Single (0):  with AUTO_SAVE 1 every array is written to a file of its own;
 *                WRITE_FILE 1 writes the last array received.
 *   Capture (1): CAPTURE 1 keeps copies of the next NUM_CAPTURE arrays
 *                (NUM_CAPTURED counts them) and then ends; with AUTO_SAVE 1 the
 *                copies are written when capturing ends, else by WRITE_FILE 1.
 *   Stream (2):  CAPTURE 1 opens the file with the last array received (which
 *                is not written; "must collect an array first" when there is
 *                none) and writes each array that arrives after it, NUM_CAPTURE
 *                arrays (0: until CAPTURE 0); the file is closed when streaming
 *                ends.
 * supportsMultipleArrays says whether one file takes many arrays (1) or each
 * array needs a file of its own (0). The base reads it before it opens a file,
 * to choose between one file and a file per array: a plugin sets it before
 * then (when it learns the file name), not in openFile.
 * ARRAY_COUNTER counts the arrays written to files.
 * Every failing file operation sets WRITE_STATUS 1 and WRITE_MESSAGE; the next
 * open attempt sets them back to 0 and "". The plugin stays usable. */
#ifndef NDPLUGINFILE_H
#define NDPLUGINFILE_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NDPluginDriver.h"

typedef int NDFileOpenMode_t;
#define NDFileModeRead 0x01
#define NDFileModeWrite 0x02
#define NDFileModeAppend 0x04
#define NDFileModeMultiple 0x08

typedef enum { NDFileModeSingle = 0, NDFileModeCapture = 1, NDFileModeStream = 2 } NDFileMode_t;

typedef enum { NDFileWriteOK = 0, NDFileWriteError = 1 } NDFileWriteStatus_t;

#define NDFilePathString "FILE_PATH"     /* Octet, r/w: directory; a "/" is appended when missing */
#define NDFileNameString "FILE_NAME"     /* Octet, r/w */
#define NDFileNumberString "FILE_NUMBER" /* Int32, r/w */
#define NDFileTemplateString \
    "FILE_TEMPLATE" /* Octet, r/w: printf format of the full name; initial "" */
#define NDAutoIncrementString "AUTO_INCREMENT" /* Int32, r/w: 1 FILE_NUMBER + 1 after each open */
#define NDFullFileNameString "FULL_FILE_NAME"  /* Octet, read: name of the last file opened */
#define NDFileWriteModeString "WRITE_MODE"     /* Int32, r/w: NDFileMode_t */
#define NDFileNumCaptureString \
    "NUM_CAPTURE" /* Int32, r/w: arrays to capture or stream (initial 1) */
#define NDFileNumCapturedString "NUM_CAPTURED" /* Int32, read: arrays captured or streamed */
#define NDFileCaptureString "CAPTURE"          /* Int32, r/w: 1 capturing or streaming */
#define NDAutoSaveString "AUTO_SAVE"           /* Int32, r/w */
#define NDWriteFileString "WRITE_FILE"         /* Int32, r/w: 1 write now; back to 0 when done */
#define NDFileWriteStatusString "WRITE_STATUS" /* Int32, read: NDFileWriteStatus_t */
#define NDFileWriteMessageString \
    "WRITE_MESSAGE" /* Octet, read: text of the last failure, at most 255 characters */

class NDPluginFile : public NDPluginDriver {
public:
    /* The arguments of NDPluginDriver. */
    NDPluginFile(const char *portName, int queueSize, int blockingCallbacks, const char *NDArrayPort,
                 int NDArrayAddr, int maxAddr, int maxBuffers, size_t maxMemory, int interfaceMask,
                 int interruptMask, int asynFlags, int autoConnect, int priority, int stackSize,
                 int maxThreads, bool compressionAware = false);
    /* The order of earlier versions: refused, as for NDPluginDriver. */
    NDPluginFile(const char *portName, int queueSize, int blockingCallbacks,
                 const char *NDArrayPort, int NDArrayAddr, int maxAddr, int numParams,
                 int maxBuffers, size_t maxMemory, int interfaceMask, int interruptMask,
                 int asynFlags, int autoConnect, int priority, int stackSize) = delete;
    ~NDPluginFile() override;

    /* The file operations of the plugin, called with the port unlocked and the
     * file mutex held. openMode is NDFileModeWrite, with NDFileModeMultiple when
     * more arrays go into the file; pArray is the array the file is opened for
     * (in Stream mode the last array received, which is not written). */
    virtual asynStatus openFile(const char *fileName, NDFileOpenMode_t openMode,
                                NDArray *pArray) = 0;
    virtual asynStatus readFile(NDArray **pArray) = 0;
    virtual asynStatus writeFile(NDArray *pArray) = 0;
    virtual asynStatus closeFile() = 0;

    void processCallbacks(NDArray *pArray) override;
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    asynStatus writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                          size_t *nActual) override;

    /* The full file name that FILE_TEMPLATE, FILE_PATH, FILE_NAME and
     * FILE_NUMBER make now, at most maxChars - 1 characters. asynError, with
     * an empty name, when the template is empty or unusable. Called with the
     * port locked. */
    virtual int createFileName(int maxChars, char *fullFileName);

    /* 1 when one open file takes many arrays, 0 when each array needs a file of
     * its own (initial 0). Written and read with the port locked. */
    int supportsMultipleArrays;

protected:
    int NDFilePath;
    int NDFileName;
    int NDFileNumber;
    int NDFileTemplate;
    int NDAutoIncrement;
    int NDFullFileName;
    int NDFileWriteMode;
    int NDFileNumCapture;
    int NDFileNumCaptured;
    int NDFileCapture;
    int NDAutoSave;
    int NDWriteFile;
    int NDFileWriteStatus;
    int NDFileWriteMessage;

private:
    std::string fileName(std::string *error);
    template <typename F>
    asynStatus withFileMutex(F operation);
    asynStatus openFileBase(NDFileOpenMode_t openMode, NDArray *pArray);
    asynStatus writeFileBase(NDArray *pArray, bool *reached);
    asynStatus closeFileBase();
    asynStatus writeArrays(const std::vector<NDArray *> &arrays, bool oneFile);
    asynStatus writeCaptured();
    asynStatus startCapture();
    void stopCapture();
    void captureArray(NDArray *pArray);
    void streamArray(NDArray *pArray);
    void freeCaptureBuffer();
    void setWriteError(const char *format, ...) __attribute__((__format__(__printf__, 2, 3)));

    /* Held while the plugin's file operations run, with the port unlocked. */
    std::mutex fileMutex_;
    bool fileOpen_ = false;    /* guarded by fileMutex_ */
    std::string openFileName_; /* guarded by fileMutex_ */
    /* Copies, kept apart from the plugin's own pool and from the source's. */
    std::unique_ptr<NDArrayPool> copyPool_;
    std::vector<NDArray *> captured_; /* guarded by the port lock */
};

#endif
