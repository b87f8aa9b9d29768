/* Fuzz target of formatArray: an array of any dimensions (at most 4, each at
 * most 40 elements), any data type, any colour-mode attribute (or none) over a
 * data buffer of exactly the size the dimensions need, converted into an
 * encoder picture of any small size and one of the pixel formats an encoder
 * may ask for. On success every byte of the picture that an encoder reads is
 * read, so a picture that points outside the array or the neutral buffer is
 * found by the address sanitizer.
 *
 * Input bytes: data type, colour attribute kind, colour mode, ndims, four
 * dimension sizes, picture width, picture height, pixel format; the rest fills
 * the array data. */
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <NDArray.h>
#include <NDAttributeList.h>

#include "asynTracePort.h"
#include "fuzz_check.h"
#include "zeltoCommon.h"

namespace {

const size_t MAX_DIM = 40;
const int MAX_PICTURE = 64;
const AVPixelFormat pictureFormats[] = {
    AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ444P,
    AV_PIX_FMT_YUV420P,  AV_PIX_FMT_YUV411P,  AV_PIX_FMT_NV12,
    AV_PIX_FMT_GRAY8,    AV_PIX_FMT_RGB24,    AV_PIX_FMT_YUV440P};

asynUser user;
AVCodecContext *context;
SwsContext *scaler;

/* Reads every byte of the picture's planes that a consumer of its format reads. */
unsigned readPicture(const AVFrame *picture, AVPixelFormat format, int width, int height)
{
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(format);
    unsigned sum = 0;
    for (int plane = 0; plane < av_pix_fmt_count_planes(format); plane++) {
        int rows = (plane == 1 || plane == 2) ? AV_CEIL_RSHIFT(height, desc->log2_chroma_h) : height;
        int bytes = av_image_get_linesize(format, width, plane);
        const uint8_t *p = picture->data[plane];
        for (int row = 0; row < rows; row++)
            for (int i = 0; i < bytes; i++)
                sum += p[(long)row * picture->linesize[plane] + i];
    }
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zeltoInitialise();
    context = avcodec_alloc_context3(nullptr);
    memset(&user, 0, sizeof(user));
    /* Refusals are expected: a port of its own with an empty trace mask keeps them quiet. */
    user.tracePort = new asynTracePort("FUZZ");
    pasynTrace->setTraceMask(&user, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 11)
        return 0;
    NDArray array;
    array.dataType = static_cast<NDDataType_t>(data[0] %
                                               8); /* 32-bit and floating types are refused */
    int attributeKind = data[1] % 4;
    int colorMode = data[2] % 10;
    array.ndims = data[3] % 5;
    size_t elements = 1;
    for (int i = 0; i < 4; i++) {
        array.dims[i].size = data[4 + i] % (MAX_DIM + 1);
        if (i < array.ndims)
            elements *= array.dims[i].size;
    }
    int width = 1 + data[8] % MAX_PICTURE;
    int height = 1 + data[9] % MAX_PICTURE;
    AVPixelFormat format =
        pictureFormats[data[10] % (sizeof(pictureFormats) / sizeof(pictureFormats[0]))];

    int bytesPerElement = NDArray::bytesPerElement(array.dataType);
    std::vector<uint8_t> buffer(array.ndims > 0 ? elements * bytesPerElement : 0);
    for (size_t i = 0; i < buffer.size() && size > 11; i++)
        buffer[i] = data[11 + i % (size - 11)];
    array.pData = buffer.empty() ? nullptr : buffer.data();
    array.dataSize = buffer.size();

    NDAttributeList &attributes = *array.pAttributeList;
    double colorAsDouble = colorMode;
    if (attributeKind == 1)
        attributes.add("ColorMode", "", NDAttrInt32, &colorMode);
    if (attributeKind == 2)
        attributes.add("ColorMode", "", NDAttrFloat64, &colorAsDouble);
    if (attributeKind == 3)
        attributes.add("ColorMode", "", NDAttrString, "RGB1");

    context->width = width;
    context->height = height;
    context->pix_fmt = format;
    AVFrame *inPicture = av_frame_alloc();
    AVFrame *scPicture = av_frame_alloc();
    scPicture->width = width;
    scPicture->height = height;
    scPicture->format = format;
    FUZZ_CHECK(av_frame_get_buffer(scPicture, 0) == 0);

    int status = formatArray(&array, &user, "fuzz", inPicture, &scaler, context, scPicture);
    FUZZ_CHECK(status == asynSuccess || status == asynError);
    if (status == asynSuccess)
        readPicture(scPicture, format, width, height);

    av_frame_free(&inPicture);
    av_frame_free(&scPicture);
    array.pData = nullptr; /* the buffer is the vector's */
    return 0;
}
