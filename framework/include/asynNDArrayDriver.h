/* asynNDArrayDriver: a port driver that produces or handles NDArrays. It owns an
 * array pool and publishes arrays to its subscribers (plugins) through
 * doCallbacksGenericPointer(pArray, NDArrayData, addr). */
#ifndef ASYNNDARRAYDRIVER_H
#define ASYNNDARRAYDRIVER_H

#include "NDArray.h"
#include "asynPortDriver.h"

/* Parameter names of every array driver. */
#define NDPortNameSelfString "PORT_NAME_SELF"    /* Octet, read: the port's name */
#define NDArrayDataString "NDARRAY_DATA"         /* GenericPointer: reason of array callbacks */
#define NDArrayCounterString "ARRAY_COUNTER"     /* Int32, r/w: arrays produced or received */
#define NDArrayCallbacksString "ARRAY_CALLBACKS" /* Int32, r/w: 1 publish arrays (default), 0 not */
#define NDNDimensionsString "NDIMENSIONS"        /* Int32, read: dimensions of the last array */
#define NDArraySizeXString "ARRAY_SIZE_X"        /* Int32, read: width of the last array */
#define NDArraySizeYString "ARRAY_SIZE_Y"        /* Int32, read: height of the last array */
#define NDArraySizeZString "ARRAY_SIZE_Z" /* Int32, read: colours of the last array (1 mono) */
#define NDArraySizeString "ARRAY_SIZE"    /* Int32, read: bytes of data of the last array */
#define NDDataTypeString "DATA_TYPE"      /* Int32: NDDataType_t of the arrays */
#define NDColorModeString "COLOR_MODE"    /* Int32: NDColorMode_t of the arrays */
#define NDUniqueIdString "UNIQUE_ID"      /* Int32, read: uniqueId of the last array */
#define NDTimeStampString "TIME_STAMP"    /* Float64, read: timeStamp of the last array */

class asynNDArrayDriver : public asynPortDriver {
public:
    /* maxBuffers and maxMemory limit the driver's pool (0: no limit). */
    asynNDArrayDriver(const char *portName, int maxAddr, int maxBuffers, size_t maxMemory,
                      int interfaceMask, int interruptMask, int asynFlags, int autoConnect,
                      int priority, int stackSize);
    ~asynNDArrayDriver() override;

    void report(FILE *fp, int details) override;

    /* Sets NDIMENSIONS, ARRAY_SIZE_X/Y/Z, ARRAY_SIZE, DATA_TYPE, COLOR_MODE,
     * UNIQUE_ID and TIME_STAMP from the array (colour mode from its "ColorMode"
     * attribute, mono without one). Called with the port locked. */
    void setArrayParams(NDArray *pArray);

    NDArray **pArrays; /* per address: an array the driver keeps (one reference), or null; released at destruction */
    NDArrayPool *pNDArrayPool;
    NDAttributeList *pAttributeList; /* the driver's own attributes */

protected:
    int NDPortNameSelf;
    int NDArrayData;
    int NDArrayCounter;
    int NDArrayCallbacks;
    int NDNDimensions;
    int NDArraySizeX;
    int NDArraySizeY;
    int NDArraySizeZ;
    int NDArraySize;
    int NDDataType;
    int NDColorMode;
    int NDUniqueId;
    int NDTimeStamp;
};

#endif
