/* The stream's default JPEG encoder: libavcodec's MJPEG encoder with a fixed
 * quantiser, taking YUVJ420P pictures (a mono picture gets neutral chroma). */
#include <cerrno>

#include "zeltoCommon.h"
#include "zeltoJpegEncoder.h"
#include "zeltoServer.h"

namespace {

class zeltoAvcodecJpeg : public zeltoJpegEncoder {
public:
    zeltoAvcodecJpeg(const AVCodec *codec, asynUser *pasynUser, const char *driverName)
        : zeltoJpegEncoder(pasynUser, driverName),
          codec_(codec),
          c_(nullptr),
          packet_(av_packet_alloc())
    {
    }
    ~zeltoAvcodecJpeg() override
    {
        close();
        av_packet_free(&packet_);
    }

    /* Every picture is converted to the encoder's format, except an 8-bit
     * mono one of its size, which formatArray wraps with neutral chroma. */
    AVPixelFormat pictureFormat(AVPixelFormat, bool) const override { return c_->pix_fmt; }

    int encode(AVFrame *picture, int quality, const uint8_t **jpeg, size_t *bytes) override
    {
        static const char *functionName = "encode";
        av_packet_unref(packet_);
        picture->quality = zeltoPictureQuality(quality);
        int status = packet_ ? zeltoSendBorrowedPicture(c_, picture) : AVERROR(ENOMEM);
        if (status >= 0)
            status = avcodec_receive_packet(c_, packet_);
        if (status < 0) {
            asynPrint(pasynUser_, ASYN_TRACE_ERROR, "%s:%s: encoding failed (%d)\n", driverName_,
                      functionName, status);
            return status;
        }
        *jpeg = packet_->data;
        *bytes = (size_t)packet_->size;
        return 0;
    }

protected:
    bool open(int width, int height, int threads) override
    {
        static const char *functionName = "openEncoder";
        c_ = avcodec_alloc_context3(codec_);
        if (c_) {
            c_->width = width;
            c_->height = height;
            c_->flags = AV_CODEC_FLAG_QSCALE;
            c_->time_base = AVRational{1, 25};
            c_->pix_fmt = zeltoChoosePixelFormat(codec_, AV_PIX_FMT_YUVJ420P);
            /* Slice threads only: frame threads would hand each JPEG out frames late. */
            c_->thread_count = threads;
            c_->thread_type = FF_THREAD_SLICE;
            if (avcodec_open2(c_, codec_, nullptr) >= 0)
                return true;
            avcodec_free_context(&c_);
        }
        asynPrint(pasynUser_, ASYN_TRACE_ERROR, "%s:%s: could not open codec\n", driverName_,
                  functionName);
        return false;
    }

    void close() override
    {
        av_packet_unref(packet_);
        avcodec_free_context(&c_);
    }

private:
    const AVCodec *codec_;
    AVCodecContext *c_;
    AVPacket *packet_;
};

}  // namespace

std::unique_ptr<zeltoJpegEncoder> zeltoMakeAvcodecJpeg(const AVCodec *mjpeg, asynUser *pasynUser,
                                                       const char *driverName)
{
    return std::unique_ptr<zeltoJpegEncoder>(new zeltoAvcodecJpeg(mjpeg, pasynUser, driverName));
}
