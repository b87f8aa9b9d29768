/*
 * Builds the array object, counts its references and derives its geometry from its dimensions. An
 * array that belongs to a pool passes reserve and release on to that pool, whose mutex then guards
 * the count; an array without a pool uses one process-wide mutex instead. getInfo combines the
 * dimensions, the element type and the ColorMode attribute into sizes and strides, and stores
 * nothing in the array.
 */
#include "NDArray.h"

#include <stdlib.h>
#include <string.h>

namespace {

/* Reference counts of arrays made outside a pool. */
std::mutex &looseArrayMutex()
{
    // Allocated once and never deleted, so arrays released during static destruction at exit still
    // find a live mutex.
    static std::mutex *mutex = new std::mutex;
    return *mutex;
}

}  // namespace

NDArray::NDArray()
    : uniqueId(0),
      timeStamp(0.0),
      ndims(0),
      dataType(NDInt8),
      dataSize(0),
      pData(nullptr),
      pAttributeList(new NDAttributeList),
      pNDArrayPool(nullptr),
      referenceCount(0),
      buffer(nullptr),
      bufferCapacity(0)
{
    for (NDDimension_t &d : dims)
        initDimension(&d, 0);
}

NDArray::~NDArray()
{
    delete pAttributeList;
    // Frees buffer and not pData, because pData may point at memory that the caller of alloc
    // supplied.
    free(buffer);
}

int NDArray::reserve()
{
    if (pNDArrayPool)
        return pNDArrayPool->reserve(this);
    std::lock_guard<std::mutex> guard(looseArrayMutex());
    referenceCount++;
    return ND_SUCCESS;
}

int NDArray::release()
{
    if (pNDArrayPool)
        return pNDArrayPool->release(this);
    std::lock_guard<std::mutex> guard(looseArrayMutex());
    // A count of zero is refused so it cannot go negative. Reaching zero does not delete an array
    // that has no pool.
    if (referenceCount <= 0)
        return ND_ERROR;
    referenceCount--;
    return ND_SUCCESS;
}

int NDArray::getReferenceCount() const
{
    if (pNDArrayPool) {
        std::lock_guard<std::mutex> guard(pNDArrayPool->mutex_);
        return referenceCount;
    }
    std::lock_guard<std::mutex> guard(looseArrayMutex());
    return referenceCount;
}

int NDArray::bytesPerElement(NDDataType_t dataType)
{
    switch (dataType) {
    case NDInt8:
    case NDUInt8: return 1;
    case NDInt16:
    case NDUInt16: return 2;
    case NDInt32:
    case NDUInt32:
    case NDFloat32: return 4;
    case NDFloat64: return 8;
    default: return 0;
    }
}

int NDArray::initDimension(NDDimension_t *pDimension, size_t size)
{
    if (!pDimension)
        return ND_ERROR;
    pDimension->size = size;
    pDimension->offset = 0;
    pDimension->binning = 1;
    pDimension->reverse = 0;
    return ND_SUCCESS;
}

int NDArray::getInfo(NDArrayInfo_t *pInfo)
{
    if (!pInfo)
        return ND_ERROR;
    memset(pInfo, 0, sizeof *pInfo);
    pInfo->bytesPerElement = bytesPerElement(dataType);
    // The product starts at 1, or at 0 for an array without dimensions. For example 3 x 640 x 480
    // of NDUInt16 gives 921600 elements and 1843200 bytes.
    pInfo->nElements = ndims > 0 ? 1 : 0;
    for (int i = 0; i < ndims && i < ND_ARRAY_MAX_DIMS; i++)
        pInfo->nElements *= dims[i].size;
    pInfo->totalBytes = pInfo->nElements * static_cast<size_t>(pInfo->bytesPerElement);

    int colorMode = NDColorModeMono;
    NDAttribute *pAttribute = pAttributeList->find("ColorMode");
    // A missing attribute, or one that holds text or no value, leaves colorMode at mono, since
    // getValue then writes nothing.
    if (pAttribute)
        pAttribute->getValue(NDAttrInt32, &colorMode);
    pInfo->colorMode = static_cast<NDColorMode_t>(colorMode);

    /* Which dimension holds x, y and colour follows the colour mode; arrays
     * whose shape does not fit it are treated as mono. */
    int x = 0, y = 1, c = -1;
    if (ndims == 3) {
        if (colorMode == NDColorModeRGB1) {
            c = 0;
            x = 1;
            y = 2;
        } else if (colorMode == NDColorModeRGB2) {
            x = 0;
            c = 1;
            y = 2;
        } else if (colorMode == NDColorModeRGB3) {
            x = 0;
            y = 1;
            c = 2;
        }
    }
    if (c < 0)
        pInfo->colorMode = NDColorModeMono;
    pInfo->xDim = x;
    pInfo->yDim = y;
    pInfo->colorDim = c;
    pInfo->xSize = ndims > x ? dims[x].size : 0;
    // A one-dimensional array counts as a single row, so code looping over rows still visits its
    // data.
    pInfo->ySize = ndims > y ? dims[y].size : (ndims > 0 ? 1 : 0);
    pInfo->colorSize = c >= 0 ? dims[c].size : 1;

    // Strides count elements, not bytes, and dimension 0 varies fastest. An RGB1 array of 3 x 640
    // x 480 has strides 1, 3 and 1920 for colour, x and y.
    size_t stride[ND_ARRAY_MAX_DIMS];
    size_t s = 1;
    for (int i = 0; i < ndims && i < ND_ARRAY_MAX_DIMS; i++) {
        stride[i] = s;
        s *= dims[i].size;
    }
    pInfo->xStride = ndims > x ? stride[x] : 1;
    pInfo->yStride = ndims > y ? stride[y] : pInfo->xSize;
    pInfo->colorStride = c >= 0 ? stride[c] : 1;
    return ND_SUCCESS;
}

void NDArray::report(FILE *fp, int details)
{
    fprintf(fp, "NDArray %p: uniqueId %d, ndims %d, dims [", static_cast<void *>(this), uniqueId,
            ndims);
    for (int i = 0; i < ndims && i < ND_ARRAY_MAX_DIMS; i++)
        fprintf(fp, "%s%zu", i ? ", " : "", dims[i].size);
    fprintf(fp, "], dataType %d, dataSize %zu, references %d\n", static_cast<int>(dataType),
            dataSize, getReferenceCount());
    if (details > 0)
        pAttributeList->report(fp, details);
}
