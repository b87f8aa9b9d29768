/* The stream's H.264 encoder: libavcodec's H.264 encoder (libx264 where the
 * build has it) with low-latency settings, turning each picture at once into
 * one movie fragment of a live fragmented MP4 (zeltoFragmentedMp4.h), ready
 * to be sent to every viewer as it is. */
#ifndef ZELTO_H264_H
#define ZELTO_H264_H

#include <memory>
#include <string>

#include <asynDriver.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "zeltoFragmentedMp4.h"

/* Parameter defaults and the values a stream takes. */
#define ZELTO_H264_DEFAULT_BITRATE 2000000
#define ZELTO_H264_MIN_BITRATE 10000
#define ZELTO_H264_MAX_BITRATE 200000000
#define ZELTO_H264_DEFAULT_GOP 25
#define ZELTO_H264_MAX_GOP 1000

/* The pixel format the encoder is given: full-range 4:2:0, so that 8-bit
 * grey pictures keep their levels (and can be handed over without copying). */
#define ZELTO_H264_PIXEL_FORMAT AV_PIX_FMT_YUVJ420P

/* The size an H.264 picture is encoded at, from the picture fitted to the
 * bounding box: enlarged to the minimum area as the JPEG is, then with both
 * sides even (4:2:0 needs them so): one pixel less, or one more where less
 * would fall below the minimum area. */
void zeltoH264Size(int *width, int *height);

struct zeltoH264Settings {
    int width, height; /* even */
    int bitrate;       /* bit/s */
    int gop;           /* pictures from one key frame to the next */
    int threads;       /* encoder threads (slices of each picture) */
    bool operator==(const zeltoH264Settings &o) const
    {
        return width == o.width && height == o.height && bitrate == o.bitrate && gop == o.gop &&
               threads == o.threads;
    }
};

/* A picture as the viewers receive it: one movie fragment, with the
 * initialisation segment it decodes with (shared by every fragment of one
 * encoder opening). */
struct zeltoFragment {
    unsigned long number; /* 1, 2, ... in the order of encoding */
    bool keyFrame;
    std::shared_ptr<const zeltoBytes> init;
    zeltoBytes bytes;
};
typedef std::shared_ptr<const zeltoFragment> zeltoFragmentRef;

/* One stream's encoder; used by the array thread only. */
class zeltoH264Encoder {
public:
    /* pasynUser and driverName: where and under which name errors are traced. */
    zeltoH264Encoder(asynUser *pasynUser, const char *driverName);
    ~zeltoH264Encoder();
    zeltoH264Encoder(const zeltoH264Encoder &) = delete;
    zeltoH264Encoder &operator=(const zeltoH264Encoder &) = delete;

    /* Whether the codec library has an H.264 encoder at all. */
    static bool available();

    /* Ready for pictures of these settings: the open encoder when they are
     * the same, else a new one (with a new initialisation segment). False
     * after a trace message. */
    bool prepare(const zeltoH264Settings &settings);
    /* Gives the encoder up; the next prepare opens a new one. */
    void close();
    bool isOpen() const { return c_ != nullptr; }
    /* The codec text of the open encoder's stream ("avc1.PPCCLL"). */
    const std::string &codecString() const { return codec_; }

    /* Encodes picture (ZELTO_H264_PIXEL_FORMAT at the prepared size) that
     * arrived at `seconds` (monotonic clock); keyFrame makes it a key frame.
     * Returns its fragment, or null after a trace message. The fragments'
     * times follow the arrival of the pictures, so a slow detector plays in
     * real time, and run on across reopenings. */
    zeltoFragmentRef encode(AVFrame *picture, double seconds, bool keyFrame);

private:
    bool open(const zeltoH264Settings &settings);
    uint64_t decodeTimeOf(double seconds);

    asynUser *pasynUser_;
    const char *driverName_;
    const AVCodec *codec_h264_;
    AVCodecContext *c_;
    AVPacket *packet_;
    zeltoH264Settings settings_;
    std::shared_ptr<const zeltoBytes> init_;
    std::string codec_;
    unsigned long fragments_;
    /* Timeline: the first picture's arrival, the last decode time. */
    bool started_;
    double firstSeconds_;
    uint64_t lastTime_;
    uint32_t lastDuration_;
};

#endif
