/* simDetector: the acquisition thread makes one frame per period while ACQUIRE
 * is 1, with the port locked, and publishes it with the port unlocked, so that
 * plugins with blocking callbacks may take their own locks and clients are not
 * held up. */
#include "simDetector.h"

#include <time.h>

#include <chrono>
#include <string>

#include "epicsExit.h"
#include "epicsExport.h"
#include "iocsh.h"
#include "simPattern.h"

namespace {

const char *driverName = "simDetector";

/* Lets a condition variable wait with the port lock. */
struct PortLock {
    // Not owned; the port must outlive the lock. The lower-case lock and unlock below are the
    // names std::unique_lock and std::condition_variable_any call on their lock type.
    asynPortDriver *port;
    void lock() { port->lock(); }
    void unlock() { port->unlock(); }
};

// Wall-clock seconds since 1970, for time stamps only. The pacing in acquireTask uses the steady
// clock instead, so setting the system clock does not stretch or shorten a period.
double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

}  // namespace

simDetector::simDetector(const char *portName, int maxSizeX, int maxSizeY, NDDataType_t dataType,
                         int maxBuffers, size_t maxMemory, int priority, int stackSize)
    : asynNDArrayDriver(portName, 1, maxBuffers, maxMemory,
                        asynInt32Mask | asynFloat64Mask | asynOctetMask, 0, 0, 1, priority,
                        stackSize)
{
    // Each call stores the parameter's index in the member, which writeInt32 and writeFloat64
    // later compare with pasynUser->reason. The indices must exist before the setIntegerParam
    // calls below use them.
    createParam(SimAcquireString, asynParamInt32, &SimAcquire);
    createParam(SimImageModeString, asynParamInt32, &SimImageMode);
    createParam(SimNumImagesString, asynParamInt32, &SimNumImages);
    createParam(SimNumImagesCounterString, asynParamInt32, &SimNumImagesCounter);
    createParam(SimAcquirePeriodString, asynParamFloat64, &SimAcquirePeriod);
    createParam(SimSizeXString, asynParamInt32, &SimSizeX);
    createParam(SimSizeYString, asynParamInt32, &SimSizeY);
    createParam(SimMaxSizeXString, asynParamInt32, &SimMaxSizeX);
    createParam(SimMaxSizeYString, asynParamInt32, &SimMaxSizeY);

    // These values bypass the checks of writeInt32, which would refuse the two maximums as
    // read-only. The maximums therefore stay as given here, and the detector starts at full size.
    setIntegerParam(SimMaxSizeX, maxSizeX);
    setIntegerParam(SimMaxSizeY, maxSizeY);
    setIntegerParam(SimSizeX, maxSizeX);
    setIntegerParam(SimSizeY, maxSizeY);
    setIntegerParam(NDDataType, dataType);
    setIntegerParam(NDColorMode, NDColorModeMono);
    setIntegerParam(SimImageMode, SimImageModeContinuous);
    setIntegerParam(SimNumImages, 1);
    setDoubleParam(SimAcquirePeriod, 0.1);
}

// Creates the thread at most once: a second call finds thread_ set and reports success. After
// shutdown() it fails for good, because exiting_ is never cleared. The port lock is held while the
// thread is created, so acquireTask cannot enter its loop before thread_ is stored.
asynStatus simDetector::start()
{
    lock();
    if (thread_ || exiting_) {
        unlock();
        return thread_ ? asynSuccess : asynError;
    }
    std::string name = std::string(portName) + "_acquire";
    // The final 1 makes the thread joinable, which epicsThreadMustJoin in shutdown() requires.
    // Negative priority and stack size become 0 before the conversion to unsigned.
    epicsThreadOpts opts = {static_cast<unsigned int>(priority < 0 ? 0 : priority),
                            static_cast<unsigned int>(stackSize < 0 ? 0 : stackSize), 1};
    thread_ = epicsThreadCreateOpt(name.c_str(), acquireTaskEntry, this, &opts);
    unlock();
    if (!thread_) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: port %s: cannot start its thread\n",
                  driverName, "start", portName);
        return asynError;
    }
    return asynSuccess;
}

// The thread uses wakeup_, the parameters and the array pool, so it has to be gone before any of
// them is destroyed. If shutdown() has already run, this call finds no thread and joins nothing.
simDetector::~simDetector()
{
    shutdown();
}

// Sets exiting_ under the port lock, so the thread cannot miss the notification between testing
// the flag and starting to wait. The join comes after unlock() because the thread needs the port
// lock to leave its wait. For the same reason a caller must not hold the port lock, nor be the
// acquisition thread itself.
void simDetector::shutdown()
{
    lock();
    exiting_ = true;
    // Taking the handle out under the lock leaves it to one caller only, so the thread is not
    // joined twice.
    epicsThreadId thread = thread_;
    thread_ = nullptr;
    wakeup_.notify_all();
    unlock();
    if (thread)
        epicsThreadMustJoin(thread);
}

void simDetector::acquireTaskEntry(void *pvt)
{
    static_cast<simDetector *>(pvt)->acquireTask();
}

// Used by the acquisition thread with the port locked. It sets the parameter directly rather than
// through writeInt32, so it neither resets the image counter nor notifies wakeup_; the callbacks
// tell clients that acquisition ended.
void simDetector::setAcquire(int value)
{
    setIntegerParam(SimAcquire, value);
    callParamCallbacks();
}

/* A new frame from the pool, filled, with the next counter value as its
 * unique id and frame number. Called with the port locked. */
NDArray *simDetector::makeFrame()
{
    // All settings are read in one locked stretch, so size, data type and colour mode of a frame
    // belong together. A client's change takes effect with the next frame.
    epicsInt32 sizeX = 0, sizeY = 0, dataType = 0, colorMode = 0, counter = 0;
    getIntegerParam(SimSizeX, &sizeX);
    getIntegerParam(SimSizeY, &sizeY);
    getIntegerParam(NDDataType, &dataType);
    getIntegerParam(NDColorMode, &colorMode);
    getIntegerParam(NDArrayCounter, &counter);

    NDArray *pArray = simPatternAlloc(pNDArrayPool, sizeX, sizeY,
                                      static_cast<NDDataType_t>(dataType),
                                      static_cast<NDColorMode_t>(colorMode));
    // The array counter is not advanced here but in acquireTask after success, so a failed frame
    // leaves no gap: with the counter at 41, the next array that succeeds is still 42.
    if (!pArray) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: port %s: no array from the pool\n",
                  driverName, "makeFrame", portName);
        return nullptr;
    }
    pArray->uniqueId = counter + 1;
    pArray->timeStamp = now();
    // The unique id is also the number drawn into the image. Only its low 16 bits appear there, so
    // id 65537 reads back as 1.
    simPatternFill(pArray, static_cast<NDColorMode_t>(colorMode), pArray->uniqueId);
    pArray->pAttributeList->add("ColorMode", "Color mode", NDAttrInt32, &colorMode);
    return pArray;
}

// Loop of the acquisition thread. It holds the port lock except while waiting on wakeup_ and
// during the plugin callbacks, and those are the moments when clients can change parameters.
void simDetector::acquireTask()
{
    PortLock portLock{this};
    std::unique_lock<PortLock> guard(portLock);
    while (!exiting_) {
        epicsInt32 acquire = 0;
        getIntegerParam(SimAcquire, &acquire);
        if (!acquire) {
            // Waiting releases the port lock. The loop then tests exiting_ and ACQUIRE again, so a
            // wake-up without cause does no harm.
            wakeup_.wait(guard);
            continue;
        }
        // Taken before the frame is made, so the work counts towards the period: with a period of
        // 0.1 s and 0.03 s of work, the wait below lasts 0.07 s.
        auto start = std::chrono::steady_clock::now();
        NDArray *pArray = makeFrame();
        if (pArray) {
            epicsInt32 numImagesCounter = 0, arrayCallbacks = 0;
            getIntegerParam(SimNumImagesCounter, &numImagesCounter);
            getIntegerParam(NDArrayCallbacks, &arrayCallbacks);
            setIntegerParam(SimNumImagesCounter, numImagesCounter + 1);
            // The counters are set and announced before the array goes out, and makeFrame derives
            // the next unique id from this value.
            setIntegerParam(NDArrayCounter, pArray->uniqueId);
            setArrayParams(pArray);
            callParamCallbacks();
            if (arrayCallbacks) {
                // The reference from makeFrame keeps the array alive while the port is unlocked.
                guard.unlock();
                doCallbacksGenericPointer(pArray, NDArrayData, 0);
                guard.lock();
            }
            /* Plugins that keep the array hold references of their own. */
            pArray->release();
        }

        // Read again because clients may have written while the port was unlocked. The counter
        // already includes this frame: with NUM_IMAGES 3 it reaches 1, 2, 3 and the third frame
        // ends the acquisition. A failed frame does not advance it.
        epicsInt32 imageMode = 0, numImages = 0, numImagesCounter = 0;
        getIntegerParam(SimImageMode, &imageMode);
        getIntegerParam(SimNumImages, &numImages);
        getIntegerParam(SimNumImagesCounter, &numImagesCounter);
        if (imageMode == SimImageModeSingle ||
            (imageMode == SimImageModeMultiple && numImagesCounter >= numImages)) {
            setAcquire(0);
            continue;
        }
        /* Wait out the period; a stop or a new period ends the wait early. */
        double period = 0;
        getDoubleParam(SimAcquirePeriod, &period);
        /* Without a buffer, retry at a pace that does not flood the trace. */
        if (!pArray && period < 0.01)
            period = 0.01;
        auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(period));
        // After an early wake-up the rest of the period is dropped: if ACQUIRE is still 1, the
        // next frame starts at once. A deadline already past also leads straight to the next
        // frame.
        wakeup_.wait_until(guard, deadline);
    }
}

// Checks the value first and returns before anything is stored, so a refused write leaves the
// parameters as they were. Accepted values go to the base class, and only then is the thread
// woken.
asynStatus simDetector::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    int function = pasynUser->reason;
    const char *problem = nullptr;
    epicsInt32 maxSize = 0;
    if (function == NDDataType && value != NDUInt8 && value != NDUInt16)
        problem = "DATA_TYPE is 1 (UInt8) or 3 (UInt16)";
    else if (function == NDColorMode && value != NDColorModeMono && value != NDColorModeRGB1)
        problem = "COLOR_MODE is 0 (Mono) or 2 (RGB1)";
    else if (function == SimImageMode &&
             (value < SimImageModeSingle || value > SimImageModeContinuous))
        problem = "IMAGE_MODE is 0 (Single), 1 (Multiple) or 2 (Continuous)";
    else if (function == SimNumImages && value < 1)
        problem = "NUM_IMAGES must be at least 1";
    else if (function == SimSizeX || function == SimSizeY) {
        // The limit is the maximum given at construction: with MAX_SIZE_X 1024, 1024 is accepted
        // and 1025 refused.
        getIntegerParam(function == SimSizeX ? SimMaxSizeX : SimMaxSizeY, &maxSize);
        if (value < 1 || value > maxSize)
            problem = function == SimSizeX ? "SIZE_X must be 1 to MAX_SIZE_X"
                                           : "SIZE_Y must be 1 to MAX_SIZE_Y";
    } else if (function == SimMaxSizeX || function == SimMaxSizeY || function == SimNumImagesCounter)
        problem = "the parameter is read-only";
    if (problem) {
        snprintf(pasynUser->errorMessage, pasynUser->errorMessageSize, "%s:%s: %s", driverName,
                 "writeInt32", problem);
        return asynError;
    }
    // Any non-zero write restarts the count, even during an acquisition: a Multiple run of 10 that
    // stands at 4 makes 10 more.
    if (function == SimAcquire && value) {
        setIntegerParam(SimNumImagesCounter, 0);
    }
    asynStatus status = asynNDArrayDriver::writeInt32(pasynUser, value);
    if (function == SimAcquire)
        wakeup_.notify_all();
    return status;
}

asynStatus simDetector::writeFloat64(asynUser *pasynUser, epicsFloat64 value)
{
    // Written as a negation so that NaN is refused too; value < 0 would let it pass.
    if (pasynUser->reason == SimAcquirePeriod && !(value >= 0)) {
        snprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                 "%s:%s: ACQ_PERIOD must be 0 or more seconds", driverName, "writeFloat64");
        return asynError;
    }
    asynStatus status = asynNDArrayDriver::writeFloat64(pasynUser, value);
    if (pasynUser->reason == SimAcquirePeriod)
        wakeup_.notify_all();
    return status;
}

void simDetector::report(FILE *fp, int details)
{
    asynNDArrayDriver::report(fp, details);
    epicsInt32 acquire = 0, counter = 0;
    getIntegerParam(SimAcquire, &acquire);
    getIntegerParam(NDArrayCounter, &counter);
    fprintf(fp, "  simulated detector: %s, %d arrays\n", acquire ? "acquiring" : "idle", counter);
}

extern "C" int simDetectorConfig(const char *portName, int maxSizeX, int maxSizeY, int dataType,
                                 int maxBuffers, int maxMemory, int priority, int stackSize)
{
    if (!portName || !*portName || maxSizeX < 1 || maxSizeY < 1 ||
        (dataType != NDUInt8 && dataType != NDUInt16)) {
        fprintf(stderr, "simDetectorConfig: needs a port name, sizes of at least 1 and data type 1 "
                        "(UInt8) or 3 (UInt16)\n");
        return -1;
    }
    // Tested before the object is built, so repeating the command leaves the existing port alone.
    if (findAsynPortDriver(portName)) {
        fprintf(stderr, "simDetectorConfig: port %s already exists\n", portName);
        return -1;
    }
    // Negative limits become 0, no limit; without this a negative maxMemory would turn into a huge
    // size_t.
    simDetector *detector = new simDetector(
        portName, maxSizeX, maxSizeY, static_cast<NDDataType_t>(dataType),
        maxBuffers < 0 ? 0 : maxBuffers, maxMemory < 0 ? 0 : static_cast<size_t>(maxMemory),
        priority, stackSize);
    if (detector->start() != asynSuccess)
        return -1;
    /* Detectors made by the shell live until the process ends: stop acquiring then. */
    epicsAtExit(
        [](void *pvt) {
            simDetector *d = static_cast<simDetector *>(pvt);
            // Joins the thread, so the message appears only after the last frame is finished.
            d->shutdown();
            printf("%s: port %s stopped\n", driverName, d->portName);
        },
        detector);
    return 0;
}

namespace {

// The order of these arguments is the order of the indices in configCallFunc. iocsh passes 0 for
// an omitted integer and a null pointer for an omitted string, so a missing name or size is
// refused by simDetectorConfig.
const iocshArg configArg0 = {"portName", iocshArgString};
const iocshArg configArg1 = {"maxSizeX", iocshArgInt};
const iocshArg configArg2 = {"maxSizeY", iocshArgInt};
const iocshArg configArg3 = {"dataType", iocshArgInt};
const iocshArg configArg4 = {"maxBuffers", iocshArgInt};
const iocshArg configArg5 = {"maxMemory", iocshArgInt};
const iocshArg configArg6 = {"priority", iocshArgInt};
const iocshArg configArg7 = {"stackSize", iocshArgInt};
const iocshArg *const configArgs[] = {&configArg0, &configArg1, &configArg2, &configArg3,
                                      &configArg4, &configArg5, &configArg6, &configArg7};
// The 8 must match the number of entries in configArgs.
const iocshFuncDef configFuncDef = {
    "simDetectorConfig", 8, configArgs,
    "Creates a simulated detector port of at most maxSizeX x maxSizeY pixels and starts it.\n"
    "dataType 1 (UInt8) or 3 (UInt16); maxBuffers and maxMemory limit its array pool, 0 for\n"
    "no limit.\n"};

void configCallFunc(const iocshArgBuf *args)
{
    simDetectorConfig(args[0].sval, args[1].ival, args[2].ival, args[3].ival, args[4].ival,
                      args[5].ival, args[6].ival, args[7].ival);
}

}  // namespace

extern "C" {
void simDetectorRegister(void)
{
    iocshRegister(&configFuncDef, configCallFunc);
}
epicsExportRegistrar(simDetectorRegister);
}
