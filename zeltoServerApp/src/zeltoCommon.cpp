#include "zeltoCommon.h"

#include <cstdlib>
#include <cstring>
#include <cstdio>

extern "C" {
#include <libavutil/imgutils.h>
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

int formatArray(NDArray *pArray, asynUser *pasynUser, AVFrame *inPicture,
                struct SwsContext **pCtx, AVCodecContext *c, AVFrame *scPicture)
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
    *pCtx = sws_getCachedContext(*pCtx, src.width, src.height, src.format, c->width, c->height,
                                 c->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!*pCtx) {
        asynPrint(pasynUser, ASYN_TRACE_ERROR, "%s: sws_getCachedContext failed\n", functionName);
        return asynError;
    }
    sws_scale(*pCtx, inPicture->data, inPicture->linesize, 0, src.height, scPicture->data,
              scPicture->linesize);
    return asynSuccess;
}
