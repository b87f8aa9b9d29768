/* NDArrayPool: arrays are kept after their last release and handed out again;
 * the limits count every array and buffer in existence. */
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "NDArray.h"
#include "asynDriver.h"

namespace {

const char *driverName = "NDArrayPool";

/* The number of data bytes the dimensions need, or false on overflow. */
bool bytesNeeded(int ndims, const size_t *dims, NDDataType_t dataType, size_t *bytes)
{
    size_t n = static_cast<size_t>(NDArray::bytesPerElement(dataType));
    for (int i = 0; i < ndims; i++) {
        // Dividing the limit first finds an overflow before the multiplication could wrap. A zero
        // dimension skips the division and makes the total 0.
        if (dims[i] != 0 && n > SIZE_MAX / dims[i])
            return false;
        n *= dims[i];
    }
    *bytes = n;
    return true;
}

}  // namespace

// A negative maxBuffers becomes 0, and 0 means no limit for the number of arrays as well as for
// the memory.
NDArrayPool::NDArrayPool(int maxBuffers, size_t maxMemory)
    : maxBuffers_(maxBuffers < 0 ? 0 : maxBuffers),
      maxMemory_(maxMemory)
{
}

// Deletes every array the pool created, whatever its reference count, so no array may be used
// after its pool is gone.
NDArrayPool::~NDArrayPool()
{
    for (NDArray *array : all_)
        delete array;
}

// Takes a free array or creates one, then makes sure its buffer is large enough unless the caller
// brings the data in pData. The result has one reference, which the caller must release. Null
// means unusable arguments, too many arrays or no memory.
NDArray *NDArrayPool::alloc(int ndims, size_t *dims, NDDataType_t dataType, size_t dataSize,
                            void *pData)
{
    size_t needed = 0;
    if (ndims < 0 || ndims > ND_ARRAY_MAX_DIMS || (ndims > 0 && !dims) ||
        NDArray::bytesPerElement(dataType) == 0 || !bytesNeeded(ndims, dims, dataType, &needed)) {
        asynPrint(nullptr, ASYN_TRACE_ERROR, "%s:%s: unusable arguments (ndims %d, dataType %d)\n",
                  driverName, "alloc", ndims, static_cast<int>(dataType));
        return nullptr;
    }
    // A size of 0 asks for exactly what the dimensions need: 640 x 480 of NDUInt16 gives 614400
    // bytes.
    if (dataSize == 0)
        dataSize = needed;

    std::lock_guard<std::mutex> guard(mutex_);
    NDArray *array = nullptr;
    if (!free_.empty()) {
        /* Prefer a free array whose buffer is already large enough. */
        auto it = free_.end() - 1;
        if (!pData) {
            auto fits = std::find_if(free_.begin(), free_.end(), [dataSize](NDArray *a) {
                return a->bufferCapacity >= dataSize;
            });
            // When nothing fits, or the caller brings the data, the array released last is taken,
            // and its buffer is enlarged below if necessary.
            if (fits != free_.end())
                it = fits;
        }
        array = *it;
        free_.erase(it);
    } else {
        // The limit matters only here, because reusing a free array does not add to all_.
        if (maxBuffers_ > 0 && static_cast<int>(all_.size()) >= maxBuffers_) {
            asynPrint(nullptr, ASYN_TRACE_ERROR, "%s:%s: all %d buffers are in use\n", driverName,
                      "alloc", maxBuffers_);
            return nullptr;
        }
        array = new NDArray;
        array->pNDArrayPool = this;
        // all_ keeps the array until the pool is destroyed; free_ lists just those that nobody
        // references.
        all_.push_back(array);
    }

    // A request for zero bytes never enters this block, so a new array then keeps a null buffer.
    if (!pData && array->bufferCapacity < dataSize) {
        // Only the increase counts against the limit. With a limit of 4000, 3800 in use and a
        // buffer growing from 1000 to 1500, growth is 500, so the free arrays have to give up at
        // least 300 bytes.
        size_t growth = dataSize - array->bufferCapacity;
        /* Within the memory limit, give up the buffers of free arrays first. */
        for (size_t i = 0; maxMemory_ > 0 && memorySize_ + growth > maxMemory_ && i < free_.size();
             i++) {
            NDArray *other = free_[i];
            memorySize_ -= other->bufferCapacity;
            free(other->buffer);
            other->buffer = nullptr;
            other->bufferCapacity = 0;
        }
        void *buffer = nullptr;
        if (maxMemory_ == 0 || memorySize_ + growth <= maxMemory_)
            buffer = malloc(dataSize ? dataSize : 1);
        if (!buffer) {
            // The array returns to the free list with its old buffer untouched; otherwise it would
            // be neither in use nor available again.
            free_.push_back(array);
            asynPrint(nullptr, ASYN_TRACE_ERROR,
                      "%s:%s: no memory for %zu bytes (in use %zu, limit %zu)\n", driverName,
                      "alloc", dataSize, memorySize_, maxMemory_);
            return nullptr;
        }
        memorySize_ -= array->bufferCapacity;
        free(array->buffer);
        array->buffer = buffer;
        array->bufferCapacity = dataSize;
        memorySize_ += dataSize;
    }

    array->pData = pData ? pData : array->buffer;
    // The pool's own buffer reports its full capacity, which can exceed the request when a larger
    // buffer is reused.
    array->dataSize = pData ? dataSize : array->bufferCapacity;
    array->dataType = dataType;
    array->ndims = ndims;
    for (int i = 0; i < ND_ARRAY_MAX_DIMS; i++)
        NDArray::initDimension(&array->dims[i], i < ndims ? dims[i] : 0);
    array->uniqueId = 0;
    array->timeStamp = 0.0;
    array->pAttributeList->clear();
    array->referenceCount = 1;
    return array;
}

// Without pOut, a new array is taken from this pool and the caller owns its reference. A given
// pOut keeps its buffer, which is not enlarged, and its reference count.
NDArray *NDArrayPool::copy(NDArray *pIn, NDArray *pOut, int copyData)
{
    if (!pIn)
        return nullptr;
    if (!pOut) {
        size_t dims[ND_ARRAY_MAX_DIMS];
        for (int i = 0; i < pIn->ndims; i++)
            dims[i] = pIn->dims[i].size;
        pOut = alloc(pIn->ndims, dims, pIn->dataType, 0, nullptr);
        if (!pOut)
            return nullptr;
    }
    pOut->ndims = pIn->ndims;
    // Copying the whole dimension records carries over offset, binning and reverse, which alloc
    // has just reset.
    memcpy(pOut->dims, pIn->dims, sizeof pIn->dims);
    pOut->dataType = pIn->dataType;
    pOut->uniqueId = pIn->uniqueId;
    pOut->timeStamp = pIn->timeStamp;
    pOut->pAttributeList->clear();
    pIn->pAttributeList->copy(pOut->pAttributeList);
    // The smaller of both sizes bounds the copy, since the two buffers need not have the same
    // capacity.
    if (copyData && pIn->pData && pOut->pData)
        memcpy(pOut->pData, pIn->pData, std::min(pIn->dataSize, pOut->dataSize));
    return pOut;
}

int NDArrayPool::reserve(NDArray *pArray)
{
    if (!pArray)
        return ND_ERROR;
    std::lock_guard<std::mutex> guard(mutex_);
    pArray->referenceCount++;
    return ND_SUCCESS;
}

int NDArrayPool::release(NDArray *pArray)
{
    if (!pArray)
        return ND_ERROR;
    std::lock_guard<std::mutex> guard(mutex_);
    if (pArray->referenceCount <= 0) {
        asynPrint(nullptr, ASYN_TRACE_ERROR, "%s:%s: array %p has no reference to release\n",
                  driverName, "release", static_cast<void *>(pArray));
        return ND_ERROR;
    }
    // The last release keeps the buffer attached for reuse, so memorySize_ does not shrink here.
    if (--pArray->referenceCount == 0)
        free_.push_back(pArray);
    return ND_SUCCESS;
}

int NDArrayPool::getNumBuffers()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<int>(all_.size());
}

int NDArrayPool::getMaxBuffers()
{
    // Set at construction and not changed by the pool's methods, so it is read without the lock.
    return maxBuffers_;
}

int NDArrayPool::getNumFree()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<int>(free_.size());
}

size_t NDArrayPool::getMemorySize()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return memorySize_;
}

size_t NDArrayPool::getMaxMemory()
{
    return maxMemory_;
}

void NDArrayPool::report(FILE *fp, int details)
{
    (void)details;
    std::lock_guard<std::mutex> guard(mutex_);
    fprintf(fp, "  NDArrayPool: %zu arrays (%zu free, limit %d), %zu bytes (limit %zu)\n",
            all_.size(), free_.size(), maxBuffers_, memorySize_, maxMemory_);
}
