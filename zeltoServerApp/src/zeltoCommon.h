/* Frame conversion shared by the stream and the file plugin: the one-time codec
 * set-up, what an NDArray holds as a picture, and its conversion into an
 * encoder picture. */
#ifndef ZELTO_COMMON_H
#define ZELTO_COMMON_H

#include <NDArray.h>
#include <asynDriver.h>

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

/* Whether a shell command may create a port named portName: false, with a
 * message "driverName:command: ..." on standard output, for an empty name or
 * one that is already a port's (a second port could not be found by it). */
bool zeltoPortNameFree(const char *driverName, const char *command, const char *portName);

/* Sets up what the codec libraries need once per process; later calls do nothing. */
void zeltoInitialise();

/* What an array holds as a picture. Signed samples are read as unsigned ones
 * of the same width. */
struct zeltoArrayPicture {
    int colorMode;        /* its "ColorMode" attribute; NDColorModeMono without one */
    size_t width, height; /* for an array that is no picture: dims[0] x dims[1]
                                (0 x 0 below two dimensions) */
    bool picture;         /* a 2-D mono array, or a 3-D RGB1 array of 3 colours */
    int bytesPerSample;   /* 1 or 2; 0 for a data type that cannot be converted */
    AVPixelFormat format; /* GRAY8, GRAY16LE, RGB24 or RGB48LE; NONE when not convertible */
    int rowBytes;         /* bytes of one row of samples */
};
void zeltoDescribeArray(const NDArray *pArray, zeltoArrayPicture *out);

/* Describes pArray and checks that it can be converted: asynSuccess, or
 * asynError after the trace message "driverName:formatArray: ...". */
int zeltoConvertibleArray(const NDArray *pArray, asynUser *pasynUser, const char *driverName,
                          zeltoArrayPicture *out);

/* The pixel format an encoder gets: preferred, unless the encoder lists its
 * formats without it; then the first of its list. */
AVPixelFormat zeltoChoosePixelFormat(const AVCodec *encoder, AVPixelFormat preferred);

/* A reference to data that frees nothing: it lets libavcodec and libswscale
 * use a picture in a buffer that the caller owns (an array, a scratch buffer)
 * where it is, for the duration of a call. Null when out of memory. */
AVBufferRef *zeltoBorrowBuffer(uint8_t *data, int flags = 0);

/* The colour range a picture of format has: full (JPEG) for the full-range
 * formats (YUVJ420P and its kind), unspecified otherwise. */
AVColorRange zeltoColorRange(AVPixelFormat format);

/* avcodec_send_frame for a picture whose planes the caller owns (a scratch
 * buffer, an array, the neutral chroma buffer). libavcodec copies a picture
 * that has no buffer reference, and that copy refuses zero-copy chroma planes
 * whose rows overlap; a read-only reference that frees nothing lets the
 * encoder read the planes where they are, which stay valid for the call.
 * A picture that has its own buffers is sent as it is. */
int zeltoSendBorrowedPicture(AVCodecContext *c, AVFrame *picture);

/* Describes a single-plane picture at data in frame (plane 0, its line size,
 * width, height, format), for the scaler. */
void zeltoPointFrame(AVFrame *frame, uint8_t *data, int rowBytes, int width, int height,
                     AVPixelFormat format);

/* Scales src (planes, line sizes, width, height and format set) into dst (the
 * same, laid out by the caller) with bicubic filtering, through the caller's
 * cached scaler *pCtx; threads above 1 shares the rows out among that many
 * slice threads (same result). Returns asynSuccess, or asynError after a trace
 * message "driverName:functionName: ...". */
int zeltoScalePicture(AVFrame *src, AVFrame *dst, struct SwsContext **pCtx, int threads,
                      asynUser *pasynUser, const char *driverName, const char *functionName);

/* Converts a picture of 8- or 16-bit samples (data laid out as src describes)
 * into scPicture, a picture of width x height in pixel format `format` whose
 * planes the caller has laid out. An 8-bit grey picture of that size is
 * wrapped without copying when the format is a planar one of the zero-copy
 * table: plane 0 then points at data and the chroma planes at the neutral
 * buffer. Otherwise inPicture describes data for the scaler, *pCtx being the
 * caller's cached scaler context. Returns asynSuccess, or asynError after a
 * trace message. */
int zeltoFormatPicture(uint8_t *data, const zeltoArrayPicture &src, asynUser *pasynUser,
                       const char *driverName, AVFrame *inPicture, struct SwsContext **pCtx,
                       int width, int height, AVPixelFormat format, AVFrame *scPicture,
                       int threads = 1);

/* Converts pArray (8- or 16-bit, mono or RGB1) into scPicture, of the size
 * and pixel format of the encoder context c, as zeltoFormatPicture does, after
 * checking that it is a picture of a supported data type. Trace messages
 * begin with "driverName:formatArray:". */
int formatArray(NDArray *pArray, asynUser *pasynUser, const char *driverName, AVFrame *inPicture,
                struct SwsContext **pCtx, AVCodecContext *c, AVFrame *scPicture, int threads = 1);

#endif
