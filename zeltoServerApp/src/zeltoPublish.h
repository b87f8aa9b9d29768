/* Publishing a live stream to a streaming server: what the file plugin does
 * differently when its file name is a network destination (rtmp://, srt://,
 * udp://, rtsp://) instead of a file. The container follows from the scheme,
 * the encoder gets low-latency settings, presentation times follow the
 * arrays' arrival, and no network call may hold the plugin up for more than
 * zeltoSendTimeoutSeconds. */
#ifndef ZELTO_PUBLISH_H
#define ZELTO_PUBLISH_H

#include <stdint.h>

#include <chrono>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

/* How long one network operation (connecting, sending one picture, ending the
 * stream) may take before the publication is given up. */
const int zeltoSendTimeoutSeconds = 5;

/* The container of a network destination: "flv" for rtmp://, "mpegts" for
 * srt:// and udp://, "rtsp" for rtsp://; null for any other name (a file). */
const char *zeltoNetworkContainer(const char *fileName);

inline bool zeltoIsNetworkDestination(const char *fileName)
{
    return zeltoNetworkContainer(fileName) != nullptr;
}

/* Low-latency settings of a live encoder: no B-frames, a key frame every
 * keyFrameInterval frames and no others, and the encoder's zero-latency tune
 * where it has one. The caller has set bit rate, size and times. */
void zeltoTuneForLive(AVCodecContext *c, int keyFrameInterval);
/* Sets a private option of the encoder (x264's preset, profile, ...) when it
 * has one by that name; encoders without it are left as they are. */
void zeltoSetEncoderOption(AVCodecContext *c, const char *name, const char *value);

/* A limit on the time of the network operation under way. libavformat polls
 * the interrupt callback while it waits on a connection; once the limit has
 * passed it gives up with AVERROR_EXIT. */
class zeltoSendDeadline {
public:
    /* Starts the time of the next operation. */
    void arm();
    /* Operations no longer time out (a file, which waits on no peer). */
    void disarm();
    /* Whether the operation under way ran out of time. */
    bool expired() const;
    /* The callback and its argument for AVIOInterruptCB. */
    AVIOInterruptCB callback();

private:
    static int interrupt(void *deadline);
    bool armed_ = false;
    std::chrono::steady_clock::time_point limit_;
};

/* Presentation times of a live stream, in milliseconds from its first picture:
 * the time at which each array reached the writer, so that a detector slower
 * than ZELTO_FPS gives a stream that plays in real time. Times only increase. */
class zeltoArrivalClock {
public:
    static AVRational timeBase() { return AVRational{1, 1000}; }
    /* The next picture is the first of a new stream. */
    void restart() { started_ = false; }
    /* The presentation time of the picture arriving now. */
    int64_t next();

private:
    bool started_ = false;
    std::chrono::steady_clock::time_point first_;
    int64_t last_ = 0;
};

/* A destination as messages show it: scheme, host and port. The path and
 * query are left out, as stream keys and passphrases travel there. */
std::string zeltoShownDestination(const char *destination);

/* Why a network operation failed, for WRITE_MESSAGE: "what destination:
 * the library's reason", or the time-out when the deadline ran out. */
std::string zeltoNetworkFailure(const char *what, const char *destination, int error,
                                const zeltoSendDeadline &deadline);

#endif
