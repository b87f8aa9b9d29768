#include "zeltoCommon.h"

#include <cstdlib>
#include <cstring>
#include <cstdio>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

static unsigned char *neutral = nullptr;
static int zeltoInitialised = 0;

void zeltoInitialise()
{
    if (zeltoInitialised) return;
    /* The codec libraries of this generation register their codecs and formats
     * themselves; only the neutral chroma buffer is left to make. */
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
        if (z.format == format) return z.divisor;
    return 0;
}

/* Whether every chroma read of a width x height picture whose chroma rows are
 * lineSize apart stays inside the neutral buffer. Rows may overlap; what counts
 * is the last byte of the last row. */
static bool chromaFitsNeutral(AVPixelFormat format, int width, int height, int lineSize)
{
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(format);
    if (!desc) return false;
    long rows = AV_CEIL_RSHIFT(height, desc->log2_chroma_h);
    long rowBytes = av_image_get_linesize(format, width, 1);
    if (rows <= 0 || rowBytes <= 0) return false;
    return (rows - 1) * lineSize + rowBytes <= ZELTO_NEUTRAL_SIZE;
}

struct SourceLayout {
    int width, height;
    AVPixelFormat format;
    int rowBytes;
};

/* Width, height, source pixel format and bytes per row of a supported array
 * structure; false for any other structure. */
static bool sourceLayout(const NDArray *pArray, int colorMode, bool sixteenBit, SourceLayout *out)
{
    if (pArray->ndims == 2 && colorMode == NDColorModeMono) {
        out->width = (int)pArray->dims[0].size;
        out->height = (int)pArray->dims[1].size;
        out->format = sixteenBit ? AV_PIX_FMT_GRAY16LE : AV_PIX_FMT_GRAY8;
        out->rowBytes = (sixteenBit ? 2 : 1) * out->width;
        return true;
    }
    if (pArray->ndims == 3 && pArray->dims[0].size == 3 && colorMode == NDColorModeRGB1) {
        out->width = (int)pArray->dims[1].size;
        out->height = (int)pArray->dims[2].size;
        out->format = sixteenBit ? AV_PIX_FMT_RGB48LE : AV_PIX_FMT_RGB24;
        out->rowBytes = (sixteenBit ? 6 : 3) * out->width;
        return true;
    }
    return false;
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

/* Whether ctx was made for format on its prefix ("src" or "dst") side. A
 * single-threaded context reports a full-range format as its plain
 * counterpart with the full range flag; a threaded one keeps the format. */
static bool scalerMadeFor(struct SwsContext *ctx, const char *prefix, AVPixelFormat format)
{
    char formatName[16], rangeName[16];
    snprintf(formatName, sizeof(formatName), "%s_format", prefix);
    snprintf(rangeName, sizeof(rangeName), "%s_range", prefix);
    AVPixelFormat plain = plainFormat(format);
    return optionIs(ctx, formatName, format) ||
           (plain != format && optionIs(ctx, formatName, plain) && optionIs(ctx, rangeName, 1));
}

/* The scaler for this conversion with `threads` slice threads: ctx when it was
 * made for the same sizes, formats, flags and thread count, else a new one (ctx
 * is freed). This takes the place of sws_getCachedContext, whose reuse test
 * compares the requested formats with the ones the context reports: for the
 * encoders' full-range formats (YUVJ420P) those never match, so it would
 * rebuild the context for every array; and it cannot be told a thread count.
 * Null when libswscale refuses the conversion. */
static struct SwsContext *cachedScaler(struct SwsContext *ctx, const SourceLayout &src,
                                       const AVCodecContext *c, int threads)
{
    if (ctx && optionIs(ctx, "srcw", src.width) && optionIs(ctx, "srch", src.height) &&
        optionIs(ctx, "dstw", c->width) && optionIs(ctx, "dsth", c->height) &&
        scalerMadeFor(ctx, "src", src.format) && scalerMadeFor(ctx, "dst", c->pix_fmt) &&
        optionIs(ctx, "sws_flags", SWS_BICUBIC) && optionIs(ctx, "threads", threads))
        return ctx;
    sws_freeContext(ctx);
    ctx = sws_alloc_context();
    if (!ctx) return nullptr;
    if (av_opt_set_int(ctx, "srcw", src.width, 0) < 0 ||
        av_opt_set_int(ctx, "srch", src.height, 0) < 0 ||
        av_opt_set_int(ctx, "src_format", src.format, 0) < 0 ||
        av_opt_set_int(ctx, "dstw", c->width, 0) < 0 ||
        av_opt_set_int(ctx, "dsth", c->height, 0) < 0 ||
        av_opt_set_int(ctx, "dst_format", c->pix_fmt, 0) < 0 ||
        av_opt_set_int(ctx, "sws_flags", SWS_BICUBIC, 0) < 0 ||
        av_opt_set_int(ctx, "threads", threads, 0) < 0 ||
        sws_init_context(ctx, nullptr, nullptr) < 0) {
        sws_freeContext(ctx);
        return nullptr;
    }
    return ctx;
}

static void keepData(void *, uint8_t *)
{
}

/* Scales inPicture into scPicture with the scaler's slice threads
 * (sws_scale runs on one thread only). The frame interface takes references to
 * both pictures; references that free nothing let it use the array's and the
 * caller's buffers where they are, for the duration of the call. */
static int scaleInSlices(struct SwsContext *ctx, AVFrame *inPicture, const AVCodecContext *c,
                         AVFrame *scPicture)
{
    scPicture->width = c->width;
    scPicture->height = c->height;
    scPicture->format = c->pix_fmt;
    inPicture->buf[0] = av_buffer_create(inPicture->data[0], 1, keepData, nullptr, 0);
    scPicture->buf[0] = av_buffer_create(scPicture->data[0], 1, keepData, nullptr, 0);
    int status = AVERROR(ENOMEM);
    if (inPicture->buf[0] && scPicture->buf[0]) status = sws_scale_frame(ctx, scPicture, inPicture);
    av_buffer_unref(&inPicture->buf[0]);
    av_buffer_unref(&scPicture->buf[0]);
    return status;
}

int formatArray(NDArray *pArray, asynUser *pasynUser, AVFrame *inPicture,
                struct SwsContext **pCtx, AVCodecContext *c, AVFrame *scPicture, int threads)
{
    static const char *functionName = "formatArray";
    bool sixteenBit;
    switch (pArray->dataType) {
    case NDInt8:
    case NDUInt8:
        sixteenBit = false;
        break;
    case NDInt16:
    case NDUInt16:
        sixteenBit = true;
        break;
    default:
        asynPrint(pasynUser, ASYN_TRACE_ERROR, "%s: only 8 or 16-bit data is supported\n", functionName);
        return asynError;
    }

    int colorMode = NDColorModeMono;
    NDAttribute *pAttribute = pArray->pAttributeList ? pArray->pAttributeList->find("ColorMode") : nullptr;
    if (pAttribute) pAttribute->getValue(NDAttrInt32, &colorMode);

    SourceLayout src;
    if (!sourceLayout(pArray, colorMode, sixteenBit, &src) || src.width <= 0 || src.height <= 0) {
        asynPrint(pasynUser, ASYN_TRACE_ERROR, "%s: unsupported array structure\n", functionName);
        return asynError;
    }

    int divisor = zeroCopyDivisor(c->pix_fmt);
    /* libavcodec copies a picture that owns no buffer row by row and refuses a
     * line size shorter than a row: the chroma rows are at least that far apart. */
    int chromaLineSize = divisor ? src.width / divisor : 0;
    if (divisor) chromaLineSize = FFMAX(chromaLineSize, av_image_get_linesize(c->pix_fmt, src.width, 1));
    if (!sixteenBit && src.format == AV_PIX_FMT_GRAY8 && src.width == c->width &&
        src.height == c->height && divisor &&
        chromaFitsNeutral(c->pix_fmt, c->width, c->height, chromaLineSize)) {
        scPicture->data[0] = static_cast<uint8_t *>(pArray->pData);
        scPicture->linesize[0] = src.width;
        scPicture->data[1] = scPicture->data[2] = neutral;
        scPicture->linesize[1] = scPicture->linesize[2] = chromaLineSize;
        return asynSuccess;
    }

    inPicture->data[0] = static_cast<uint8_t *>(pArray->pData);
    inPicture->linesize[0] = src.rowBytes;
    /* libswscale's slice threads spoil the first pixels of each slice's first
     * row when the picture's rows are not a multiple of 32 pixels (chroma rows
     * of 16): such pictures are scaled on one thread. */
    if (threads < 1 || c->width % ZELTO_SLICE_ROW_MULTIPLE != 0) threads = 1;
    *pCtx = cachedScaler(*pCtx, src, c, threads);
    if (!*pCtx) {
        asynPrint(pasynUser, ASYN_TRACE_ERROR, "%s: sws_getCachedContext failed\n", functionName);
        return asynError;
    }
    if (threads > 1) {
        inPicture->width = src.width;
        inPicture->height = src.height;
        inPicture->format = src.format;
        if (scaleInSlices(*pCtx, inPicture, c, scPicture) < 0) {
            asynPrint(pasynUser, ASYN_TRACE_ERROR, "%s: sws_scale_frame failed\n", functionName);
            return asynError;
        }
        return asynSuccess;
    }
    sws_scale(*pCtx, inPicture->data, inPicture->linesize, 0, src.height, scPicture->data,
              scPicture->linesize);
    return asynSuccess;
}
