/*
 * Draws a test image that carries its own frame number, and reads that number back from an array
 * or from a scaled grey copy. Filling lays down a moving gradient, then a disc, then a row of
 * black and white cells holding the number in binary. Writer and readers share no state: both
 * derive the cell size from the image size through simPatternCellSize, so a change there or in the
 * bit order affects both sides. Unsuitable arrays are refused before a pixel is touched.
 */
#include "simPattern.h"

#include <string.h>

#include <algorithm>

namespace {

/* Steps of the gradient and of the disc per frame. */
const int gradientStep = 4;
// The gradient repeats after 256 / 4 = 64 frames; the disc crosses a 640 pixel wide image in 80.
const int discStep = 8;

struct Layout {
    int width, height, colors; /* colors: 1 mono, 3 RGB1 (interleaved per pixel) */
};

// Guards all direct access to pData: type, number of dimensions and buffer size must fit the
// colour mode. *layout may be filled in even when the result is false.
bool layoutOf(NDArray *pArray, NDColorMode_t colorMode, Layout *layout)
{
    if (!pArray || !pArray->pData || (pArray->dataType != NDUInt8 && pArray->dataType != NDUInt16))
        return false;
    if (colorMode == NDColorModeMono && pArray->ndims == 2) {
        *layout = {static_cast<int>(pArray->dims[0].size), static_cast<int>(pArray->dims[1].size),
                   1};
    } else if (colorMode == NDColorModeRGB1 && pArray->ndims == 3 && pArray->dims[0].size == 3) {
        *layout = {static_cast<int>(pArray->dims[1].size), static_cast<int>(pArray->dims[2].size),
                   3};
    } else {
        return false;
    }
    // The cast makes the whole product size_t. A 640 x 480 RGB1 array of UInt16 needs 640 * 480 *
    // 3 * 2 = 1843200 bytes.
    size_t bytes = static_cast<size_t>(layout->width) * layout->height * layout->colors *
                   NDArray::bytesPerElement(pArray->dataType);
    return layout->width > 0 && layout->height > 0 && pArray->dataSize >= bytes;
}

// full is the largest value of T and also selects the scale: 255 * 257 = 65535, so 8-bit white
// becomes 16-bit white. The number block is drawn last, so neither gradient nor disc can spoil it.
template <typename T>
void fill(T *data, const Layout &l, int frame, T full)
{
    /* 8-bit pattern values, widened to the data type. */
    const int scale = full == 255 ? 1 : 257;
    const int shift = frame * gradientStep;
    for (int y = 0; y < l.height; y++) {
        T *row = data + static_cast<size_t>(y) * l.width * l.colors;
        for (int x = 0; x < l.width; x++) {
            int g = (x + y + shift) & 255;
            if (l.colors == 1) {
                row[x] = static_cast<T>(g * scale);
            } else {
                row[3 * x] = static_cast<T>(g * scale);
                row[3 * x + 1] = static_cast<T>((255 - g) * scale);
                row[3 * x + 2] = static_cast<T>(128 * scale);
            }
        }
    }
    /* The disc, full scale in every colour. */
    int radius = std::max(2, std::min(l.width, l.height) / 16);
    // Multiplied as long long, since frame * 8 can exceed an int. Frame 100 at width 640 gives 800
    // % 640 = 160. Near the sides the disc is clipped, not wrapped.
    int cx = static_cast<int>((static_cast<long long>(frame) * discStep) % l.width);
    int cy = l.height / 2;
    for (int y = std::max(0, cy - radius); y <= std::min(l.height - 1, cy + radius); y++) {
        T *row = data + static_cast<size_t>(y) * l.width * l.colors;
        for (int x = std::max(0, cx - radius); x <= std::min(l.width - 1, cx + radius); x++)
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius)
                for (int c = 0; c < l.colors; c++)
                    row[x * l.colors + c] = full;
    }
    /* The frame number block. */
    int cell = simPatternCellSize(l.width, l.height);
    unsigned number = static_cast<unsigned>(frame) & 0xFFFF;
    for (int bit = 0; cell > 0 && bit < SIM_PATTERN_BITS; bit++) {
        // Highest bit on the left: frame 5, binary 101, lights the last cell and the third from
        // last.
        T value = (number >> (SIM_PATTERN_BITS - 1 - bit)) & 1 ? full : T(0);
        for (int y = 0; y < cell; y++) {
            T *row = data + static_cast<size_t>(y) * l.width * l.colors;
            for (int x = bit * cell; x < (bit + 1) * cell; x++)
                for (int c = 0; c < l.colors; c++)
                    row[x * l.colors + c] = value;
        }
    }
}

/* Decodes the block from a sampler giving the brightness (0..255) at a source
 * pixel position; -1 when a cell is neither clearly dark nor clearly bright. */
template <typename Sampler>
int decode(int sourceWidth, int sourceHeight, Sampler sample)
{
    int cell = simPatternCellSize(sourceWidth, sourceHeight);
    if (cell <= 0)
        return -1;
    int number = 0;
    for (int bit = 0; bit < SIM_PATTERN_BITS; bit++) {
        // Samples the middle of the cell, away from edges that scaling blurs: with 16 pixel cells,
        // bit 2 is read at x = 40, y = 8. Values from 97 to 159 count as unclear.
        int v = sample(bit * cell + cell / 2, cell / 2);
        if (v >= 160)
            number = number << 1 | 1;
        else if (v <= 96)
            number = number << 1;
        else
            return -1;
    }
    return number;
}

}  // namespace

// Gives 0, meaning no block, when the width is below SIM_PATTERN_BITS or the height below 2. The
// block covers at most the upper half of the image.
int simPatternCellSize(int width, int height)
{
    return std::min({16, width / SIM_PATTERN_BITS, height / 2});
}

NDArray *simPatternAlloc(NDArrayPool *pPool, int sizeX, int sizeY, NDDataType_t dataType,
                         NDColorMode_t colorMode)
{
    if (!pPool || sizeX < 1 || sizeY < 1)
        return nullptr;
    size_t x = static_cast<size_t>(sizeX), y = static_cast<size_t>(sizeY);
    size_t mono[2] = {x, y};
    // In RGB1 the colour is the first dimension, the order layoutOf expects.
    size_t rgb1[3] = {3, x, y};
    if (colorMode == NDColorModeRGB1)
        return pPool->alloc(3, rgb1, dataType, 0, nullptr);
    return pPool->alloc(2, mono, dataType, 0, nullptr);
}

int simPatternFill(NDArray *pArray, NDColorMode_t colorMode, int frameNumber)
{
    Layout layout;
    if (!layoutOf(pArray, colorMode, &layout))
        return ND_ERROR;
    if (pArray->dataType == NDUInt8)
        fill(static_cast<epicsUInt8 *>(pArray->pData), layout, frameNumber, epicsUInt8(255));
    else
        fill(static_cast<epicsUInt16 *>(pArray->pData), layout, frameNumber, epicsUInt16(65535));
    return ND_SUCCESS;
}

int simPatternReadFrameNumber(NDArray *pArray, NDColorMode_t colorMode)
{
    Layout l;
    if (!layoutOf(pArray, colorMode, &l))
        return -1;
    bool wide = pArray->dataType == NDUInt16;
    return decode(l.width, l.height, [&](int x, int y) {
        size_t i = (static_cast<size_t>(y) * l.width + x) * l.colors;
        // Dividing by 257 undoes the widening in fill. One colour is enough, because the block has
        // the same value in all of them.
        return wide ? static_cast<epicsUInt16 *>(pArray->pData)[i] / 257
                    : static_cast<epicsUInt8 *>(pArray->pData)[i];
    });
}

// The source size is that of the original image and fixes the cells; width and height are those of
// the copy. Sample points are scaled between them: x = 8 in a 640 pixel source is column 4 of a
// 320 pixel copy. lineSize is the distance between rows in bytes and may exceed width.
int simPatternReadFrameNumberGrey(const unsigned char *grey, int width, int height, int lineSize,
                                  int sourceWidth, int sourceHeight)
{
    if (!grey || width <= 0 || height <= 0 || sourceWidth <= 0 || sourceHeight <= 0)
        return -1;
    return decode(sourceWidth, sourceHeight, [&](int x, int y) {
        int sx = static_cast<int>(static_cast<long long>(x) * width / sourceWidth);
        int sy = static_cast<int>(static_cast<long long>(y) * height / sourceHeight);
        return static_cast<int>(
            grey[static_cast<size_t>(std::min(sy, height - 1)) * lineSize + std::min(sx, width - 1)]);
    });
}
