/* The demuxer reads the bytes from memory through a custom I/O context. */
#include "mp4Decode.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

// Read position in the caller's bytes; at never exceeds bytes->size(), so the subtraction in
// readMemory cannot wrap.
struct MemoryInput {
    const std::string *bytes;
    size_t at;
};

int readMemory(void *opaque, uint8_t *buffer, int size)
{
    MemoryInput *in = static_cast<MemoryInput *>(opaque);
    size_t left = in->bytes->size() - in->at;
    // libavformat takes AVERROR_EOF as the end of the input; 0 is no valid end mark.
    if (left == 0)
        return AVERROR_EOF;
    size_t n = left < (size_t)size ? left : (size_t)size;
    memcpy(buffer, in->bytes->data() + in->at, n);
    in->at += n;
    return (int)n;
}

void keep(AVFrame *frame, bool keyFrame, double seconds, bool keepLuma, Mp4Video *video)
{
    Mp4Frame f;
    f.width = frame->width;
    f.height = frame->height;
    f.keyFrame = keyFrame;
    f.seconds = seconds;
    if (keepLuma) {
        f.luma.resize((size_t)f.width * f.height);
        // Rows are copied singly because linesize[0] may exceed the width: with width 100 and
        // linesize 128, row 2 comes from byte 256 and goes to luma[200].
        for (int y = 0; y < f.height; y++)
            memcpy(&f.luma[(size_t)y * f.width], frame->data[0] + (size_t)y * frame->linesize[0],
                   (size_t)f.width);
    }
    video->frames.push_back(std::move(f));
}

}  // namespace

bool decodeMp4(const std::string &bytes, Mp4Video *video, bool keepLuma)
{
    *video = Mp4Video();
    MemoryInput input{&bytes, 0};
    const int ioSize = 65536;
    // The buffer must come from av_malloc, since libavformat may free it and put another in its
    // place.
    uint8_t *ioBuffer = static_cast<uint8_t *>(av_malloc(ioSize));
    // The 0 makes the context read-only. It keeps the address of input, which therefore has to
    // outlive it.
    AVIOContext *io = avio_alloc_context(ioBuffer, ioSize, 0, &input, readMemory, nullptr, nullptr);
    AVFormatContext *format = avformat_alloc_context();
    format->pb = io;
    // On failure avformat_open_input frees format and sets it to null, so the stream search must
    // not run then.
    bool ok = avformat_open_input(&format, nullptr, av_find_input_format("mp4"), nullptr) == 0 &&
              avformat_find_stream_info(format, nullptr) >= 0;
    int index = ok ? av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) : -1;
    AVCodecContext *decoder = nullptr;
    if (index >= 0) {
        AVStream *stream = format->streams[index];
        const AVCodec *codec = avcodec_find_decoder(stream->codecpar->codec_id);
        video->codec = avcodec_get_name(stream->codecpar->codec_id);
        video->width = stream->codecpar->width;
        video->height = stream->codecpar->height;
        video->profile = stream->codecpar->profile;
        decoder = codec ? avcodec_alloc_context3(codec) : nullptr;
        ok = decoder && avcodec_parameters_to_context(decoder, stream->codecpar) >= 0 &&
             avcodec_open2(decoder, codec, nullptr) >= 0;
    } else {
        ok = false;
    }
    if (ok) {
        AVStream *stream = format->streams[index];
        double timeBase = av_q2d(stream->time_base);
        AVPacket *packet = av_packet_alloc();
        AVFrame *frame = av_frame_alloc();
        auto drain = [&] {
            // One packet may give no picture or several, so receive until the decoder has no more.
            while (avcodec_receive_frame(decoder, frame) == 0) {
                keep(frame, frame->key_frame != 0, frame->best_effort_timestamp * timeBase,
                     keepLuma, video);
                av_frame_unref(frame);
            }
        };
        while (av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == index) {
                video->samples++;
                avcodec_send_packet(decoder, packet);
                drain();
            }
            av_packet_unref(packet);
        }
        // A null packet marks the end of the stream: the decoder then releases the pictures it
        // still holds.
        avcodec_send_packet(decoder, nullptr);
        drain();
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    // Free io->buffer and not ioBuffer, which may be stale by now; avformat_close_input leaves a
    // caller's own I/O context alone.
    if (io)
        av_freep(&io->buffer);
    avio_context_free(&io);
    return ok;
}
