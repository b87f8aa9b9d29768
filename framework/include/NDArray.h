/* NDArray: an image array with its dimensions, data type, data and attributes;
 * NDArrayPool: the allocator that hands out arrays, counts their references
 * and takes them back for reuse. */
#ifndef NDARRAY_H
#define NDARRAY_H

#include <stddef.h>
#include <stdio.h>

#include <mutex>
#include <vector>

#include "NDAttributeList.h"
#include "epicsTypes.h"

#define ND_ARRAY_MAX_DIMS 10

typedef enum {
    NDInt8 = 0,
    NDUInt8 = 1,
    NDInt16 = 2,
    NDUInt16 = 3,
    NDInt32 = 4,
    NDUInt32 = 5,
    NDFloat32 = 6,
    NDFloat64 = 7
} NDDataType_t;

typedef enum {
    NDColorModeMono = 0,
    NDColorModeBayer = 1,
    NDColorModeRGB1 = 2, /* dims [3, x, y]: colour interleaved per pixel */
    NDColorModeRGB2 = 3, /* dims [x, 3, y]: colour interleaved per row */
    NDColorModeRGB3 = 4, /* dims [x, y, 3]: colour planes */
    NDColorModeYUV444 = 5,
    NDColorModeYUV422 = 6,
    NDColorModeYUV411 = 7
} NDColorMode_t;

typedef struct NDDimension {
    size_t size;   /* number of elements along this dimension */
    size_t offset; /* origin in the detector's full frame */
    int binning;
    int reverse;
} NDDimension_t;

/* Layout of an array as getInfo derives it from the dimensions and colour mode. */
typedef struct NDArrayInfo {
    size_t nElements;
    int bytesPerElement;
    size_t totalBytes;
    NDColorMode_t colorMode;
    int xDim, yDim, colorDim; /* index of each dimension in dims[] */
    size_t xSize, ySize, colorSize;
    size_t xStride, yStride, colorStride; /* in elements */
} NDArrayInfo_t;

class NDArrayPool;

class NDArray {
public:
    NDArray();
    ~NDArray();
    NDArray(const NDArray &) = delete;
    NDArray &operator=(const NDArray &) = delete;

    /* Adds a reference. Thread-safe. Returns ND_SUCCESS. */
    int reserve();
    /* Drops a reference; at 0 the array returns to its pool. Thread-safe.
     * ND_ERROR when there was no reference to drop. */
    int release();
    int getReferenceCount() const;

    int getInfo(NDArrayInfo_t *pInfo);
    static int initDimension(NDDimension_t *pDimension, size_t size);
    static int bytesPerElement(NDDataType_t dataType);
    void report(FILE *fp, int details);

    int uniqueId;
    double timeStamp; /* seconds */
    int ndims;
    NDDimension_t dims[ND_ARRAY_MAX_DIMS];
    NDDataType_t dataType;
    size_t dataSize; /* bytes available at pData */
    void *pData;
    NDAttributeList *pAttributeList;
    NDArrayPool *pNDArrayPool; /* the owner, or null for an array made outside a pool */

private:
    friend class NDArrayPool;
    int referenceCount;
    void *buffer;          /* the buffer the pool owns for this array, or null */
    size_t bufferCapacity; /* its size in bytes */
};

class NDArrayPool {
public:
    /* maxBuffers: most arrays in existence (in use or free); maxMemory: most bytes
     * of data buffers; 0 means no limit for either. */
    NDArrayPool(int maxBuffers, size_t maxMemory);
    /* Frees every array of the pool, also those still referenced. */
    ~NDArrayPool();
    NDArrayPool(const NDArrayPool &) = delete;
    NDArrayPool &operator=(const NDArrayPool &) = delete;

    /* An array with one reference, ndims dimensions of the sizes in dims, the
     * data type and a buffer of dataSize bytes (0: the size the dimensions need).
     * With pData non-null the array uses that buffer, which the caller keeps
     * owning. Free arrays are reused. Null when a limit would be exceeded or the
     * arguments are unusable. */
    NDArray *alloc(int ndims, size_t *dims, NDDataType_t dataType, size_t dataSize, void *pData);
    /* Copies pIn into pOut (null: a new array from this pool): dimensions, type,
     * unique id, time stamp, attributes, and with copyData the data. Null on failure. */
    NDArray *copy(NDArray *pIn, NDArray *pOut, int copyData);
    int reserve(NDArray *pArray);
    int release(NDArray *pArray);

    int getNumBuffers(); /* arrays in existence */
    int getMaxBuffers();
    int getNumFree();       /* arrays waiting for reuse */
    size_t getMemorySize(); /* bytes of data buffers */
    size_t getMaxMemory();
    void report(FILE *fp, int details);

private:
    friend class NDArray;
    std::mutex mutex_; /* guards the lists, the memory count and every array's reference count */
    int maxBuffers_;
    size_t maxMemory_;
    size_t memorySize_ = 0;
    std::vector<NDArray *> all_;
    std::vector<NDArray *> free_;
};

#endif
