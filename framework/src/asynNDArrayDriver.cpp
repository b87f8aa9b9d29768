/*
 * Gives a port of image arrays its parameters, its array pool, its attribute list and one array
 * slot per address. The constructor creates the parameters before it sets two of them, since
 * setting needs the index that createParam fills in. Later, setArrayParams copies an array's
 * description into the parameters and leaves callParamCallbacks to its caller.
 */
#include "asynNDArrayDriver.h"

#include <limits.h>

asynNDArrayDriver::asynNDArrayDriver(const char *portName, int maxAddr, int maxBuffers,
                                     size_t maxMemory, int interfaceMask, int interruptMask,
                                     int asynFlags, int autoConnect, int priority, int stackSize)
    : asynPortDriver(portName, maxAddr, interfaceMask | asynGenericPointerMask,
                     interruptMask | asynGenericPointerMask, asynFlags, autoConnect, priority,
                     stackSize),
      pArrays(new NDArray *[this->maxAddr]()),
      pNDArrayPool(new NDArrayPool(maxBuffers, maxMemory)),
      pAttributeList(new NDAttributeList)
{
    createParam(NDPortNameSelfString, asynParamOctet, &NDPortNameSelf);
    createParam(NDArrayDataString, asynParamGenericPointer, &NDArrayData);
    createParam(NDArrayCounterString, asynParamInt32, &NDArrayCounter);
    createParam(NDArrayCallbacksString, asynParamInt32, &NDArrayCallbacks);
    createParam(NDNDimensionsString, asynParamInt32, &NDNDimensions);
    createParam(NDArraySizeXString, asynParamInt32, &NDArraySizeX);
    createParam(NDArraySizeYString, asynParamInt32, &NDArraySizeY);
    createParam(NDArraySizeZString, asynParamInt32, &NDArraySizeZ);
    createParam(NDArraySizeString, asynParamInt32, &NDArraySize);
    createParam(NDDataTypeString, asynParamInt32, &NDDataType);
    createParam(NDColorModeString, asynParamInt32, &NDColorMode);
    createParam(NDUniqueIdString, asynParamInt32, &NDUniqueId);
    createParam(NDTimeStampString, asynParamFloat64, &NDTimeStamp);

    setStringParam(NDPortNameSelf, this->portName);
    setIntegerParam(NDArrayCallbacks, 1);
}

asynNDArrayDriver::~asynNDArrayDriver()
{
    // Slots start out null and may still be so. The references go back while the pool still
    // exists, which is why the pool is deleted last.
    for (int i = 0; i < maxAddr; i++)
        if (pArrays[i])
            pArrays[i]->release();
    delete[] pArrays;
    delete pAttributeList;
    delete pNDArrayPool;
}

namespace {

// The parameters are 32-bit: a size of 3000000000 bytes becomes 2147483647 here, where a plain
// cast would typically turn it negative.
int clampToInt(size_t value)
{
    return value > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

}  // namespace

void asynNDArrayDriver::setArrayParams(NDArray *pArray)
{
    // Without an array the parameters keep their previous values.
    if (!pArray)
        return;
    NDArrayInfo_t info;
    pArray->getInfo(&info);
    setIntegerParam(NDNDimensions, pArray->ndims);
    setIntegerParam(NDArraySizeX, clampToInt(info.xSize));
    setIntegerParam(NDArraySizeY, clampToInt(info.ySize));
    // Z takes the colour size that getInfo works out, not the array's third dimension as such.
    setIntegerParam(NDArraySizeZ, clampToInt(info.colorSize));
    setIntegerParam(NDArraySize, clampToInt(info.totalBytes));
    setIntegerParam(NDDataType, pArray->dataType);
    setIntegerParam(NDColorMode, info.colorMode);
    setIntegerParam(NDUniqueId, pArray->uniqueId);
    setDoubleParam(NDTimeStamp, pArray->timeStamp);
}

void asynNDArrayDriver::report(FILE *fp, int details)
{
    asynPortDriver::report(fp, details);
    // With details 0 the pool is left out.
    if (details >= 1)
        pNDArrayPool->report(fp, details);
}
