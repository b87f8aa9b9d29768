#include "jpegDecode.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

bool decodeJpegLuma(const std::string &jpeg, int *width, int *height,
                    std::vector<unsigned char> *luma)
{
    const AVCodec *decoder = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    AVCodecContext *c = avcodec_alloc_context3(decoder);
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    bool ok = false;
    if (c && packet && frame && avcodec_open2(c, decoder, nullptr) == 0 &&
        av_new_packet(packet, (int)jpeg.size()) == 0) {
        memcpy(packet->data, jpeg.data(), jpeg.size());
        if (avcodec_send_packet(c, packet) == 0 && avcodec_receive_frame(c, frame) == 0) {
            *width = frame->width;
            *height = frame->height;
            luma->resize((size_t)frame->width * frame->height);
            for (int y = 0; y < frame->height; y++)
                memcpy(&(*luma)[(size_t)y * frame->width],
                       frame->data[0] + (size_t)y * frame->linesize[0], frame->width);
            ok = true;
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&c);
    return ok;
}
