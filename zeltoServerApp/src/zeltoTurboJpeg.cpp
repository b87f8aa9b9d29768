/* The stream's second JPEG encoder: libjpeg-turbo through its TurboJPEG API.
 * It takes 8-bit grey and RGB pictures as they are (grey JPEGs for mono, 4:2:0
 * for colour, the colour conversion and subsampling being its own) and, for
 * colour pictures that must be scaled anyway, the scaler's YUVJ420P planes,
 * which it compresses without a further conversion. */
#include <climits>
#include <cstdint>

#include <turbojpeg.h>

#include "zeltoJpegEncoder.h"

namespace {

class zeltoTurboJpeg : public zeltoJpegEncoder {
public:
    zeltoTurboJpeg(asynUser *pasynUser, const char *driverName)
        : zeltoJpegEncoder(pasynUser, driverName),
          handle_(tjInitCompress()),
          buffer_(nullptr),
          capacity_(0)
    {
    }
    ~zeltoTurboJpeg() override
    {
        close();
        if (handle_)
            tjDestroy(handle_);
    }

    AVPixelFormat pictureFormat(AVPixelFormat source, bool atSize) const override
    {
        switch (source) {
        case AV_PIX_FMT_GRAY8:
        case AV_PIX_FMT_GRAY16LE: return AV_PIX_FMT_GRAY8;
        case AV_PIX_FMT_RGB24:
            /* Scaling RGB into planes costs libswscale less than into RGB again. */
            return atSize ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_YUVJ420P;
        default: return AV_PIX_FMT_YUVJ420P;
        }
    }

    int encode(AVFrame *picture, int quality, const uint8_t **jpeg, size_t *bytes) override
    {
        static const char *functionName = "encode";
        AVPixelFormat format = (AVPixelFormat)picture->format;
        bool grey = format == AV_PIX_FMT_GRAY8;
        int subsampling = grey ? TJSAMP_GRAY : TJSAMP_420;
        if (!handle_ || (!grey && format != AV_PIX_FMT_RGB24 && format != AV_PIX_FMT_YUVJ420P)) {
            asynPrint(pasynUser_, ASYN_TRACE_ERROR, "%s:%s: TurboJPEG %s\n", driverName_,
                      functionName,
                      handle_ ? "takes no pictures of this pixel format" : "did not start");
            return -1;
        }
        if (!reserve(subsampling))
            return -1;

        /* The buffer holds the largest JPEG of this size and subsampling, so
         * TurboJPEG never has to replace it (TJFLAG_NOREALLOC). */
        unsigned long size = capacity_;
        unsigned char *out = buffer_;
        int tjQuality = zeltoTurboJpegQuality(quality);
        int status;
        if (format == AV_PIX_FMT_YUVJ420P) {
            const unsigned char *planes[3] = {picture->data[0], picture->data[1], picture->data[2]};
            int strides[3] = {picture->linesize[0], picture->linesize[1], picture->linesize[2]};
            status = tjCompressFromYUVPlanes(handle_, planes, width(), strides, height(),
                                             TJSAMP_420, &out, &size, tjQuality, TJFLAG_NOREALLOC);
        } else {
            status = tjCompress2(handle_, picture->data[0], width(), picture->linesize[0], height(),
                                 grey ? TJPF_GRAY : TJPF_RGB, &out, &size, subsampling, tjQuality,
                                 TJFLAG_NOREALLOC);
        }
        if (status != 0) {
            asynPrint(pasynUser_, ASYN_TRACE_ERROR, "%s:%s: TurboJPEG: %s\n", driverName_,
                      functionName, tjGetErrorStr2(handle_));
            return -1;
        }
        *jpeg = out;
        *bytes = size;
        return 0;
    }

protected:
    bool open(int, int, int) override
    {
        static const char *functionName = "openEncoder";
        if (handle_)
            return true;
        asynPrint(pasynUser_, ASYN_TRACE_ERROR, "%s:%s: TurboJPEG did not start: %s\n", driverName_,
                  functionName, tjGetErrorStr2(nullptr));
        return false;
    }

    /* A new size gets a buffer of its own at its first picture. */
    void close() override
    {
        tjFree(buffer_);
        buffer_ = nullptr;
        capacity_ = 0;
    }

private:
    /* Makes the buffer large enough for any JPEG of the encoder's size with
     * this subsampling. */
    bool reserve(int subsampling)
    {
        static const char *functionName = "encode";
        unsigned long needed = tjBufSize(width(), height(), subsampling);
        if (needed <= capacity_)
            return true;
        if (needed == (unsigned long)-1 || needed > (unsigned long)INT_MAX) {
            asynPrint(pasynUser_, ASYN_TRACE_ERROR,
                      "%s:%s: a %dx%d JPEG is too large for TurboJPEG\n", driverName_, functionName,
                      width(), height());
            return false;
        }
        close();
        buffer_ = tjAlloc((int)needed);
        if (!buffer_) {
            asynPrint(pasynUser_, ASYN_TRACE_ERROR, "%s:%s: no memory for a %lu-byte JPEG buffer\n",
                      driverName_, functionName, needed);
            return false;
        }
        capacity_ = needed;
        return true;
    }

    tjhandle handle_;
    unsigned char *buffer_;
    unsigned long capacity_;
};

}  // namespace

std::unique_ptr<zeltoJpegEncoder> zeltoMakeTurboJpeg(asynUser *pasynUser, const char *driverName)
{
    return std::unique_ptr<zeltoJpegEncoder>(new zeltoTurboJpeg(pasynUser, driverName));
}
