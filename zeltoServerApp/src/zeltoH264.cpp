/* The stream's H.264 encoder: the even size, the live settings, opening the
 * encoder with its global header as the initialisation segment, and one
 * fragment per encoded picture. */
#include "zeltoH264.h"

#include <cerrno>
#include <cmath>

#include "zeltoCommon.h"
#include "zeltoPublish.h"
#include "zeltoServer.h"

void zeltoH264Size(int *width, int *height)
{
    zeltoEnlargeToMinimumArea(width, height);
    int w = *width & ~1, h = *height & ~1;
    if (w < 2)
        w = 2;
    if (h < 2)
        h = 2;
    if ((long)w * h < ZELTO_MIN_AREA) {
        w = (*width + 1) & ~1;
        h = (*height + 1) & ~1;
    }
    *width = w;
    *height = h;
}

/* Pictures a second that the encoder's rate control assumes until the times
 * of the pictures tell it otherwise, and the first fragment's duration. */
#define ZELTO_H264_NOMINAL_RATE 25

static const AVCodec *findH264Encoder()
{
    const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
    return codec ? codec : avcodec_find_encoder(AV_CODEC_ID_H264);
}

bool zeltoH264Encoder::available()
{
    return findH264Encoder() != nullptr;
}

zeltoH264Encoder::zeltoH264Encoder(asynUser *pasynUser, const char *driverName)
    : pasynUser_(pasynUser),
      driverName_(driverName),
      codec_h264_(findH264Encoder()),
      c_(nullptr),
      packet_(av_packet_alloc()),
      settings_{0, 0, 0, 0, 0},
      fragments_(0),
      started_(false),
      firstSeconds_(0),
      lastTime_(0),
      lastDuration_(ZELTO_MP4_TIMESCALE / ZELTO_H264_NOMINAL_RATE)
{
}

zeltoH264Encoder::~zeltoH264Encoder()
{
    close();
    av_packet_free(&packet_);
}

void zeltoH264Encoder::close()
{
    avcodec_free_context(&c_);
    init_.reset();
    codec_.clear();
}

bool zeltoH264Encoder::prepare(const zeltoH264Settings &settings)
{
    if (c_ && settings == settings_)
        return true;
    close();
    if (open(settings))
        return true;
    close();
    return false;
}

bool zeltoH264Encoder::open(const zeltoH264Settings &settings)
{
    static const char *functionName = "openH264";
    if (!codec_h264_ || !packet_) {
        asynPrint(pasynUser_, ASYN_TRACE_ERROR, "%s:%s: no H.264 encoder in the codec library\n",
                  driverName_, functionName);
        return false;
    }
    c_ = avcodec_alloc_context3(codec_h264_);
    if (!c_) {
        asynPrint(pasynUser_, ASYN_TRACE_ERROR, "%s:%s: cannot allocate the encoder context\n",
                  driverName_, functionName);
        return false;
    }
    c_->width = settings.width;
    c_->height = settings.height;
    c_->pix_fmt = zeltoChoosePixelFormat(codec_h264_, ZELTO_H264_PIXEL_FORMAT);
    c_->time_base = AVRational{1, ZELTO_MP4_TIMESCALE};
    c_->framerate = AVRational{ZELTO_H264_NOMINAL_RATE, 1};
    c_->bit_rate = settings.bitrate;
    /* A second's worth of buffer: key frames may be larger than the rest,
     * the rate over any second stays at the bit rate. */
    c_->rc_max_rate = settings.bitrate;
    c_->rc_buffer_size = settings.bitrate;
    c_->thread_count = settings.threads;
    c_->thread_type = FF_THREAD_SLICE;
    /* The parameter sets come once, in the initialisation segment. */
    c_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    /* The file plug-in's live settings: no B-frames, key frames every
     * interval and none at scene changes, the zero-latency tune. */
    zeltoTuneForLive(c_, settings.gop);
    zeltoSetEncoderOption(c_, "preset", "veryfast");
    zeltoSetEncoderOption(c_, "profile", "main");
    /* A key frame asked for is one a new viewer can start at. */
    zeltoSetEncoderOption(c_, "forced-idr", "1");

    int status = avcodec_open2(c_, codec_h264_, nullptr);
    if (status < 0) {
        asynPrint(pasynUser_, ASYN_TRACE_ERROR,
                  "%s:%s: could not open the H.264 encoder for %dx%d (%d)\n", driverName_,
                  functionName, settings.width, settings.height, status);
        return false;
    }
    zeltoBytes sps, pps;
    if (!c_->extradata ||
        !zeltoFindParameterSets(c_->extradata, (size_t)c_->extradata_size, &sps, &pps)) {
        asynPrint(pasynUser_, ASYN_TRACE_ERROR, "%s:%s: the H.264 encoder gave no parameter sets\n",
                  driverName_, functionName);
        return false;
    }
    init_ = std::make_shared<const zeltoBytes>(
        zeltoMp4InitSegment(settings.width, settings.height, sps, pps));
    codec_ = zeltoAvcCodecString(sps);
    settings_ = settings;
    return true;
}

/* Times in the track's time scale from the first picture's arrival, each
 * later than the one before. */
uint64_t zeltoH264Encoder::decodeTimeOf(double seconds)
{
    if (!started_) {
        started_ = true;
        firstSeconds_ = seconds;
        lastTime_ = 0;
        return 0;
    }
    double elapsed = (seconds - firstSeconds_) * ZELTO_MP4_TIMESCALE;
    uint64_t t = elapsed > 0 ? (uint64_t)llround(elapsed) : 0;
    if (t <= lastTime_)
        t = lastTime_ + 1;
    /* A picture lasts until the next one; not knowing when that comes, each
     * fragment gets the length of the interval before it. */
    uint64_t interval = t - lastTime_;
    lastDuration_ = interval > UINT32_MAX ? UINT32_MAX : (uint32_t)interval;
    lastTime_ = t;
    return t;
}

zeltoFragmentRef zeltoH264Encoder::encode(AVFrame *picture, double seconds, bool keyFrame)
{
    static const char *functionName = "encodeH264";
    if (!c_)
        return nullptr;
    uint64_t decodeTime = decodeTimeOf(seconds);
    picture->pts = (int64_t)decodeTime;
    picture->pict_type = keyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    av_packet_unref(packet_);
    int status = zeltoSendBorrowedPicture(c_, picture);
    if (status >= 0)
        status = avcodec_receive_packet(c_, packet_);
    picture->pict_type = AV_PICTURE_TYPE_NONE;
    if (status < 0) {
        asynPrint(pasynUser_, ASYN_TRACE_ERROR, "%s:%s: encoding failed (%d)\n", driverName_,
                  functionName, status);
        return nullptr;
    }
    auto fragment = std::make_shared<zeltoFragment>();
    fragment->number = ++fragments_;
    fragment->keyFrame = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
    fragment->init = init_;
    zeltoBytes sample = zeltoLengthPrefixedSample(packet_->data, (size_t)packet_->size);
    fragment->bytes = zeltoMp4Fragment((uint32_t)fragment->number, decodeTime, lastDuration_,
                                       fragment->keyFrame, sample);
    av_packet_unref(packet_);
    return fragment;
}
