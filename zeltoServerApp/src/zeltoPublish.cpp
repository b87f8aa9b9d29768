/* Network destinations of the file plugin: the container by scheme, the live
 * encoder settings, the time limit on network operations, presentation times
 * from arrival, and the reasons given when a publication fails. */
#include "zeltoPublish.h"

#include <string.h>

extern "C" {
#include <libavutil/opt.h>
}

struct NetworkScheme {
    const char *prefix;
    const char *container;
};
static const NetworkScheme networkSchemes[] = {
    {"rtmp://", "flv"},
    {"srt://", "mpegts"},
    {"udp://", "mpegts"},
    {"rtsp://", "rtsp"},
};

const char *zeltoNetworkContainer(const char *fileName)
{
    if (!fileName)
        return nullptr;
    for (const NetworkScheme &scheme : networkSchemes)
        if (strncmp(fileName, scheme.prefix, strlen(scheme.prefix)) == 0)
            return scheme.container;
    return nullptr;
}

void zeltoSetEncoderOption(AVCodecContext *c, const char *name, const char *value)
{
    if (c->priv_data && av_opt_find(c->priv_data, name, nullptr, 0, 0))
        av_opt_set(c->priv_data, name, value, 0);
}

void zeltoTuneForLive(AVCodecContext *c, int keyFrameInterval)
{
    /* B-frames hold pictures back until a later one is encoded. */
    c->max_b_frames = 0;
    c->gop_size = keyFrameInterval;
    c->keyint_min = keyFrameInterval;
    /* A streaming server cuts its fragments at key frames: only the regular
     * ones, none at scene changes, keep the fragments of equal length. */
    zeltoSetEncoderOption(c, "sc_threshold", "0");
    zeltoSetEncoderOption(c, "tune", "zerolatency");
}

void zeltoSendDeadline::arm()
{
    armed_ = true;
    limit_ = std::chrono::steady_clock::now() + std::chrono::seconds(zeltoSendTimeoutSeconds);
}

void zeltoSendDeadline::disarm()
{
    armed_ = false;
}

bool zeltoSendDeadline::expired() const
{
    return armed_ && std::chrono::steady_clock::now() > limit_;
}

int zeltoSendDeadline::interrupt(void *deadline)
{
    return static_cast<const zeltoSendDeadline *>(deadline)->expired() ? 1 : 0;
}

AVIOInterruptCB zeltoSendDeadline::callback()
{
    return AVIOInterruptCB{interrupt, this};
}

int64_t zeltoArrivalClock::next()
{
    auto now = std::chrono::steady_clock::now();
    if (!started_) {
        started_ = true;
        first_ = now;
        last_ = 0;
        return 0;
    }
    int64_t t = std::chrono::duration_cast<std::chrono::milliseconds>(now - first_).count();
    /* Two arrays within one millisecond still get times of their own. */
    if (t <= last_)
        t = last_ + 1;
    last_ = t;
    return t;
}

std::string zeltoShownDestination(const char *destination)
{
    char proto[16], auth[8], host[256], path[8];
    int port = -1;
    av_url_split(proto, sizeof proto, auth, sizeof auth, host, sizeof host, &port, path,
                 sizeof path, destination);
    std::string shown = std::string(proto) + "://" + host;
    if (port >= 0)
        shown += ":" + std::to_string(port);
    return shown;
}

std::string zeltoNetworkFailure(const char *what, const char *destination, int error,
                                const zeltoSendDeadline &deadline)
{
    std::string message = std::string(what) + " " + zeltoShownDestination(destination);
    if (deadline.expired() || error == AVERROR(ETIMEDOUT))
        return message + " failed: no progress for " + std::to_string(zeltoSendTimeoutSeconds) +
               " s";
    char reason[AV_ERROR_MAX_STRING_SIZE] = "";
    av_strerror(error, reason, sizeof reason);
    return message + " failed: " + reason;
}
