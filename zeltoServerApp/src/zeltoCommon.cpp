/* Frame conversion shared by both plugins: the neutral chroma buffer made once
 * per process, the description of an array as a picture, and its conversion
 * (zero-copy wrapping or bicubic scaling) into an encoder picture. */
#include "zeltoCommon.h"
#include "zeltoCodecLog.h"

#include <asynPortDriver.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

bool zeltoPortNameFree(const char *driverName, const char *command, const char *portName)
{
    if (!portName || !portName[0]) {
        printf("%s:%s: a port name is needed\n", driverName, command);
        return false;
    }
    if (findAsynPortDriver(portName)) {
        printf("%s:%s: port %s already exists; nothing created\n", driverName, command, portName);
        return false;
    }
    return true;
}

static unsigned char *neutral = nullptr;
static int zeltoInitialised = 0;

void zeltoInitialise()
{
    if (zeltoInitialised)
        return;
    zeltoRouteCodecLog();
    /* The codec libraries of this generation register their codecs and formats
     * themselves. The network layer, which the file plugin's live streams
     * (rtmp://, srt://, ...) go through, is set up once here. */
    avformat_network_init();
    neutral = static_cast<unsigned char *>(malloc(ZELTO_NEUTRAL_SIZE));
    if (!neutral) {
        fprintf(stderr, "zeltoInitialise: cannot allocate the neutral chroma buffer\n");
        exit(1);
    }
    memset(neutral, 128, ZELTO_NEUTRAL_SIZE);
    zeltoInitialised = 1;
}

/* Planar luma-and-chroma formats whose chroma planes can point at the neutral
 * buffer, with the divisor of the picture width that gives their chroma line size. */
struct ZeroCopyFormat {
    AVPixelFormat format;
    int divisor;
};
static const ZeroCopyFormat zeroCopyFormats[] = {
    {AV_PIX_FMT_YUV420P, 4},  {AV_PIX_FMT_YUV411P, 4},  {AV_PIX_FMT_YUVJ420P, 4},
    {AV_PIX_FMT_NV12, 4},     {AV_PIX_FMT_NV21, 4},     {AV_PIX_FMT_YUV422P, 2},
    {AV_PIX_FMT_YUVJ422P, 2}, {AV_PIX_FMT_YUV440P, 2},  {AV_PIX_FMT_YUVJ440P, 2},
    {AV_PIX_FMT_YUV444P, 1},  {AV_PIX_FMT_YUVJ444P, 1},
};

static int zeroCopyDivisor(AVPixelFormat format)
{
    for (const ZeroCopyFormat &z : zeroCopyFormats)
        if (z.format == format)
            return z.divisor;
    return 0;
}

/* Whether every chroma read of a width x height picture whose chroma rows are
 * lineSize apart stays inside the neutral buffer. Rows may overlap; what counts
 * is the last byte of the last row. */
static bool chromaFitsNeutral(AVPixelFormat format, int width, int height, int lineSize)
{
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(format);
    if (!desc)
        return false;
    long rows = AV_CEIL_RSHIFT(height, desc->log2_chroma_h);
    long rowBytes = av_image_get_linesize(format, width, 1);
    if (rows <= 0 || rowBytes <= 0)
        return false;
    return (rows - 1) * lineSize + rowBytes <= ZELTO_NEUTRAL_SIZE;
}

void zeltoDescribeArray(const NDArray *pArray, zeltoArrayPicture *out)
{
    out->colorMode = NDColorModeMono;
    NDAttribute *pAttribute = pArray->pAttributeList ? pArray->pAttributeList->find("ColorMode")
                                                     : nullptr;
    if (pAttribute)
        pAttribute->getValue(NDAttrInt32, &out->colorMode);

    switch (pArray->dataType) {
    case NDInt8:
    case NDUInt8: out->bytesPerSample = 1; break;
    case NDInt16:
    case NDUInt16: out->bytesPerSample = 2; break;
    default: out->bytesPerSample = 0; break;
    }
    bool wide = out->bytesPerSample == 2;

    bool rgb = pArray->ndims == 3 && pArray->dims[0].size == 3 && out->colorMode == NDColorModeRGB1;
    bool mono = pArray->ndims == 2 && out->colorMode == NDColorModeMono;
    int first = rgb ? 1 : 0;
    out->width = pArray->ndims >= 2 ? pArray->dims[first].size : 0;
    out->height = pArray->ndims >= 2 ? pArray->dims[first + 1].size : 0;
    out->picture = (rgb || mono) && out->width > 0 && out->height > 0 &&
                   out->width <= (size_t)INT32_MAX / 6 && out->height <= (size_t)INT32_MAX;
    out->format = AV_PIX_FMT_NONE;
    out->rowBytes = 0;
    if (!out->picture || !out->bytesPerSample)
        return;
    if (rgb)
        out->format = wide ? AV_PIX_FMT_RGB48LE : AV_PIX_FMT_RGB24;
    else
        out->format = wide ? AV_PIX_FMT_GRAY16LE : AV_PIX_FMT_GRAY8;
    out->rowBytes = (int)out->width * (rgb ? 3 : 1) * out->bytesPerSample;
}

AVPixelFormat zeltoChoosePixelFormat(const AVCodec *encoder, AVPixelFormat preferred)
{
    if (!encoder->pix_fmts)
        return preferred;
    for (const AVPixelFormat *p = encoder->pix_fmts; *p != AV_PIX_FMT_NONE; p++)
        if (*p == preferred)
            return preferred;
    return encoder->pix_fmts[0];
}

static void keepData(void *, uint8_t *)
{
}

AVBufferRef *zeltoBorrowBuffer(uint8_t *data, int flags)
{
    return av_buffer_create(data, 1, keepData, nullptr, flags);
}

int zeltoSendBorrowedPicture(AVCodecContext *c, AVFrame *picture)
{
    if (picture->buf[0])
        return avcodec_send_frame(c, picture);
    AVBufferRef *ref = zeltoBorrowBuffer(picture->data[0], AV_BUFFER_FLAG_READONLY);
    if (!ref)
        return AVERROR(ENOMEM);
    picture->buf[0] = ref;
    int status = avcodec_send_frame(c, picture);
    picture->buf[0] = nullptr;
    av_buffer_unref(&ref);
    return status;
}

#define ZELTO_SLICE_ROW_MULTIPLE 32

static bool optionIs(struct SwsContext *ctx, const char *name, int64_t value)
{
    int64_t current = 0;
    return av_opt_get_int(ctx, name, 0, &current) >= 0 && current == value;
}

/* The plain counterpart of a full-range (J) pixel format, or the format itself. */
static AVPixelFormat plainFormat(AVPixelFormat format)
{
    switch (format) {
    case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ411P: return AV_PIX_FMT_YUV411P;
    case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
    default: return format;
    }
}

/* Whether ctx was made for format on its prefix ("src" or "dst") side: its
 * plain counterpart, with the full range exactly for a full-range format.
 * The range of a grey or RGB picture is the library's to set (it sets it for
 * some contexts), so only a luma-and-chroma format's range is compared. */
static bool scalerMadeFor(struct SwsContext *ctx, const char *prefix, AVPixelFormat format)
{
    char formatName[16], rangeName[16];
    snprintf(formatName, sizeof(formatName), "%s_format", prefix);
    snprintf(rangeName, sizeof(rangeName), "%s_range", prefix);
    AVPixelFormat plain = plainFormat(format);
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(plain);
    bool lumaChroma = desc && !(desc->flags & AV_PIX_FMT_FLAG_RGB) && desc->nb_components >= 3;
    return optionIs(ctx, formatName, plain) &&
           (!lumaChroma || optionIs(ctx, rangeName, plain != format));
}

/* The scaler from src to dst with `threads` slice threads: ctx when it was
 * made for the same sizes, formats, flags and thread count, else a new one (ctx
 * is freed). This takes the place of sws_getCachedContext, which cannot be
 * told a thread count. A full-range format (the JPEG encoders' YUVJ420P) is
 * given to libswscale as its plain counterpart with the full range set: the
 * same conversion, without the library's complaint about a deprecated format.
 * Null when libswscale refuses the conversion. */
static struct SwsContext *cachedScaler(struct SwsContext *ctx, const AVFrame *src,
                                       const AVFrame *dst, int threads)
{
    AVPixelFormat srcFormat = (AVPixelFormat)src->format, dstFormat = (AVPixelFormat)dst->format;
    if (ctx && optionIs(ctx, "srcw", src->width) && optionIs(ctx, "srch", src->height) &&
        optionIs(ctx, "dstw", dst->width) && optionIs(ctx, "dsth", dst->height) &&
        scalerMadeFor(ctx, "src", srcFormat) && scalerMadeFor(ctx, "dst", dstFormat) &&
        optionIs(ctx, "sws_flags", SWS_BICUBIC) && optionIs(ctx, "threads", threads))
        return ctx;
    sws_freeContext(ctx);
    ctx = sws_alloc_context();
    if (!ctx)
        return nullptr;
    AVPixelFormat srcPlain = plainFormat(srcFormat), dstPlain = plainFormat(dstFormat);
    if (av_opt_set_int(ctx, "srcw", src->width, 0) < 0 ||
        av_opt_set_int(ctx, "srch", src->height, 0) < 0 ||
        av_opt_set_int(ctx, "src_format", srcPlain, 0) < 0 ||
        av_opt_set_int(ctx, "src_range", srcPlain != srcFormat, 0) < 0 ||
        av_opt_set_int(ctx, "dstw", dst->width, 0) < 0 ||
        av_opt_set_int(ctx, "dsth", dst->height, 0) < 0 ||
        av_opt_set_int(ctx, "dst_format", dstPlain, 0) < 0 ||
        av_opt_set_int(ctx, "dst_range", dstPlain != dstFormat, 0) < 0 ||
        av_opt_set_int(ctx, "sws_flags", SWS_BICUBIC, 0) < 0 ||
        av_opt_set_int(ctx, "threads", threads, 0) < 0 ||
        sws_init_context(ctx, nullptr, nullptr) < 0) {
        sws_freeContext(ctx);
        return nullptr;
    }
    return ctx;
}

/* Scales in slice threads (sws_scale runs on one thread only). The frame
 * interface takes references to both pictures; borrowed references let it use
 * the caller's buffers where they are. */
static int scaleInSlices(struct SwsContext *ctx, AVFrame *src, AVFrame *dst)
{
    src->buf[0] = zeltoBorrowBuffer(src->data[0]);
    dst->buf[0] = zeltoBorrowBuffer(dst->data[0]);
    int status = AVERROR(ENOMEM);
    if (src->buf[0] && dst->buf[0])
        status = sws_scale_frame(ctx, dst, src);
    av_buffer_unref(&src->buf[0]);
    av_buffer_unref(&dst->buf[0]);
    return status;
}

void zeltoPointFrame(AVFrame *frame, uint8_t *data, int rowBytes, int width, int height,
                     AVPixelFormat format)
{
    frame->data[0] = data;
    frame->linesize[0] = rowBytes;
    frame->width = width;
    frame->height = height;
    frame->format = format;
    frame->color_range = zeltoColorRange(format);
}

AVColorRange zeltoColorRange(AVPixelFormat format)
{
    return plainFormat(format) != format ? AVCOL_RANGE_JPEG : AVCOL_RANGE_UNSPECIFIED;
}

int zeltoScalePicture(AVFrame *src, AVFrame *dst, struct SwsContext **pCtx, int threads,
                      asynUser *pasynUser, const char *driverName, const char *functionName)
{
    /* libswscale's slice threads spoil the first pixels of each slice's first
     * row when the picture's rows are not a multiple of 32 pixels (chroma rows
     * of 16): such pictures are scaled on one thread. */
    if (threads < 1 || dst->width % ZELTO_SLICE_ROW_MULTIPLE != 0)
        threads = 1;
    *pCtx = cachedScaler(*pCtx, src, dst, threads);
    if (!*pCtx) {
        asynPrint(
            pasynUser, ASYN_TRACE_ERROR, "%s:%s: libswscale cannot convert %s %dx%d to %s %dx%d\n",
            driverName, functionName, av_get_pix_fmt_name((AVPixelFormat)src->format), src->width,
            src->height, av_get_pix_fmt_name((AVPixelFormat)dst->format), dst->width, dst->height);
        return asynError;
    }
    if (threads > 1) {
        if (scaleInSlices(*pCtx, src, dst) < 0) {
            asynPrint(pasynUser, ASYN_TRACE_ERROR, "%s:%s: sws_scale_frame failed\n", driverName,
                      functionName);
            return asynError;
        }
        return asynSuccess;
    }
    sws_scale(*pCtx, src->data, src->linesize, 0, src->height, dst->data, dst->linesize);
    return asynSuccess;
}

int zeltoFormatPicture(uint8_t *data, const zeltoArrayPicture &src, asynUser *pasynUser,
                       const char *driverName, AVFrame *inPicture, struct SwsContext **pCtx,
                       int width, int height, AVPixelFormat format, AVFrame *scPicture, int threads)
{
    static const char *functionName = "formatArray";
    int srcWidth = (int)src.width, srcHeight = (int)src.height;
    int divisor = zeroCopyDivisor(format);
    /* libavcodec copies a picture that owns no buffer row by row and refuses a
     * line size shorter than a row: the chroma rows are at least that far apart. */
    int chromaLineSize = divisor ? srcWidth / divisor : 0;
    if (divisor)
        chromaLineSize = FFMAX(chromaLineSize, av_image_get_linesize(format, srcWidth, 1));
    if (src.format == AV_PIX_FMT_GRAY8 && srcWidth == width && srcHeight == height && divisor &&
        chromaFitsNeutral(format, width, height, chromaLineSize)) {
        scPicture->data[0] = data;
        scPicture->linesize[0] = srcWidth;
        scPicture->data[1] = scPicture->data[2] = neutral;
        scPicture->linesize[1] = scPicture->linesize[2] = chromaLineSize;
        return asynSuccess;
    }

    zeltoPointFrame(inPicture, data, src.rowBytes, srcWidth, srcHeight, src.format);
    scPicture->width = width;
    scPicture->height = height;
    scPicture->format = format;
    scPicture->color_range = zeltoColorRange(format);
    return zeltoScalePicture(inPicture, scPicture, pCtx, threads, pasynUser, driverName,
                             functionName);
}

int zeltoConvertibleArray(const NDArray *pArray, asynUser *pasynUser, const char *driverName,
                          zeltoArrayPicture *out)
{
    static const char *functionName = "formatArray";
    zeltoDescribeArray(pArray, out);
    if (!out->bytesPerSample) {
        asynPrint(pasynUser, ASYN_TRACE_ERROR, "%s:%s: only 8 or 16-bit data is supported\n",
                  driverName, functionName);
        return asynError;
    }
    if (!out->picture) {
        asynPrint(pasynUser, ASYN_TRACE_ERROR, "%s:%s: unsupported array structure\n", driverName,
                  functionName);
        return asynError;
    }
    return asynSuccess;
}

int formatArray(NDArray *pArray, asynUser *pasynUser, const char *driverName, AVFrame *inPicture,
                struct SwsContext **pCtx, AVCodecContext *c, AVFrame *scPicture, int threads)
{
    zeltoArrayPicture src;
    if (zeltoConvertibleArray(pArray, pasynUser, driverName, &src) != asynSuccess)
        return asynError;
    return zeltoFormatPicture(static_cast<uint8_t *>(pArray->pData), src, pasynUser, driverName,
                              inPicture, pCtx, c->width, c->height, c->pix_fmt, scPicture, threads);
}
