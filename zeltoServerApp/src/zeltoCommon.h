/* Frame conversion shared by the stream and the file plugin: the one-time codec
 * set-up and the conversion of an NDArray into an encoder picture. */
#ifndef ZELTO_COMMON_H
#define ZELTO_COMMON_H

#include <asynDriver.h>
#include <NDArray.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

/* Size of the shared buffer of neutral chroma samples (every byte 128) that the
 * chroma planes of zero-copy pictures point into. */
#define ZELTO_NEUTRAL_SIZE 6000000

/* The stack size of a plugin's thread: the one asked for, at least 128000
 * bytes (scaling and encoding need that much). */
inline int zeltoPluginStackSize(int stackSize)
{
    return stackSize < 128000 ? 128000 : stackSize;
}

/* Sets up what the codec libraries need once per process; later calls do nothing. */
void zeltoInitialise();

/* Converts pArray (8- or 16-bit, mono or RGB1) into scPicture, a picture of the
 * size and pixel format of the encoder context c. An 8-bit mono array of the
 * encoder's size is wrapped without copying: plane 0 then points at the array's
 * data and the chroma planes at the neutral buffer. inPicture describes the
 * array for the scaler; *pCtx is the caller's cached scaler context.
 * threads above 1 lets libswscale scale in that many slice threads (same
 * bicubic result, rows shared out); the context is rebuilt when it changes.
 * Returns asynSuccess, or asynError after a trace message. */
int formatArray(NDArray *pArray, asynUser *pasynUser, AVFrame *inPicture,
                struct SwsContext **pCtx, AVCodecContext *c, AVFrame *scPicture,
                int threads = 1);

#endif
