/*
 * Turns JPEG bytes into raw pixels through libavcodec, and reads picture size and sampling
 * straight from the marker segments without decoding. Both pixel functions pass a lambda to
 * decodeJpeg(), which owns the decoder objects; the frame is valid only during that call, so the
 * lambda copies or converts what it needs. readJpegLayout() stands apart and walks the bytes
 * itself.
 */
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
    // Each step runs only if those before it succeeded, and the free functions below accept null,
    // so one way out serves every case.
    if (c && packet && frame && avcodec_open2(c, decoder, nullptr) == 0 &&
        av_new_packet(packet, (int)jpeg.size()) == 0) {
        // The data is copied because the decoder may read past the end of its input; av_new_packet
        // allocates the padding for that, which a std::string lacks.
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
        // Rows in the frame can be longer than the picture is wide, so each is copied alone. With
        // width 10 and linesize 32, row 2 goes from offset 64 to offset 20.
        luma->resize((size_t)frame->width * frame->height);
        for (int y = 0; y < frame->height; y++)
            memcpy(&(*luma)[(size_t)y * frame->width],
                   frame->data[0] + (size_t)y * frame->linesize[0], frame->width);
        return true;
    });
}

bool decodeJpegRgb(const std::string &jpeg, int *width, int *height, std::vector<unsigned char> *rgb)
{
    return decodeJpeg(jpeg, [&](const AVFrame *frame) {
        SwsContext *sws = sws_getContext(frame->width, frame->height, (AVPixelFormat)frame->format,
                                         frame->width, frame->height, AV_PIX_FMT_RGB24, SWS_BICUBIC,
                                         nullptr, nullptr, nullptr);
        if (!sws)
            return false;
        *width = frame->width;
        *height = frame->height;
        rgb->resize((size_t)frame->width * frame->height * 3);
        uint8_t *planes[4] = {rgb->data(), nullptr, nullptr, nullptr};
        // A line size of exactly 3 bytes a pixel leaves no gap between rows in rgb.
        int lineSizes[4] = {3 * frame->width, 0, 0, 0};
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, lineSizes);
        sws_freeContext(sws);
        return true;
    });
}

bool readJpegLayout(const std::string &jpeg, JpegLayout *layout)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(jpeg.data());
    size_t n = jpeg.size();
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8)
        return false;
    /* Marker segments follow the start of image, each with its length,
     * until the start of scan. */
    for (size_t at = 2; at + 4 <= n;) {
        if (p[at] != 0xFF)
            return false;
        unsigned marker = p[at + 1];
        // The length is big-endian and counts its own two bytes but not the marker: a segment at 2
        // with length 17 is followed by the next at 2 + 2 + 17 = 21.
        size_t length = (size_t)p[at + 2] << 8 | p[at + 3];
        if (marker == 0xDA || length < 2 || at + 2 + length > n)
            return false;
        // C4, C8 and CC lie within the range of the frame headers but are not frame headers.
        bool frameHeader = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                           marker != 0xCC;
        if (frameHeader) {
            // From f on: one byte of precision, two of height, two of width, the component count,
            // then three bytes a component. With the length field that makes 8 + 3 a component, so
            // 17 for three.
            const unsigned char *f = p + at + 4;
            if (length < 8)
                return false;
            int components = f[5];
            if (length < 8 + 3 * (size_t)components)
                return false;
            layout->height = f[1] << 8 | f[2];
            layout->width = f[3] << 8 | f[4];
            layout->sampling.clear();
            // The middle byte of each three packs both factors, horizontal in the high half: 0x22
            // gives 2 and 2, 0x11 gives 1 and 1.
            for (int i = 0; i < components; i++)
                layout->sampling.emplace_back(f[7 + 3 * i] >> 4, f[7 + 3 * i] & 15);
            return true;
        }
        at += 2 + length;
    }
    return false;
}
