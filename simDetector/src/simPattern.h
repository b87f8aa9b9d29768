/* The test pattern of the simulated detector, and how to read it back.
 *
 * Each frame is a diagonal gradient that shifts by one step per frame, with a
 * bright disc that moves along the middle row, so consecutive frames differ.
 * Its top-left corner holds the frame number (modulo 65536) as a row of 16
 * square cells, most significant bit first: full scale for 1, zero for 0, in
 * every colour. The cells are simPatternCellSize pixels wide and stay readable
 * after scaling and JPEG compression. */
#ifndef SIMPATTERN_H
#define SIMPATTERN_H

#include "NDArray.h"

#define SIM_PATTERN_BITS 16

/* Side of one cell of the frame-number block for a frame of width × height. */
int simPatternCellSize(int width, int height);

/* An array from the pool laid out for the colour mode: Mono [x, y] or RGB1
 * [3, x, y]; null when the pool has none. Not yet filled. */
NDArray *simPatternAlloc(NDArrayPool *pPool, int sizeX, int sizeY, NDDataType_t dataType,
                         NDColorMode_t colorMode);

/* Fills an NDUInt8 or NDUInt16 array laid out as Mono [x, y] or RGB1 [3, x, y]
 * with frame frameNumber of the pattern. ND_ERROR for any other array. */
int simPatternFill(NDArray *pArray, NDColorMode_t colorMode, int frameNumber);

/* The frame number in the corner block of an array made by simPatternFill, or -1. */
int simPatternReadFrameNumber(NDArray *pArray, NDColorMode_t colorMode);

/* The frame number in an 8-bit grey picture (lineSize bytes per row) that shows a
 * source frame of sourceWidth × sourceHeight scaled to width × height, as a
 * decoded JPEG does; -1 when a cell is neither clearly dark nor clearly bright. */
int simPatternReadFrameNumberGrey(const unsigned char *grey, int width, int height, int lineSize,
                                  int sourceWidth, int sourceHeight);

#endif
