/* simDetector: a simulated area detector. While ACQUIRE is 1 its thread produces
 * arrays of the test pattern (simPattern.h) every ACQ_PERIOD seconds and
 * publishes them to its plugins. Each array carries the attribute "ColorMode".
 * Like a plugin it is built in two steps: the constructor starts no thread,
 * start() (called by simDetectorConfig on the finished object) does. */
#ifndef SIMDETECTOR_H
#define SIMDETECTOR_H

#include <condition_variable>
#include <mutex>

#include "asynNDArrayDriver.h"
#include "epicsThread.h"

/* Besides the array-driver parameters (asynNDArrayDriver.h), of which DATA_TYPE
 * (1 UInt8, 3 UInt16), COLOR_MODE (0 Mono, 2 RGB1) and ARRAY_COUNTER matter here. */
#define SimAcquireString "ACQUIRE"      /* Int32, r/w: 1 start, 0 stop */
#define SimImageModeString "IMAGE_MODE" /* Int32, r/w: 0 Single, 1 Multiple, 2 Continuous */
#define SimNumImagesString "NUM_IMAGES" /* Int32, r/w: arrays of one Multiple acquisition */
#define SimNumImagesCounterString "NUM_IMAGES_COUNTER" /* Int32, read: arrays of this acquisition */
#define SimAcquirePeriodString "ACQ_PERIOD" /* Float64, r/w: seconds from array to array */
#define SimSizeXString "SIZE_X"             /* Int32, r/w: width, 1 to MAX_SIZE_X */
#define SimSizeYString "SIZE_Y"             /* Int32, r/w: height, 1 to MAX_SIZE_Y */
#define SimMaxSizeXString "MAX_SIZE_X"      /* Int32, read */
#define SimMaxSizeYString "MAX_SIZE_Y"      /* Int32, read */

typedef enum {
    SimImageModeSingle = 0,
    SimImageModeMultiple = 1,
    SimImageModeContinuous = 2
} SimImageMode_t;

class simDetector : public asynNDArrayDriver {
public:
    simDetector(const char *portName, int maxSizeX, int maxSizeY, NDDataType_t dataType,
                int maxBuffers, size_t maxMemory, int priority, int stackSize);
    /* Stops the acquisition thread. */
    ~simDetector() override;

    /* Starts the acquisition thread (once). */
    asynStatus start();

    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    asynStatus writeFloat64(asynUser *pasynUser, epicsFloat64 value) override;
    void report(FILE *fp, int details) override;

    /* Ends acquisition and the acquisition thread (also run at IOC exit). */
    void shutdown();

protected:
    int SimAcquire;
    int SimImageMode;
    int SimNumImages;
    int SimNumImagesCounter;
    int SimAcquirePeriod;
    int SimSizeX;
    int SimSizeY;
    int SimMaxSizeX;
    int SimMaxSizeY;

private:
    static void acquireTaskEntry(void *pvt);
    void acquireTask();
    NDArray *makeFrame();
    void setAcquire(int value);

    std::condition_variable_any wakeup_; /* used with the port lock */
    bool exiting_ = false;
    epicsThreadId thread_ = nullptr;
};

/* Shell command: creates a simulated detector port and starts it. dataType is
 * an NDDataType_t number (1 UInt8 or 3 UInt16); maxBuffers and maxMemory limit
 * its pool (0: no limit). Returns 0, or -1 when the arguments are unusable. */
extern "C" int simDetectorConfig(const char *portName, int maxSizeX, int maxSizeY, int dataType,
                                 int maxBuffers, int maxMemory, int priority, int stackSize);

#endif
