/* The stream's JPEG encoders, one chosen per stream by ZELTO_ENCODER:
 * libavcodec's MJPEG encoder (the default) and libjpeg-turbo through its
 * TurboJPEG API. Both make a JPEG of the same size from a picture fitted to
 * the bounding box and take the same ZELTO_QUALITY; they differ in the picture
 * formats they take, and so in what the stream has to convert first. */
#ifndef ZELTO_JPEG_ENCODER_H
#define ZELTO_JPEG_ENCODER_H

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include <asynDriver.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

/* ZELTO_ENCODER values; the names are the template's states. */
enum zeltoEncoderKind {
    zeltoEncoderLibavcodec = 0, /* libavcodec MJPEG, 4:2:0 also for mono pictures */
    zeltoEncoderTurboJpeg = 1   /* libjpeg-turbo: grey JPEGs for mono, 4:2:0 for colour */
};
#define ZELTO_ENCODERS 2
extern const char *const zeltoEncoderNames[ZELTO_ENCODERS];

/* TurboJPEG's quality (1-100) for a ZELTO_QUALITY value: the value itself,
 * 0 and below giving 1, above 100 giving 100. */
int zeltoTurboJpegQuality(int quality);

/* One stream's encoder; used by the array thread only. */
class zeltoJpegEncoder {
public:
    /* pasynUser and driverName: where and under which name errors are traced. */
    zeltoJpegEncoder(asynUser *pasynUser, const char *driverName);
    virtual ~zeltoJpegEncoder();
    zeltoJpegEncoder(const zeltoJpegEncoder &) = delete;
    zeltoJpegEncoder &operator=(const zeltoJpegEncoder &) = delete;

    /* Ready for an image fitted to fitWidth x fitHeight, encoded at that size
     * enlarged to the minimum area, with `threads` encoder threads; reuses
     * what was made for the same fit and threads. False after a trace message. */
    bool prepare(int fitWidth, int fitHeight, int threads);
    /* The size of the pictures the encoder takes, after prepare. */
    int width() const { return width_; }
    int height() const { return height_; }

    /* The pixel format the encoder takes a picture in, when the picture it is
     * made from has the format source; atSize: that picture already has the
     * encoder's size. A picture whose format and size are those is handed
     * over as it is. */
    virtual AVPixelFormat pictureFormat(AVPixelFormat source, bool atSize) const = 0;

    /* Compresses picture (planes, line sizes and format set, the encoder's
     * size) at ZELTO_QUALITY quality. On success *jpeg and *bytes describe the
     * JPEG in the encoder's own memory, valid until the next call, and the
     * result is 0; otherwise a negative code after a trace message. */
    virtual int encode(AVFrame *picture, int quality, const uint8_t **jpeg, size_t *bytes) = 0;

protected:
    /* Sets up for pictures of width x height (the fitted size enlarged). */
    virtual bool open(int width, int height, int threads) = 0;
    /* Gives up what open made. */
    virtual void close() = 0;

    asynUser *pasynUser_;
    const char *driverName_;

private:
    bool ready_;
    int fitWidth_, fitHeight_, threads_;
    int width_, height_;
};

/* The encoder of a ZELTO_ENCODER value (an unknown value gives libavcodec's);
 * mjpeg: libavcodec's MJPEG encoder, looked up by the stream. */
std::unique_ptr<zeltoJpegEncoder> zeltoMakeJpegEncoder(int kind, const AVCodec *mjpeg,
                                                       asynUser *pasynUser, const char *driverName);
/* What a stream calls for its encoder: zeltoMakeJpegEncoder, unless a test
 * puts another maker in its place (one that wraps the real encoder to hold an
 * encode up, for example). Set before the stream's first array. */
extern std::unique_ptr<zeltoJpegEncoder> (*zeltoJpegEncoderMaker)(int kind, const AVCodec *mjpeg,
                                                                  asynUser *pasynUser,
                                                                  const char *driverName);
/* Each encoder, made by its own source file. */
std::unique_ptr<zeltoJpegEncoder> zeltoMakeAvcodecJpeg(const AVCodec *mjpeg, asynUser *pasynUser,
                                                       const char *driverName);
std::unique_ptr<zeltoJpegEncoder> zeltoMakeTurboJpeg(asynUser *pasynUser, const char *driverName);

#endif
