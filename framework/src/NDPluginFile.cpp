/* NDPluginFile: when files are opened, written and closed in each write mode.
 * The decisions run with the port locked: on the array thread
 * (processCallbacks) or on a client's thread (writeInt32, writeOctet). The
 * plugin's file operations run with the port unlocked under fileMutex_, so a
 * long open or write holds up neither clients nor the parameter library. */
#include "NDPluginFile.h"

#include <stdarg.h>
#include <string.h>

#include "NDFileName.h"

namespace {
const char *driverName = "NDPluginFile";
/* WRITE_MESSAGE's record is a waveform of 256 characters: a message fits it. */
const size_t writeMessageSize = 256;
}  // namespace

NDPluginFile::NDPluginFile(const char *portName, int queueSize, int blockingCallbacks,
                           const char *NDArrayPort, int NDArrayAddr, int maxAddr, int maxBuffers,
                           size_t maxMemory, int interfaceMask, int interruptMask, int asynFlags,
                           int autoConnect, int priority, int stackSize, int maxThreads,
                           bool compressionAware)
    : NDPluginDriver(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr, maxAddr,
                     maxBuffers, maxMemory, interfaceMask, interruptMask, asynFlags, autoConnect,
                     priority, stackSize, maxThreads, compressionAware),
      supportsMultipleArrays(0),
      copyPool_(new NDArrayPool(0, 0))
{
    createParam(NDFilePathString, asynParamOctet, &NDFilePath);
    createParam(NDFileNameString, asynParamOctet, &NDFileName);
    createParam(NDFileNumberString, asynParamInt32, &NDFileNumber);
    createParam(NDFileTemplateString, asynParamOctet, &NDFileTemplate);
    createParam(NDAutoIncrementString, asynParamInt32, &NDAutoIncrement);
    createParam(NDFullFileNameString, asynParamOctet, &NDFullFileName);
    createParam(NDFileWriteModeString, asynParamInt32, &NDFileWriteMode);
    createParam(NDFileNumCaptureString, asynParamInt32, &NDFileNumCapture);
    createParam(NDFileNumCapturedString, asynParamInt32, &NDFileNumCaptured);
    createParam(NDFileCaptureString, asynParamInt32, &NDFileCapture);
    createParam(NDAutoSaveString, asynParamInt32, &NDAutoSave);
    createParam(NDWriteFileString, asynParamInt32, &NDWriteFile);
    createParam(NDFileWriteStatusString, asynParamInt32, &NDFileWriteStatus);
    createParam(NDFileWriteMessageString, asynParamOctet, &NDFileWriteMessage);

    setIntegerParam(NDFileNumCapture, 1);
    setIntegerParam(NDFileWriteMode, NDFileModeSingle);
}

NDPluginFile::~NDPluginFile()
{
    /* No array may reach processCallbacks while this part is destroyed. */
    shutdownPortDriver();
    freeCaptureBuffer();
}

void NDPluginFile::setWriteError(const char *format, ...)
{
    char message[writeMessageSize];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    setIntegerParam(NDFileWriteStatus, NDFileWriteError);
    setStringParam(NDFileWriteMessage, message);
    asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: port %s: %s\n", driverName, "file", portName,
              message);
}

std::string NDPluginFile::fileName(std::string *error)
{
    std::string fileTemplate, path, name;
    epicsInt32 number = 0;
    getStringParam(NDFileTemplate, fileTemplate);
    getStringParam(NDFilePath, path);
    getStringParam(NDFileName, name);
    getIntegerParam(NDFileNumber, &number);
    std::string reason;
    if (fileTemplate.empty()) {
        *error = "FILE_TEMPLATE is empty";
        return std::string();
    }
    if (!ndFileTemplateValid(fileTemplate.c_str(), &reason)) {
        *error = "FILE_TEMPLATE \"" + fileTemplate + "\" unusable: " + reason;
        return std::string();
    }
    std::string full = ndFormatFileName(fileTemplate.c_str(), path.c_str(), name.c_str(), number);
    if (full.size() > NDFileNameMaxLength) {
        *error = "the full file name would have " + std::to_string(full.size()) +
                 " characters, more than " + std::to_string(NDFileNameMaxLength);
        return std::string();
    }
    return full;
}

int NDPluginFile::createFileName(int maxChars, char *fullFileName)
{
    if (!fullFileName || maxChars < 1)
        return asynError;
    std::string error;
    std::string name = fileName(&error);
    snprintf(fullFileName, static_cast<size_t>(maxChars), "%s", name.c_str());
    return name.empty() ? asynError : asynSuccess;
}

/* Runs operation with the port unlocked and the file mutex held; entered and
 * left with the port locked (once). */
template <typename F>
asynStatus NDPluginFile::withFileMutex(F operation)
{
    unlock();
    asynStatus status;
    {
        std::lock_guard<std::mutex> guard(fileMutex_);
        status = operation();
    }
    lock();
    return status;
}

asynStatus NDPluginFile::openFileBase(NDFileOpenMode_t openMode, NDArray *pArray)
{
    setIntegerParam(NDFileWriteStatus, NDFileWriteOK);
    setStringParam(NDFileWriteMessage, "");
    std::string error;
    std::string name = fileName(&error);
    if (name.empty()) {
        setWriteError("%s", error.empty() ? "empty file name" : error.c_str());
        return asynError;
    }
    setStringParam(NDFullFileName, name);
    /* The number is taken now, before the port is unlocked, so that an open on
     * another thread meanwhile gets the next one. */
    epicsInt32 autoIncrement = 0, number = 0;
    getIntegerParam(NDAutoIncrement, &autoIncrement);
    getIntegerParam(NDFileNumber, &number);
    if (autoIncrement)
        setIntegerParam(NDFileNumber, number + 1);

    /* The array must stay valid while the port is unlocked. */
    pArray->reserve();
    asynStatus status = withFileMutex([&] {
        /* A file left open is finished rather than lost. */
        if (fileOpen_) {
            fileOpen_ = false;
            closeFile();
        }
        asynStatus opened = openFile(name.c_str(), openMode, pArray);
        if (opened == asynSuccess) {
            fileOpen_ = true;
            openFileName_ = name;
        }
        return opened;
    });
    pArray->release();

    if (status != asynSuccess) {
        epicsInt32 now = 0;
        getIntegerParam(NDFileNumber, &now);
        /* A failed open does not use up the number, unless it was changed meanwhile. */
        if (autoIncrement && now == number + 1)
            setIntegerParam(NDFileNumber, number);
        setWriteError("error opening file %s (status %d)", name.c_str(), static_cast<int>(status));
    }
    return status;
}

/* *reached tells whether the array met an open file: a file closed meanwhile
 * on another thread (CAPTURE 0) takes nothing, which is no failure. */
asynStatus NDPluginFile::writeFileBase(NDArray *pArray, bool *reached)
{
    std::string name;
    bool open = false;
    asynStatus status = withFileMutex([&] {
        open = fileOpen_;
        name = openFileName_;
        return open ? writeFile(pArray) : asynSuccess;
    });
    *reached = open;
    if (status != asynSuccess) {
        setWriteError("error writing file %s (status %d)", name.c_str(), static_cast<int>(status));
    } else if (open) {
        epicsInt32 counter = 0;
        getIntegerParam(NDArrayCounter, &counter);
        setIntegerParam(NDArrayCounter, counter + 1);
    }
    return status;
}

asynStatus NDPluginFile::closeFileBase()
{
    std::string name;
    asynStatus status = withFileMutex([&] {
        if (!fileOpen_)
            return asynSuccess;
        fileOpen_ = false;
        name = openFileName_;
        return closeFile();
    });
    if (status != asynSuccess)
        setWriteError("error closing file %s (status %d)", name.c_str(), static_cast<int>(status));
    return status;
}

/* Writes the arrays into one file when oneFile, else into one file each.
 * Stops at the first file that does not open, and in one file at the first
 * array that cannot be written (the file is closed with what it holds). */
asynStatus NDPluginFile::writeArrays(const std::vector<NDArray *> &arrays, bool oneFile)
{
    asynStatus result = asynSuccess;
    bool reached;
    if (oneFile) {
        asynStatus status = openFileBase(NDFileModeWrite | NDFileModeMultiple, arrays[0]);
        if (status != asynSuccess)
            return status;
        for (NDArray *pArray : arrays) {
            if (writeFileBase(pArray, &reached) != asynSuccess) {
                result = asynError;
                break;
            }
        }
        if (closeFileBase() != asynSuccess)
            result = asynError;
        return result;
    }
    for (NDArray *pArray : arrays) {
        asynStatus status = openFileBase(NDFileModeWrite, pArray);
        if (status != asynSuccess)
            return status;
        if (writeFileBase(pArray, &reached) != asynSuccess)
            result = asynError;
        if (closeFileBase() != asynSuccess)
            result = asynError;
    }
    return result;
}

asynStatus NDPluginFile::writeCaptured()
{
    if (captured_.empty()) {
        setWriteError("no captured arrays to write");
        return asynError;
    }
    /* Taken out of captured_, which a new capture may fill while the port is
     * unlocked for the file operations. */
    std::vector<NDArray *> arrays;
    arrays.swap(captured_);
    asynStatus status = writeArrays(arrays, supportsMultipleArrays != 0);
    /* What could not be written stays captured for another WRITE_FILE. */
    if (status != asynSuccess && captured_.empty()) {
        arrays.swap(captured_);
        return status;
    }
    for (NDArray *array : arrays)
        array->release();
    return status;
}

void NDPluginFile::freeCaptureBuffer()
{
    for (NDArray *array : captured_)
        array->release();
    captured_.clear();
}

asynStatus NDPluginFile::startCapture()
{
    epicsInt32 mode = 0, numCapture = 0;
    getIntegerParam(NDFileWriteMode, &mode);
    getIntegerParam(NDFileNumCapture, &numCapture);
    if (mode == NDFileModeSingle) {
        setWriteError("CAPTURE needs WRITE_MODE 1 (Capture) or 2 (Stream)");
        return asynError;
    }
    if (mode == NDFileModeCapture && numCapture < 1) {
        setWriteError("NUM_CAPTURE must be at least 1 in Capture mode");
        return asynError;
    }
    if (mode == NDFileModeCapture)
        freeCaptureBuffer();
    if (mode == NDFileModeStream && supportsMultipleArrays) {
        if (!pPrevInputArray_) {
            setWriteError("must collect an array first");
            return asynError;
        }
        /* Arrays that arrive during the open see CAPTURE 0 and are not written. */
        asynStatus status = openFileBase(NDFileModeWrite | NDFileModeMultiple, pPrevInputArray_);
        if (status != asynSuccess)
            return status;
    }
    setIntegerParam(NDFileNumCaptured, 0);
    setIntegerParam(NDFileCapture, 1);
    return asynSuccess;
}

void NDPluginFile::stopCapture()
{
    epicsInt32 mode = 0, autoSave = 0;
    getIntegerParam(NDFileWriteMode, &mode);
    getIntegerParam(NDAutoSave, &autoSave);
    setIntegerParam(NDFileCapture, 0);
    if (mode == NDFileModeStream && supportsMultipleArrays)
        closeFileBase();
    else if (mode == NDFileModeCapture && autoSave && !captured_.empty())
        writeCaptured();
}

void NDPluginFile::captureArray(NDArray *pArray)
{
    NDArray *copy = copyPool_->copy(pArray, nullptr, 1);
    if (!copy) {
        setWriteError("no memory to capture array %d", pArray->uniqueId);
        stopCapture();
        return;
    }
    captured_.push_back(copy);
    epicsInt32 numCapture = 0;
    getIntegerParam(NDFileNumCapture, &numCapture);
    setIntegerParam(NDFileNumCaptured, static_cast<int>(captured_.size()));
    if (static_cast<epicsInt32>(captured_.size()) >= numCapture)
        stopCapture();
}

void NDPluginFile::streamArray(NDArray *pArray)
{
    bool reached = false;
    if (supportsMultipleArrays) {
        writeFileBase(pArray, &reached);
    } else {
        if (openFileBase(NDFileModeWrite, pArray) != asynSuccess) {
            setIntegerParam(NDFileCapture, 0);
            return;
        }
        writeFileBase(pArray, &reached);
        closeFileBase();
    }
    epicsInt32 capture = 0, numCaptured = 0, numCapture = 0;
    getIntegerParam(NDFileCapture, &capture);
    /* Streaming may have ended on another thread while the port was unlocked. */
    if (!reached || !capture)
        return;
    getIntegerParam(NDFileNumCaptured, &numCaptured);
    getIntegerParam(NDFileNumCapture, &numCapture);
    setIntegerParam(NDFileNumCaptured, ++numCaptured);
    if (numCapture > 0 && numCaptured >= numCapture)
        stopCapture();
}

void NDPluginFile::processCallbacks(NDArray *pArray)
{
    /* ARRAY_COUNTER counts the arrays written, not those received. */
    epicsInt32 counter = 0;
    getIntegerParam(NDArrayCounter, &counter);
    beginProcessCallbacks(pArray);
    setIntegerParam(NDArrayCounter, counter);

    epicsInt32 mode = 0, capture = 0, autoSave = 0;
    getIntegerParam(NDFileWriteMode, &mode);
    getIntegerParam(NDFileCapture, &capture);
    getIntegerParam(NDAutoSave, &autoSave);
    switch (mode) {
    case NDFileModeSingle:
        if (autoSave)
            writeArrays(std::vector<NDArray *>(1, pArray), false);
        break;
    case NDFileModeCapture:
        if (capture)
            captureArray(pArray);
        break;
    case NDFileModeStream:
        if (capture)
            streamArray(pArray);
        break;
    default: break;
    }
}

asynStatus NDPluginFile::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    int function = pasynUser->reason;
    epicsInt32 capture = 0, mode = 0;
    getIntegerParam(NDFileCapture, &capture);
    getIntegerParam(NDFileWriteMode, &mode);
    asynStatus status = asynSuccess;

    if (function == NDFileWriteMode) {
        if (value < NDFileModeSingle || value > NDFileModeStream || capture) {
            snprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                     capture ? "%s:%s: WRITE_MODE cannot change while capturing"
                             : "%s:%s: WRITE_MODE is 0 (Single), 1 (Capture) or 2 (Stream)",
                     driverName, "writeInt32");
            return asynError;
        }
        status = NDPluginDriver::writeInt32(pasynUser, value);
    } else if (function == NDFileCapture) {
        if (value && !capture)
            status = startCapture();
        else if (!value && capture)
            stopCapture();
    } else if (function == NDWriteFile) {
        setIntegerParam(NDWriteFile, 1);
        callParamCallbacks();
        if (mode == NDFileModeSingle) {
            if (pPrevInputArray_) {
                /* Another array may take its place while the port is unlocked. */
                NDArray *last = pPrevInputArray_;
                last->reserve();
                status = writeArrays(std::vector<NDArray *>(1, last), false);
                last->release();
            } else {
                setWriteError("no array received yet");
                status = asynError;
            }
        } else if (mode == NDFileModeCapture) {
            status = writeCaptured();
        } else {
            setWriteError("WRITE_FILE does not apply in Stream mode");
            status = asynError;
        }
        setIntegerParam(NDWriteFile, 0);
    } else {
        return NDPluginDriver::writeInt32(pasynUser, value);
    }
    callParamCallbacks();
    return status;
}

asynStatus NDPluginFile::writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                                    size_t *nActual)
{
    int function = pasynUser->reason;
    std::string text(value ? value : "", value ? strnlen(value, maxChars) : 0);
    if (function == NDFileTemplate) {
        std::string reason;
        if (!text.empty() && !ndFileTemplateValid(text.c_str(), &reason)) {
            snprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                     "%s:%s: FILE_TEMPLATE unusable: %s", driverName, "writeOctet", reason.c_str());
            return asynError;
        }
    } else if (function == NDFilePath && !text.empty() && text.back() != '/') {
        text += '/';
    }
    asynStatus status = NDPluginDriver::writeOctet(pasynUser, text.c_str(), text.size(), nActual);
    if (nActual)
        *nActual = strnlen(value ? value : "", maxChars);
    return status;
}
