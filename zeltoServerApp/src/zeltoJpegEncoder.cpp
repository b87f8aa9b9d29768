/* What both JPEG encoders share: the names of ZELTO_ENCODER's values, the
 * quality mapping of TurboJPEG, and the reuse of an encoder set up for the
 * same fitted size. */
#include "zeltoJpegEncoder.h"

#include "zeltoServer.h"

const char *const zeltoEncoderNames[ZELTO_ENCODERS] = {"libavcodec", "libjpeg-turbo"};

int zeltoTurboJpegQuality(int quality)
{
    if (quality < 1)
        return 1;
    if (quality > 100)
        return 100;
    return quality;
}

zeltoJpegEncoder::zeltoJpegEncoder(asynUser *pasynUser, const char *driverName)
    : pasynUser_(pasynUser),
      driverName_(driverName),
      ready_(false),
      fitWidth_(0),
      fitHeight_(0),
      threads_(0),
      width_(0),
      height_(0)
{
}

zeltoJpegEncoder::~zeltoJpegEncoder() = default;

/* The comparison is on the fitted size before the enlargement to the minimum
 * area, so small images of one size keep their encoder. */
bool zeltoJpegEncoder::prepare(int fitWidth, int fitHeight, int threads)
{
    if (ready_ && fitWidth_ == fitWidth && fitHeight_ == fitHeight && threads_ == threads)
        return true;
    if (ready_)
        close();
    ready_ = false;
    int width = fitWidth, height = fitHeight;
    zeltoEnlargeToMinimumArea(&width, &height);
    if (!open(width, height, threads))
        return false;
    ready_ = true;
    fitWidth_ = fitWidth;
    fitHeight_ = fitHeight;
    threads_ = threads;
    width_ = width;
    height_ = height;
    return true;
}

std::unique_ptr<zeltoJpegEncoder> zeltoMakeJpegEncoder(int kind, const AVCodec *mjpeg,
                                                       asynUser *pasynUser, const char *driverName)
{
    if (kind == zeltoEncoderTurboJpeg)
        return zeltoMakeTurboJpeg(pasynUser, driverName);
    return zeltoMakeAvcodecJpeg(mjpeg, pasynUser, driverName);
}

std::unique_ptr<zeltoJpegEncoder> (*zeltoJpegEncoderMaker)(int, const AVCodec *, asynUser *,
                                                           const char *) = zeltoMakeJpegEncoder;
