/* NDPluginFile: when files are opened, written and closed in each write mode.
 * Everything here runs with the port locked: on the array thread
 * (processCallbacks) or on a client's thread (writeInt32, writeOctet). */
#include "NDPluginFile.h"

#include <stdarg.h>
#include <string.h>

#include "NDFileName.h"

namespace {
const char *driverName = "NDPluginFile";
}

NDPluginFile::NDPluginFile(const char *portName, int queueSize, int blockingCallbacks,
                           const char *NDArrayPort, int NDArrayAddr, int maxAddr, int numParams,
                           int maxBuffers, size_t maxMemory, int interfaceMask, int interruptMask,
                           int asynFlags, int autoConnect, int priority, int stackSize)
    : NDPluginDriver(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr, maxAddr,
                     numParams + 14, maxBuffers, maxMemory, interfaceMask, interruptMask,
                     asynFlags, autoConnect, priority, stackSize),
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

    setStringParam(NDFileTemplate, "%s%s_%3.3d");
    setIntegerParam(NDFileNumCapture, 1);
    setIntegerParam(NDFileWriteMode, NDFileModeSingle);
}

NDPluginFile::~NDPluginFile()
{
    /* No array may reach processCallbacks while this part is destroyed. */
    shutdownPortDriver();
    freeCaptureBuffer();
    if (lastArray_)
        lastArray_->release();
}

void NDPluginFile::setWriteError(const char *format, ...)
{
    char message[512];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    setIntegerParam(NDFileWriteStatus, NDFileWriteError);
    setStringParam(NDFileWriteMessage, message);
    asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: port %s: %s\n", driverName, "file",
              portName, message);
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
    if (!ndFileTemplateValid(fileTemplate.c_str(), &reason)) {
        *error = "FILE_TEMPLATE \"" + fileTemplate + "\" unusable: " + reason;
        return std::string();
    }
    return ndFormatFileName(fileTemplate.c_str(), path.c_str(), name.c_str(), number);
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
    asynStatus status = openFile(name.c_str(), openMode, pArray);
    if (status != asynSuccess) {
        setWriteError("error opening file %s (status %d)", name.c_str(), static_cast<int>(status));
        return status;
    }
    fileOpen_ = true;
    openFileName_ = name;
    epicsInt32 autoIncrement = 0, number = 0;
    getIntegerParam(NDAutoIncrement, &autoIncrement);
    if (autoIncrement) {
        getIntegerParam(NDFileNumber, &number);
        setIntegerParam(NDFileNumber, number + 1);
    }
    return asynSuccess;
}

asynStatus NDPluginFile::writeFileBase(NDArray *pArray)
{
    asynStatus status = writeFile(pArray);
    if (status != asynSuccess)
        setWriteError("error writing file %s (status %d)", openFileName_.c_str(),
                      static_cast<int>(status));
    return status;
}

asynStatus NDPluginFile::closeFileBase()
{
    if (!fileOpen_)
        return asynSuccess;
    fileOpen_ = false;
    asynStatus status = closeFile();
    if (status != asynSuccess)
        setWriteError("error closing file %s (status %d)", openFileName_.c_str(),
                      static_cast<int>(status));
    return status;
}

/* Writes the arrays into one file when the plugin takes many arrays per file,
 * else into one file each. Stops at the first file that does not open. */
asynStatus NDPluginFile::writeArrays(NDArray *const *arrays, size_t count)
{
    asynStatus result = asynSuccess;
    size_t i = 0;
    while (i < count) {
        NDFileOpenMode_t mode = NDFileModeWrite | (count - i > 1 ? NDFileModeMultiple : 0);
        asynStatus status = openFileBase(mode, arrays[i]);
        if (status != asynSuccess)
            return status;
        do {
            if (writeFileBase(arrays[i]) != asynSuccess)
                result = asynError;
            i++;
        } while (i < count && supportsMultipleArrays);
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
    asynStatus status = writeArrays(captured_.data(), captured_.size());
    /* What could not be written stays captured for another WRITE_FILE. */
    if (status == asynSuccess)
        freeCaptureBuffer();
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
    closeFileBase();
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
    if (mode == NDFileModeStream)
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
    if (!fileOpen_ &&
        openFileBase(NDFileModeWrite | NDFileModeMultiple, pArray) != asynSuccess) {
        setIntegerParam(NDFileCapture, 0);
        return;
    }
    writeFileBase(pArray);
    epicsInt32 numCaptured = 0, numCapture = 0;
    getIntegerParam(NDFileNumCaptured, &numCaptured);
    getIntegerParam(NDFileNumCapture, &numCapture);
    setIntegerParam(NDFileNumCaptured, ++numCaptured);
    if (!supportsMultipleArrays)
        closeFileBase();
    if (numCapture > 0 && numCaptured >= numCapture)
        stopCapture();
}

void NDPluginFile::keepLastArray(NDArray *pArray)
{
    NDArray *copy = copyPool_->copy(pArray, nullptr, 1);
    if (lastArray_)
        lastArray_->release();
    lastArray_ = copy;
}

void NDPluginFile::processCallbacks(NDArray *pArray)
{
    NDPluginDriver::processCallbacks(pArray);
    epicsInt32 mode = 0, capture = 0, autoSave = 0;
    getIntegerParam(NDFileWriteMode, &mode);
    getIntegerParam(NDFileCapture, &capture);
    getIntegerParam(NDAutoSave, &autoSave);
    switch (mode) {
    case NDFileModeSingle:
        keepLastArray(pArray);
        if (autoSave)
            writeArrays(&pArray, 1);
        break;
    case NDFileModeCapture:
        if (capture)
            captureArray(pArray);
        break;
    case NDFileModeStream:
        if (capture)
            streamArray(pArray);
        break;
    default:
        break;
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
            if (lastArray_) {
                status = writeArrays(&lastArray_, 1);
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
        if (!ndFileTemplateValid(text.c_str(), &reason)) {
            snprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                     "%s:%s: FILE_TEMPLATE unusable: %s", driverName, "writeOctet",
                     reason.c_str());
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
