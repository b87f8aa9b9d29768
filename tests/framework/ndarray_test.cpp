/* NDArray and NDArrayPool: reference counts, limits, reuse, layout. */
#include <gtest/gtest.h>

#include <string.h>

#include <thread>
#include <vector>

#include "NDArray.h"

namespace {

// A data size of 0 and a null buffer leave it to the pool to work out the size and supply the
// memory. The caller gets one reference and has to release it, or null if a limit of the pool is
// reached.
NDArray *alloc2d(NDArrayPool &pool, size_t x, size_t y, NDDataType_t type = NDUInt8)
{
    size_t dims[2] = {x, y};
    return pool.alloc(2, dims, type, 0, nullptr);
}

}  // namespace

TEST(NDArrayPool, AllocGivesOneReferenceTheDimensionsAndABufferOfTheNeededSize)
{
    NDArrayPool pool(0, 0);
    size_t dims[3] = {3, 5, 7};
    NDArray *a = pool.alloc(3, dims, NDUInt16, 0, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->getReferenceCount(), 1);
    EXPECT_EQ(a->ndims, 3);
    EXPECT_EQ(a->dims[0].size, 3u);
    EXPECT_EQ(a->dims[1].size, 5u);
    EXPECT_EQ(a->dims[2].size, 7u);
    EXPECT_EQ(a->dims[1].binning, 1);
    EXPECT_EQ(a->dataType, NDUInt16);
    // 105 elements of two bytes each, 210 bytes.
    EXPECT_EQ(a->dataSize, 3u * 5 * 7 * 2);
    EXPECT_EQ(a->pNDArrayPool, &pool);
    ASSERT_NE(a->pData, nullptr);
    // Touches every byte, so that a buffer shorter than dataSize shows up under a memory checker.
    memset(a->pData, 0xAB, a->dataSize);
    EXPECT_EQ(pool.getMemorySize(), a->dataSize);
    a->release();
}

TEST(NDArrayPool, AGivenDataSizeIsTheBufferSize)
{
    NDArrayPool pool(0, 0);
    size_t n = 10;
    NDArray *a = pool.alloc(1, &n, NDInt8, 4096, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->dims[0].size, 10u);
    // Ten one-byte elements need only 10 bytes, but the size asked for wins over the computed one.
    EXPECT_EQ(a->dataSize, 4096u);
    a->release();
}

TEST(NDArrayPool, ACallersBufferIsUsedAndNotCountedAsPoolMemory)
{
    NDArrayPool pool(0, 0);
    std::vector<unsigned char> mine(64);
    size_t dims[2] = {8, 8};
    NDArray *a = pool.alloc(2, dims, NDUInt8, 0, mine.data());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->pData, mine.data());
    EXPECT_EQ(a->dataSize, 64u);
    // The vector owns these 64 bytes, so they must not count towards the pool's memory limit.
    EXPECT_EQ(pool.getMemorySize(), 0u);
    a->release();
}

TEST(NDArrayPool, ReserveAndReleaseCountReferencesAndTheLastReleaseFreesTheArray)
{
    NDArrayPool pool(0, 0);
    NDArray *a = alloc2d(pool, 4, 4);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->reserve(), ND_SUCCESS);
    EXPECT_EQ(a->reserve(), ND_SUCCESS);
    // One reference from alloc and two from reserve. The two releases that follow leave one, so
    // the array is not yet on the free list.
    EXPECT_EQ(a->getReferenceCount(), 3);
    EXPECT_EQ(a->release(), ND_SUCCESS);
    EXPECT_EQ(a->release(), ND_SUCCESS);
    EXPECT_EQ(pool.getNumFree(), 0);
    EXPECT_EQ(a->release(), ND_SUCCESS);
    // The array may still be read here because the pool keeps the object on its free list after
    // the last release.
    EXPECT_EQ(a->getReferenceCount(), 0);
    EXPECT_EQ(pool.getNumFree(), 1);
    EXPECT_EQ(a->release(), ND_ERROR) << "no reference left to drop";
    // The refused release must not put the array on the free list a second time, or two callers
    // could be given the same one.
    EXPECT_EQ(pool.getNumFree(), 1);
}

TEST(NDArrayPool, ReleasedArraysAreRecycledWithFreshDimensionsAndNoAttributes)
{
    NDArrayPool pool(0, 0);
    NDArray *a = alloc2d(pool, 16, 16);
    ASSERT_NE(a, nullptr);
    a->uniqueId = 42;
    int mode = 2;
    a->pAttributeList->add("ColorMode", "", NDAttrInt32, &mode);
    // Noted before the release, to compare with the buffer of the next array.
    void *buffer = a->pData;
    a->release();

    // 8 x 8 two-byte elements take 128 bytes, which fit into the 256 bytes left from the 16 x 16
    // array.
    NDArray *b = alloc2d(pool, 8, 8, NDUInt16);
    EXPECT_EQ(b, a) << "the free array is handed out again";
    EXPECT_EQ(b->pData, buffer) << "its buffer is large enough to keep";
    EXPECT_EQ(b->uniqueId, 0);
    EXPECT_EQ(b->dims[0].size, 8u);
    EXPECT_EQ(b->dataType, NDUInt16);
    EXPECT_EQ(b->pAttributeList->count(), 0);
    // Still one array in total, so the second alloc reused and did not create.
    EXPECT_EQ(pool.getNumBuffers(), 1);
    b->release();
}

TEST(NDArrayPool, MaxBuffersLimitsTheArraysInUseAndZeroMeansNoLimit)
{
    NDArrayPool limited(2, 0);
    NDArray *a = alloc2d(limited, 4, 4);
    NDArray *b = alloc2d(limited, 4, 4);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Both permitted arrays are in use, so the third request gives null and does not wait.
    EXPECT_EQ(alloc2d(limited, 4, 4), nullptr);
    b->release();
    NDArray *c = alloc2d(limited, 4, 4);
    // With the pool at its limit, the array just released is the only one it can hand out.
    EXPECT_EQ(c, b);
    a->release();
    c->release();

    NDArrayPool unlimited(0, 0);
    std::vector<NDArray *> arrays;
    for (int i = 0; i < 100; i++) {
        arrays.push_back(alloc2d(unlimited, 4, 4));
        ASSERT_NE(arrays.back(), nullptr);
    }
    for (NDArray *array : arrays)
        array->release();
    EXPECT_EQ(unlimited.getNumFree(), 100);
}

TEST(NDArrayPool, MaxMemoryLimitsTheBytesOfAllBuffers)
{
    NDArrayPool pool(0, 1000);
    NDArray *a = alloc2d(pool, 600, 1);
    ASSERT_NE(a, nullptr);
    // A refused request must leave the total at 600, or the 400 bytes asked for next would no
    // longer fit.
    EXPECT_EQ(alloc2d(pool, 600, 1), nullptr) << "1200 bytes would exceed the limit";
    NDArray *small = alloc2d(pool, 400, 1);
    ASSERT_NE(small, nullptr) << "exactly at the limit";
    EXPECT_EQ(pool.getMemorySize(), 1000u);
    small->release();
    a->release();
    /* Both free: a larger array may take the memory of the free buffers. */
    NDArray *big = alloc2d(pool, 1000, 1);
    ASSERT_NE(big, nullptr);
    // The two free buffers hold 600 and 400 bytes. Keeping them beside a new one of 1000 would
    // come to 2000, so the pool has to give them up first.
    EXPECT_LE(pool.getMemorySize(), 1000u);
    big->release();
    // One byte above the limit cannot fit even when every buffer is free.
    EXPECT_EQ(alloc2d(pool, 1001, 1), nullptr);
}

TEST(NDArrayPool, UnusableArgumentsGiveNull)
{
    NDArrayPool pool(0, 0);
    // One entry more than the permitted number of dimensions, so the array really is as long as
    // the count passed with it.
    size_t dims[ND_ARRAY_MAX_DIMS + 1] = {};
    EXPECT_EQ(pool.alloc(ND_ARRAY_MAX_DIMS + 1, dims, NDUInt8, 0, nullptr), nullptr);
    EXPECT_EQ(pool.alloc(-1, dims, NDUInt8, 0, nullptr), nullptr);
    // The product of these two does not fit in size_t; unchecked, it would wrap round to a wrong
    // size.
    size_t huge[2] = {SIZE_MAX / 2, 4};
    EXPECT_EQ(pool.alloc(2, huge, NDUInt8, 0, nullptr), nullptr);
    // 99 is no data type, so there is no element size to compute a buffer from.
    EXPECT_EQ(pool.alloc(1, dims, static_cast<NDDataType_t>(99), 0, nullptr), nullptr);
}

TEST(NDArrayPool, ReferenceCountsStayExactUnderConcurrentReserveAndRelease)
{
    NDArrayPool pool(0, 0);
    NDArray *a = alloc2d(pool, 64, 64);
    ASSERT_NE(a, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([a] {
            for (int i = 0; i < 5000; i++) {
                // The test keeps its own reference throughout, so the count moves between 1 and 9
                // and must never reach 0, which would free the array under the other threads. A
                // lost update among the 40000 pairs would leave a final count other than 1.
                a->reserve();
                a->release();
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(a->getReferenceCount(), 1);
    EXPECT_EQ(pool.getNumFree(), 0);
    a->release();
    EXPECT_EQ(pool.getNumFree(), 1);
}

TEST(NDArrayPool, CopyTakesShapeIdentityAttributesAndData)
{
    NDArrayPool pool(0, 0);
    NDArray *in = alloc2d(pool, 4, 2, NDUInt16);
    ASSERT_NE(in, nullptr);
    in->uniqueId = 7;
    in->timeStamp = 1.5;
    // The values run from 0 to 7000, so most need both bytes of an element.
    for (int i = 0; i < 8; i++)
        static_cast<epicsUInt16 *>(in->pData)[i] = static_cast<epicsUInt16>(i * 1000);
    int mode = 0;
    in->pAttributeList->add("ColorMode", "", NDAttrInt32, &mode);

    NDArrayPool other(0, 0);
    // With null as the target, the pool called on allocates the copy, so out belongs to other and
    // not to the pool of in.
    NDArray *out = other.copy(in, nullptr, 1);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->pNDArrayPool, &other);
    EXPECT_EQ(out->uniqueId, 7);
    EXPECT_EQ(out->timeStamp, 1.5);
    EXPECT_EQ(out->dims[0].size, 4u);
    EXPECT_EQ(out->dataType, NDUInt16);
    // 4 x 2 elements of two bytes are 16 bytes.
    EXPECT_EQ(memcmp(out->pData, in->pData, 16), 0);
    EXPECT_NE(out->pAttributeList->find("ColorMode"), nullptr);
    out->release();
    in->release();
}

// An array shape and colour mode with the layout getInfo must report. Only the first ndims entries
// of dims count; the others are filled with 0. expectedMode may differ from colorMode, because a
// mode that does not suit the shape is not taken over.
struct InfoCase {
    const char *name;
    int ndims;
    size_t dims[3];
    int colorMode; /* -1: no attribute */
    NDColorMode_t expectedMode;
    size_t x, y, colors, xStride, yStride;
};

void PrintTo(const InfoCase &c, std::ostream *os)
{
    *os << c.name;
}

class NDArrayInfoTest : public testing::TestWithParam<InfoCase> {};

TEST_P(NDArrayInfoTest, GetInfoFindsSizesAndStridesFromTheColourMode)
{
    const InfoCase &c = GetParam();
    NDArrayPool pool(0, 0);
    // alloc takes a pointer to non-const, while the parameter is const.
    NDArray *a = pool.alloc(c.ndims, const_cast<size_t *>(c.dims), NDUInt8, 0, nullptr);
    ASSERT_NE(a, nullptr);
    if (c.colorMode >= 0)
        a->pAttributeList->add("ColorMode", "", NDAttrInt32, &c.colorMode);
    NDArrayInfo_t info;
    ASSERT_EQ(a->getInfo(&info), ND_SUCCESS);
    EXPECT_EQ(info.colorMode, c.expectedMode);
    EXPECT_EQ(info.xSize, c.x);
    EXPECT_EQ(info.ySize, c.y);
    EXPECT_EQ(info.colorSize, c.colors);
    EXPECT_EQ(info.xStride, c.xStride);
    EXPECT_EQ(info.yStride, c.yStride);
    // Holds because the elements are single bytes, so bytes and elements are the same number.
    EXPECT_EQ(info.totalBytes, c.x * c.y * c.colors);
    a->release();
}

// In RGB1 the colour is the first dimension, so {3, 10, 6} puts neighbouring pixels 3 elements
// apart and rows 3 x 10 = 30 apart. The same mode on a two-dimensional array falls back to mono.
// With one dimension the height is 1 and the row stride is the whole width of 10.
INSTANTIATE_TEST_SUITE_P(
    Layouts, NDArrayInfoTest,
    testing::Values(
        InfoCase{"MonoWithoutAttribute", 2, {10, 6, 0}, -1, NDColorModeMono, 10, 6, 1, 1, 10},
        InfoCase{"Mono", 2, {10, 6, 0}, 0, NDColorModeMono, 10, 6, 1, 1, 10},
        InfoCase{"RGB1", 3, {3, 10, 6}, 2, NDColorModeRGB1, 10, 6, 3, 3, 30},
        InfoCase{"RGB1ShapeThatDoesNotFitIsMono", 2, {10, 6, 0}, 2, NDColorModeMono, 10, 6, 1, 1, 10},
        InfoCase{"OneDimension", 1, {10, 0, 0}, -1, NDColorModeMono, 10, 1, 1, 1, 10}),
    [](const testing::TestParamInfo<InfoCase> &info) { return std::string(info.param.name); });

TEST(NDArray, AnArrayOutsideAPoolCountsReferencesToo)
{
    NDArray a;
    // Starts at 0, unlike an array from a pool, which already carries the caller's reference.
    EXPECT_EQ(a.getReferenceCount(), 0);
    a.reserve();
    EXPECT_EQ(a.getReferenceCount(), 1);
    EXPECT_EQ(a.release(), ND_SUCCESS);
    // The count is back at 0, so a further release is refused as it is for a pool array.
    EXPECT_EQ(a.release(), ND_ERROR);
}
