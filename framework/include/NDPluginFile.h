/* NDPluginFile: the base class of a file-writing plugin. It decides when files
 * are opened, written and closed, and calls the plugin's openFile, writeFile
 * and closeFile for it, with the port locked.
 *
 * File names: FULL_FILE_NAME = FILE_TEMPLATE formatted as printf with FILE_PATH,
 * FILE_NAME and FILE_NUMBER (e.g. "%s%s_%3.3d.avi"); the template may use
 * %s, %s, then an integer conversion, in that order (and %%). With
 * AUTO_INCREMENT 1, FILE_NUMBER goes up by one after each file opened.
 *
 * WRITE_MODE:
 *   Single (0):  with AUTO_SAVE 1 every array is written to a file of its own;
 *                WRITE_FILE 1 writes the last array received.
 *   Capture (1): CAPTURE 1 keeps copies of the next NUM_CAPTURE arrays
 *                (NUM_CAPTURED counts them) and then ends; with AUTO_SAVE 1 the
 *                copies are written when capturing ends, else by WRITE_FILE 1.
 *   Stream (2):  CAPTURE 1 writes each array as it arrives, NUM_CAPTURE arrays
 *                (0: until CAPTURE 0); the file is opened with the first array
 *                and closed when streaming ends.
 * When the plugin says one file takes one array (supportsMultipleArrays 0), each
 * array goes to a file of its own, also in Capture and Stream mode. openFile may
 * change supportsMultipleArrays; the base reads it after each open.
 * Every failing file operation sets WRITE_STATUS 1 and WRITE_MESSAGE; the next
 * open attempt sets them back to 0 and "". The plugin stays usable. */
#ifndef NDPLUGINFILE_H
#define NDPLUGINFILE_H

#include <memory>
#include <string>
#include <vector>

#include "NDPluginDriver.h"

typedef int NDFileOpenMode_t;
#define NDFileModeRead 0x01
#define NDFileModeWrite 0x02
#define NDFileModeAppend 0x04
#define NDFileModeMultiple 0x08

typedef enum {
    NDFileModeSingle = 0,
    NDFileModeCapture = 1,
    NDFileModeStream = 2
} NDFileMode_t;

typedef enum {
    NDFileWriteOK = 0,
    NDFileWriteError = 1
} NDFileWriteStatus_t;

#define NDFilePathString "FILE_PATH"            /* Octet, r/w: directory; a "/" is appended when missing */
#define NDFileNameString "FILE_NAME"            /* Octet, r/w */
#define NDFileNumberString "FILE_NUMBER"        /* Int32, r/w */
#define NDFileTemplateString "FILE_TEMPLATE"    /* Octet, r/w: initial "%s%s_%3.3d" */
#define NDAutoIncrementString "AUTO_INCREMENT"  /* Int32, r/w: 1 FILE_NUMBER + 1 after each open */
#define NDFullFileNameString "FULL_FILE_NAME"   /* Octet, read: name of the last file opened */
#define NDFileWriteModeString "WRITE_MODE"      /* Int32, r/w: NDFileMode_t */
#define NDFileNumCaptureString "NUM_CAPTURE"    /* Int32, r/w: arrays to capture or stream (initial 1) */
#define NDFileNumCapturedString "NUM_CAPTURED"  /* Int32, read: arrays captured or streamed */
#define NDFileCaptureString "CAPTURE"           /* Int32, r/w: 1 capturing or streaming */
#define NDAutoSaveString "AUTO_SAVE"            /* Int32, r/w */
#define NDWriteFileString "WRITE_FILE"          /* Int32, r/w: 1 write now; back to 0 when done */
#define NDFileWriteStatusString "WRITE_STATUS"  /* Int32, read: NDFileWriteStatus_t */
#define NDFileWriteMessageString "WRITE_MESSAGE"  /* Octet, read: text of the last failure */

class NDPluginFile : public NDPluginDriver {
public:
    NDPluginFile(const char *portName, int queueSize, int blockingCallbacks,
                 const char *NDArrayPort, int NDArrayAddr, int maxAddr, int numParams,
                 int maxBuffers, size_t maxMemory, int interfaceMask, int interruptMask,
                 int asynFlags, int autoConnect, int priority, int stackSize);
    ~NDPluginFile() override;

    /* The file operations of the plugin. openMode is NDFileModeWrite, with
     * NDFileModeMultiple when more arrays may follow; pArray is the first array
     * the file receives. */
    virtual asynStatus openFile(const char *fileName, NDFileOpenMode_t openMode,
                                NDArray *pArray) = 0;
    virtual asynStatus readFile(NDArray **pArray) = 0;
    virtual asynStatus writeFile(NDArray *pArray) = 0;
    virtual asynStatus closeFile() = 0;

    void processCallbacks(NDArray *pArray) override;
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    asynStatus writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                          size_t *nActual) override;

    /* 1 when one open file takes many arrays, 0 when each array needs a file of
     * its own (initial 0). */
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
    asynStatus openFileBase(NDFileOpenMode_t openMode, NDArray *pArray);
    asynStatus writeFileBase(NDArray *pArray);
    asynStatus closeFileBase();
    asynStatus writeArrays(NDArray *const *arrays, size_t count);
    asynStatus writeCaptured();
    asynStatus startCapture();
    void stopCapture();
    void captureArray(NDArray *pArray);
    void streamArray(NDArray *pArray);
    void keepLastArray(NDArray *pArray);
    void freeCaptureBuffer();
    void setWriteError(const char *format, ...) __attribute__((format(printf, 2, 3)));

    bool fileOpen_ = false;
    std::string openFileName_;
    /* Copies, kept apart from the plugin's own pool and from the source's. */
    std::unique_ptr<NDArrayPool> copyPool_;
    std::vector<NDArray *> captured_;
    NDArray *lastArray_ = nullptr;  /* for WRITE_FILE in Single mode */
};

#endif
