#include "jpegDecode.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

/* Decodes jpeg and hands the decoded frame to use; false when the decoder refuses it. */
template <typename Use>
static bool decodeJpeg(const std::string &jpeg, Use use)
{
    const AVCodec *decoder = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    AVCodecContext *c = avcodec_alloc_context3(decoder);
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    bool ok = false;
    if (c && packet && frame && avcodec_open2(c, decoder, nullptr) == 0 &&
        av_new_packet(packet, (int)jpeg.size()) == 0) {
        memcpy(packet->data, jpeg.data(), jpeg.size());
        if (avcodec_send_packet(c, packet) == 0 && avcodec_receive_frame(c, frame) == 0)
            ok = use(frame);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&c);
    return ok;
}

bool decodeJpegLuma(const std::string &jpeg, int *width, int *height,
                    std::vector<unsigned char> *luma)
{
    return decodeJpeg(jpeg, [&](const AVFrame *frame) {
        *width = frame->width;
        *height = frame->height;
        luma->resize((size_t)frame->width * frame->height);
        for (int y = 0; y < frame->height; y++)
            memcpy(&(*luma)[(size_t)y * frame->width],
                   frame->data[0] + (size_t)y * frame->linesize[0], frame->width);
        return true;
    });
}

bool decodeJpegRgb(const std::string &jpeg, int *width, int *height,
                   std::vector<unsigned char> *rgb)
{
    return decodeJpeg(jpeg, [&](const AVFrame *frame) {
        SwsContext *sws = sws_getContext(frame->width, frame->height,
                                         (AVPixelFormat)frame->format, frame->width,
                                         frame->height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr,
                                         nullptr, nullptr);
        if (!sws) return false;
        *width = frame->width;
        *height = frame->height;
        rgb->resize((size_t)frame->width * frame->height * 3);
        uint8_t *planes[4] = {rgb->data(), nullptr, nullptr, nullptr};
        int lineSizes[4] = {3 * frame->width, 0, 0, 0};
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, lineSizes);
        sws_freeContext(sws);
        return true;
    });
}
