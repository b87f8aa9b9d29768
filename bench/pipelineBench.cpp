/* Pipeline benchmark: arrays from a producer through the real zeltoStream
 * (blocking callbacks, so the producer's call returns once the JPEG is
 * published), against a bare libswscale + libavcodec loop with the same
 * settings (bicubic scaling to YUVJ420P at the same size, MJPEG with a fixed
 * quantiser from quality 85, zero-copy wrapping where the plugin does it, with
 * chroma planes laid as the plugin lays them: one shared neutral buffer of the
 * plugin's size, rows as far apart), measured array by array in turn in the
 * same run. Both sides encode the same picture, so their JPEGs must be equal
 * byte for byte; the benchmark says whether they are.
 *
 * Then the two JPEG encoders (ZELTO_ENCODER): their times, libjpeg-turbo's
 * against the bare TurboJPEG call on the same frame, and the size and PSNR of
 * their JPEGs at the same quality settings.
 *
 * Then how long an .index request takes while the stream encodes large frames
 * back to back (the encode runs outside the lock that .index takes).
 *
 * A last table times levels and false colour against full range.
 *
 *   pipelineBench [seconds per side and round, default 0.25] [rounds, default 3]
 *                 [levels | encoders | index: that table only] */
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <turbojpeg.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "benchSupport.h"
#include "zeltoCommon.h"
#include "zeltoServer.h"

using namespace zeltobench;

namespace {

/* threadGoal: the frame is one of the large ones for which four threads are to
 * take at most threadGoalRatio of the one-thread time. */
struct Frame {
    const char *name;
    NDDataType_t dataType;
    NDColorMode_t colorMode;
    int width, height, bound;
    bool threadGoal;
};

const Frame frames[] = {
    {"8-bit mono 640x480 -> same (zero-copy)", NDUInt8, NDColorModeMono, 640, 480, 1024, false},
    {"8-bit mono 2048^2 -> 640^2", NDUInt8, NDColorModeMono, 2048, 2048, 640, false},
    {"16-bit mono 2048^2 -> 1024^2", NDUInt16, NDColorModeMono, 2048, 2048, 1024, false},
    {"RGB 1920x1080 -> same", NDUInt8, NDColorModeRGB1, 1920, 1080, 1920, false},
    {"RGB 1920x1080 -> 640x360", NDUInt8, NDColorModeRGB1, 1920, 1080, 640, true},
    {"8-bit mono 4096^2 -> same (zero-copy)", NDUInt8, NDColorModeMono, 4096, 4096, 4096, true},
};

/* Goals: the plugin adds at most a tenth to the libraries' time; four threads
 * bring a large frame to at most 0.4 of its one-thread time. */
const double overheadGoal = 1.10;
const double threadGoalRatio = 0.4;

static void keepData(void *, uint8_t *)
{
}

/* The bare loop's neutral chroma: one buffer of the plugin's size, made once. */
static const uint8_t *neutralChroma()
{
    static const std::vector<uint8_t> buffer(ZELTO_NEUTRAL_SIZE, 128);
    return buffer.data();
}

/* The same conversion and encoding, written straight against the libraries. */
class BareLoop {
public:
    BareLoop(NDArray *pArray, const Frame &f, zeltoThreadCounts threads) : threads_(threads.scale)
    {
        int w = f.width, h = f.height;
        zeltoFitSize(&w, &h, f.bound, f.bound);
        zeltoEnlargeToMinimumArea(&w, &h);
        const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
        c_ = avcodec_alloc_context3(codec);
        c_->width = w;
        c_->height = h;
        c_->flags = AV_CODEC_FLAG_QSCALE;
        c_->time_base = AVRational{1, 25};
        c_->pix_fmt = AV_PIX_FMT_YUVJ420P;
        c_->thread_count = threads.encode;
        c_->thread_type = FF_THREAD_SLICE;
        if (avcodec_open2(c_, codec, nullptr) < 0) {
            fprintf(stderr, "bare loop: cannot open the encoder\n");
            exit(1);
        }
        packet_ = av_packet_alloc();
        dst_ = av_frame_alloc();
        dst_->width = w;
        dst_->height = h;
        dst_->format = AV_PIX_FMT_YUVJ420P;
        bool mono8 = f.dataType == NDUInt8 && f.colorMode == NDColorModeMono;
        zeroCopy_ = mono8 && w == f.width && h == f.height;
        if (zeroCopy_) {
            /* The luma plane is the array, the chroma planes a constant grey,
             * their rows a quarter of the width apart but no less than a
             * chroma row, as the plugin lays them. */
            dst_->data[0] = static_cast<uint8_t *>(pArray->pData);
            dst_->linesize[0] = w;
            dst_->data[1] = dst_->data[2] = const_cast<uint8_t *>(neutralChroma());
            dst_->linesize[1] = dst_->linesize[2] = FFMAX(
                w / 4, av_image_get_linesize(AV_PIX_FMT_YUVJ420P, w, 1));
            dst_->buf[0] = av_buffer_create(dst_->data[0], 1, keepData, nullptr, 0);
        } else {
            av_frame_get_buffer(dst_, 0);
            bool rgb = f.colorMode == NDColorModeRGB1;
            bool wide = f.dataType == NDUInt16;
            AVPixelFormat format = rgb ? (wide ? AV_PIX_FMT_RGB48LE : AV_PIX_FMT_RGB24)
                                       : (wide ? AV_PIX_FMT_GRAY16LE : AV_PIX_FMT_GRAY8);
            src_ = av_frame_alloc();
            src_->width = f.width;
            src_->height = f.height;
            src_->format = format;
            src_->data[0] = static_cast<uint8_t *>(pArray->pData);
            src_->linesize[0] = f.width * (rgb ? 3 : 1) * (wide ? 2 : 1);
            src_->buf[0] = av_buffer_create(src_->data[0], 1, keepData, nullptr, 0);
            if (threads.scale > 1) {
                sws_ = sws_alloc_context();
                av_opt_set_int(sws_, "srcw", f.width, 0);
                av_opt_set_int(sws_, "srch", f.height, 0);
                av_opt_set_int(sws_, "src_format", format, 0);
                av_opt_set_int(sws_, "dstw", w, 0);
                av_opt_set_int(sws_, "dsth", h, 0);
                av_opt_set_int(sws_, "dst_format", AV_PIX_FMT_YUVJ420P, 0);
                av_opt_set_int(sws_, "sws_flags", SWS_BICUBIC, 0);
                av_opt_set_int(sws_, "threads", threads.scale, 0);
                if (sws_init_context(sws_, nullptr, nullptr) < 0) {
                    fprintf(stderr, "bare loop: cannot set up the scaler\n");
                    exit(1);
                }
            } else {
                sws_ = sws_getContext(f.width, f.height, format, w, h, AV_PIX_FMT_YUVJ420P,
                                      SWS_BICUBIC, nullptr, nullptr, nullptr);
            }
        }
        dst_->quality = zeltoPictureQuality(85);
    }
    ~BareLoop()
    {
        sws_freeContext(sws_);
        av_frame_free(&src_);
        av_frame_free(&dst_);
        av_packet_free(&packet_);
        avcodec_free_context(&c_);
    }
    /* One array: convert (unless zero-copy), encode; the JPEG's size. The
     * last JPEG is kept in jpeg. */
    int run()
    {
        if (!zeroCopy_) {
            if (threads_ > 1)
                sws_scale_frame(sws_, dst_, src_);
            else
                sws_scale(sws_, src_->data, src_->linesize, 0, src_->height, dst_->data,
                          dst_->linesize);
        }
        int size = -1;
        if (avcodec_send_frame(c_, dst_) >= 0 && avcodec_receive_packet(c_, packet_) >= 0) {
            size = packet_->size;
            jpeg.assign(reinterpret_cast<const char *>(packet_->data), (size_t)packet_->size);
            av_packet_unref(packet_);
        }
        return size;
    }

    std::string jpeg;

private:
    int threads_;
    bool zeroCopy_ = false;
    AVCodecContext *c_ = nullptr;
    SwsContext *sws_ = nullptr;
    AVFrame *src_ = nullptr;
    AVFrame *dst_ = nullptr;
    AVPacket *packet_ = nullptr;
};

/* The stream's current JPEG, fetched as a snapshot over loopback. */
std::string currentJpeg(int port, const std::string &stream)
{
    int fd = connectLoopback(port);
    if (fd < 0)
        return "";
    std::string request = "GET /" + stream + ".index HTTP/1.0\r\n\r\n";
    ssize_t ignored = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    (void)ignored;
    std::string reply;
    char chunk[65536];
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof(chunk), 0)) > 0)
        reply.append(chunk, (size_t)n);
    close(fd);
    size_t body = reply.find("\r\n\r\n");
    size_t length = reply.find("Content-Length: ");
    if (body == std::string::npos || length == std::string::npos)
        return "";
    return reply.substr(body + 4, strtoul(reply.c_str() + length + 16, nullptr, 10));
}

/* Seconds that work() takes. */
template <typename Work>
double timed(Work work)
{
    double t0 = monotonicSeconds();
    work();
    return monotonicSeconds() - t0;
}

/* Per-array times (seconds) of a batch of work() that lasts about seconds. */
template <typename Work>
void batch(double seconds, std::vector<double> *times, Work work)
{
    double end = monotonicSeconds() + seconds;
    for (int n = 0; n < 3 || monotonicSeconds() < end; n++)
        times->push_back(timed(work));
}

/* Per-array times (seconds) of first() and second(), called in turn for about
 * seconds, so that load from other jobs on the machine falls on both alike. */
template <typename First, typename Second>
void interleaved(double seconds, std::vector<double> *firstTimes, First first,
                 std::vector<double> *secondTimes, Second second)
{
    double end = monotonicSeconds() + seconds;
    for (int n = 0; n < 3 || monotonicSeconds() < end; n++) {
        firstTimes->push_back(timed(first));
        secondTimes->push_back(timed(second));
    }
}

struct Result {
    double pluginMs, bareMs;
    size_t pluginBytes;
    int bareBytes;
    bool sameJpeg;
};

Result measure(BenchSource *source, zeltoStream *stream, const std::string &name, int port,
               NDArray *pArray, const Frame &f, int setting, double seconds, int rounds)
{
    writeIntParam(stream, "ZELTO_MAXW", f.bound);
    writeIntParam(stream, "ZELTO_MAXH", f.bound);
    writeIntParam(stream, "ZELTO_THREADS", setting);
    int w = f.width, h = f.height;
    zeltoFitSize(&w, &h, f.bound, f.bound);
    zeltoEnlargeToMinimumArea(&w, &h);
    BareLoop bare(pArray, f, zeltoChooseThreads(setting, (long)f.width * f.height, (long)w * h));
    for (int i = 0; i < 2; i++) {
        source->deliver(pArray);
        bare.run();
    }
    std::vector<double> plugin, direct;
    int bareBytes = 0;
    for (int r = 0; r < rounds; r++)
        interleaved(
            2 * seconds, &plugin, [&] { source->deliver(pArray); }, &direct,
            [&] { bareBytes = bare.run(); });
    std::string published = currentJpeg(port, name);
    return Result{median(plugin) * 1e3, median(direct) * 1e3, published.size(), bareBytes,
                  published == bare.jpeg};
}

/* The bare TurboJPEG call on an 8-bit mono or RGB frame at its own size, as
 * the second encoder makes it: grey or 4:2:0, the same quality, into a buffer
 * of the largest JPEG made once. */
class BareTurboJpeg {
public:
    BareTurboJpeg(NDArray *pArray, const Frame &f, int quality)
        : handle_(tjInitCompress()),
          data_(static_cast<unsigned char *>(pArray->pData)),
          width_(f.width),
          height_(f.height),
          rgb_(f.colorMode == NDColorModeRGB1),
          quality_(zeltoTurboJpegQuality(quality))
    {
        capacity_ = tjBufSize(width_, height_, rgb_ ? TJSAMP_420 : TJSAMP_GRAY);
        buffer_ = tjAlloc((int)capacity_);
        if (!handle_ || !buffer_) {
            fprintf(stderr, "bare TurboJPEG: cannot start\n");
            exit(1);
        }
    }
    ~BareTurboJpeg()
    {
        tjFree(buffer_);
        tjDestroy(handle_);
    }
    /* One array: compress; the JPEG's size. */
    long run()
    {
        unsigned long size = capacity_;
        if (tjCompress2(handle_, data_, width_, 0, height_, rgb_ ? TJPF_RGB : TJPF_GRAY, &buffer_,
                        &size, rgb_ ? TJSAMP_420 : TJSAMP_GRAY, quality_, TJFLAG_NOREALLOC) != 0)
            return -1;
        return (long)size;
    }

private:
    tjhandle handle_;
    unsigned char *data_;
    int width_, height_;
    bool rgb_;
    int quality_;
    unsigned char *buffer_;
    unsigned long capacity_;
};

/* PSNR in dB of a decoded JPEG against the 8-bit frame it was made from (mono:
 * luma; RGB: the three channels), both at the frame's size; 0 when it does not
 * decode to that size. */
double psnr(const std::string &jpeg, NDArray *pArray, const Frame &f)
{
    bool rgb = f.colorMode == NDColorModeRGB1;
    int w = 0, h = 0;
    std::vector<unsigned char> pixels;
    bool ok = rgb ? decodeJpegRgb(jpeg, &w, &h, &pixels) : decodeJpegLuma(jpeg, &w, &h, &pixels);
    if (!ok || w != f.width || h != f.height)
        return 0;
    const unsigned char *source = static_cast<const unsigned char *>(pArray->pData);
    double squares = 0;
    for (size_t i = 0; i < pixels.size(); i++) {
        double d = (double)pixels[i] - source[i];
        squares += d * d;
    }
    double mse = squares / pixels.size();
    return mse > 0 ? 10 * log10(255.0 * 255.0 / mse) : 99;
}

/* Goal: the second encoder adds at most a fifth to the bare TurboJPEG call. */
const double turboOverheadGoal = 1.2;

/* The two encoders: per-array times through the plugin with each, the
 * second's against the bare TurboJPEG call where it takes the frame as it is,
 * then size and PSNR of each encoder's JPEG at the same quality settings. */
void measureEncoders(BenchSource *source, zeltoStream *stream, int port, double seconds, int rounds)
{
    /* The frames of the speed goal take the bare call: 8-bit, at their size. */
    const Frame speedFrames[] = {
        {"8-bit mono 4096^2 -> same", NDUInt8, NDColorModeMono, 4096, 4096, 4096, false},
        {"RGB 1920x1080 -> same", NDUInt8, NDColorModeRGB1, 1920, 1080, 1920, false},
        {"8-bit mono 1024^2 -> same", NDUInt8, NDColorModeMono, 1024, 1024, 1024, false},
        {"8-bit mono 2048^2 -> 640^2", NDUInt8, NDColorModeMono, 2048, 2048, 640, false},
        {"16-bit mono 2048^2 -> 1024^2", NDUInt16, NDColorModeMono, 2048, 2048, 1024, false},
        {"RGB 1920x1080 -> 640x360", NDUInt8, NDColorModeRGB1, 1920, 1080, 640, false},
    };
    writeIntParam(stream, "ZELTO_QUALITY", 85);
    printf("\nEncoders: plugin per-array time with ZELTO_ENCODER 0 (libavcodec) and 1 "
           "(libjpeg-turbo),\n"
           "quality 85, ZELTO_THREADS 1 and 0 (automatic); speed-up = libavcodec / libjpeg-turbo;\n"
           "bare = tjCompress2 on the same frame (8-bit frames at their size only), ratio = plugin "
           "/ bare.\n");
    printf("%-40s %7s %10s %10s %8s %9s %7s %10s %10s\n", "frame", "threads", "avcodec ms",
           "turbo ms", "speed-up", "bare ms", "ratio", "av bytes", "tj bytes");
    for (int noisy = 0; noisy < 2; noisy++) {
        for (const Frame &f : speedFrames) {
            std::string label = std::string(f.name) + (noisy ? " noisy" : "");
            NDArray *pArray = source->pattern(f.dataType, f.colorMode, f.width, f.height,
                                              noisy ? 20 : 0);
            bool direct = f.dataType == NDUInt8 && f.bound >= f.width && f.bound >= f.height;
            writeIntParam(stream, "ZELTO_MAXW", f.bound);
            writeIntParam(stream, "ZELTO_MAXH", f.bound);
            for (int setting : {1, 0}) {
                writeIntParam(stream, "ZELTO_THREADS", setting);
                std::vector<double> times[2], bareTimes;
                size_t bytes[2] = {0, 0};
                BareTurboJpeg bare(pArray, f, 85);
                for (int r = 0; r < rounds; r++) {
                    for (int encoder : {zeltoEncoderLibavcodec, zeltoEncoderTurboJpeg}) {
                        writeIntParam(stream, "ZELTO_ENCODER", encoder);
                        source->deliver(pArray);
                        if (encoder == zeltoEncoderTurboJpeg && direct)
                            interleaved(
                                2 * seconds, &times[encoder], [&] { source->deliver(pArray); },
                                &bareTimes, [&] { bare.run(); });
                        else
                            batch(seconds, &times[encoder], [&] { source->deliver(pArray); });
                        bytes[encoder] = currentJpeg(port, "BENCH").size();
                    }
                }
                double av = median(times[0]) * 1e3, tj = median(times[1]) * 1e3;
                char bareText[16] = "-", ratioText[16] = "-";
                std::string figure = label + ", threads " + (setting ? "1" : "auto");
                if (direct) {
                    double bareMs = median(bareTimes) * 1e3;
                    snprintf(bareText, sizeof(bareText), "%.2f", bareMs);
                    snprintf(ratioText, sizeof(ratioText), "%.2f", tj / bareMs);
                    reportGoal("pipeline", "libjpeg-turbo / bare TurboJPEG, " + figure, tj / bareMs,
                               "<=", turboOverheadGoal);
                }
                reportGoal("pipeline", "libavcodec / libjpeg-turbo time, " + figure, av / tj,
                           nullptr, 0);
                printf("%-40s %7s %10.2f %10.2f %8.2f %9s %7s %10zu %10zu\n", label.c_str(),
                       setting ? "1" : "auto", av, tj, av / tj, bareText, ratioText, bytes[0],
                       bytes[1]);
                fflush(stdout);
            }
            pArray->release();
        }
    }

    const Frame qualityFrames[] = {
        {"8-bit mono 1024^2", NDUInt8, NDColorModeMono, 1024, 1024, 1024, false},
        {"8-bit mono 4096^2", NDUInt8, NDColorModeMono, 4096, 4096, 4096, false},
        {"RGB 1920x1080", NDUInt8, NDColorModeRGB1, 1920, 1080, 1920, false},
    };
    printf(
        "\nEncoders: JPEG bytes and PSNR (dB, against the frame: luma for mono, RGB for colour)\n"
        "at the same ZELTO_QUALITY; size = libjpeg-turbo / libavcodec bytes, dB = libjpeg-turbo - "
        "libavcodec.\n");
    printf("%-28s %7s %10s %8s %10s %8s %7s %7s\n", "frame", "quality", "av bytes", "av dB",
           "tj bytes", "tj dB", "size", "dB");
    writeIntParam(stream, "ZELTO_THREADS", 1);
    for (int noisy = 0; noisy < 2; noisy++) {
        for (const Frame &f : qualityFrames) {
            std::string label = std::string(f.name) + (noisy ? " noisy" : "");
            NDArray *pArray = source->pattern(f.dataType, f.colorMode, f.width, f.height,
                                              noisy ? 20 : 0);
            writeIntParam(stream, "ZELTO_MAXW", f.bound);
            writeIntParam(stream, "ZELTO_MAXH", f.bound);
            for (int quality : {50, 75, 85, 95}) {
                writeIntParam(stream, "ZELTO_QUALITY", quality);
                std::string jpeg[2];
                for (int encoder : {zeltoEncoderLibavcodec, zeltoEncoderTurboJpeg}) {
                    writeIntParam(stream, "ZELTO_ENCODER", encoder);
                    source->deliver(pArray);
                    jpeg[encoder] = currentJpeg(port, "BENCH");
                }
                double av = psnr(jpeg[0], pArray, f), tj = psnr(jpeg[1], pArray, f);
                printf("%-28s %7d %10zu %8.2f %10zu %8.2f %7.2f %+7.2f\n", label.c_str(), quality,
                       jpeg[0].size(), av, jpeg[1].size(), tj,
                       (double)jpeg[1].size() / jpeg[0].size(), tj - av);
                fflush(stdout);
                /* The goal: libjpeg-turbo no larger and no worse; checked at
                 * the default quality, the others are shown above. */
                if (quality == 85) {
                    reportGoal("pipeline", "libjpeg-turbo / libavcodec bytes, " + label + ", q85",
                               (double)jpeg[1].size() / jpeg[0].size(), "<=", 1.0);
                    reportGoal("pipeline", "libjpeg-turbo - libavcodec PSNR dB, " + label + ", q85",
                               tj - av, ">=", 0.0);
                }
            }
            pArray->release();
        }
    }
    writeIntParam(stream, "ZELTO_QUALITY", 85);
    writeIntParam(stream, "ZELTO_THREADS", 0);
    writeIntParam(stream, "ZELTO_ENCODER", zeltoEncoderLibavcodec);
}

/* .index round trips over loopback while the array thread encodes noisy
 * 4096^2 frames back to back on one thread (libavcodec: the slowest encode),
 * against the time of an encode: before the encode left the lock, a request
 * waited for the encode in progress. */
void measureIndexDuringEncodes(BenchSource *source, zeltoStream *stream, int port, double seconds)
{
    const Frame f = {"8-bit mono 4096^2 noisy", NDUInt8, NDColorModeMono, 4096, 4096, 4096, false};
    NDArray *pArray = source->pattern(f.dataType, f.colorMode, f.width, f.height, 20);
    writeIntParam(stream, "ZELTO_MAXW", f.bound);
    writeIntParam(stream, "ZELTO_MAXH", f.bound);
    writeIntParam(stream, "ZELTO_THREADS", 1);
    writeIntParam(stream, "ZELTO_ENCODER", zeltoEncoderLibavcodec);
    source->deliver(pArray);
    std::atomic<bool> done{false};
    std::vector<double> encodes, requests;
    std::thread arrivals([&] {
        while (!done) {
            double t0 = monotonicSeconds();
            source->deliver(pArray);
            encodes.push_back(monotonicSeconds() - t0);
        }
    });
    double end = monotonicSeconds() + 4 * seconds;
    while (monotonicSeconds() < end || requests.size() < 20) {
        double t0 = monotonicSeconds();
        if (currentJpeg(port, "BENCH").empty())
            break;
        requests.push_back(monotonicSeconds() - t0);
        usleep(5000);
    }
    done = true;
    arrivals.join();
    pArray->release();
    writeIntParam(stream, "ZELTO_THREADS", 0);
    printf("\n.index during encodes of %s (%zu encodes, %zu requests, 4.5 MB replies):\n"
           "encode median %.1f ms; .index median %.2f ms, p99 %.2f ms, max %.2f ms\n",
           f.name, encodes.size(), requests.size(), median(encodes) * 1e3, median(requests) * 1e3,
           quantile(requests, 0.99) * 1e3, quantile(requests, 1.0) * 1e3);
    reportGoal("pipeline", ".index median ms while encoding " + std::string(f.name),
               median(requests) * 1e3, nullptr, 0);
    reportGoal("pipeline", "encode median ms, " + std::string(f.name), median(encodes) * 1e3,
               nullptr, 0);
}

/* Levels and false colour: the plugin's per-array time with each look against
 * full range (ZELTO_LEVEL_MODE 0, grey) in alternating batches of one run. */
struct Look {
    const char *name;
    int mode, map;
};
const Look looks[] = {
    {"full range", 0, 0}, {"manual", 1, 0}, {"automatic", 2, 0}, {"automatic + Viridis", 2, 3}};

void setLook(zeltoStream *stream, const Look &look)
{
    writeIntParam(stream, "ZELTO_LEVEL_MODE", look.mode);
    writeIntParam(stream, "ZELTO_FALSE_COL", look.map);
}

void measureLevels(BenchSource *source, zeltoStream *stream, int port, double seconds, int rounds)
{
    const Frame levelFrames[] = {
        {"8-bit mono 1024^2 -> same", NDUInt8, NDColorModeMono, 1024, 1024, 1024, false},
        {"16-bit mono 1024^2 -> same", NDUInt16, NDColorModeMono, 1024, 1024, 1024, false},
        {"16-bit mono 4096^2 -> 1024^2", NDUInt16, NDColorModeMono, 4096, 4096, 1024, false},
        {"RGB 1920x1080 -> 1024x576", NDUInt8, NDColorModeRGB1, 1920, 1080, 1024, false},
    };
    printf(
        "\nLevels: per-array time of each look, automatic threads; added = look / full range - 1.\n"
        "Manual window: the data type's range, so that the picture is that of full range.\n");
    printf("%-44s %-20s %10s %8s %10s\n", "frame", "look", "plugin ms", "added", "JPEG bytes");
    writeIntParam(stream, "ZELTO_THREADS", 0);
    for (int noisy = 0; noisy < 2; noisy++) {
        for (const Frame &f : levelFrames) {
            std::string label = std::string(f.name) + (noisy ? " noisy" : "");
            NDArray *pArray = source->pattern(f.dataType, f.colorMode, f.width, f.height,
                                              noisy ? 20 : 0);
            double top = f.dataType == NDUInt16 ? 65535 : 255;
            writeIntParam(stream, "ZELTO_MAXW", f.bound);
            writeIntParam(stream, "ZELTO_MAXH", f.bound);
            /* The same window as full range: the same picture, so the time
             * added is the levels pass's own. */
            writeDoubleParam(stream, "ZELTO_LEVEL_MIN", -1);
            writeDoubleParam(stream, "ZELTO_LEVEL_MAX", top);
            writeDoubleParam(stream, "ZELTO_LEVEL_MIN", 0);
            const size_t n = sizeof(looks) / sizeof(looks[0]);
            std::vector<double> times[n];
            for (const Look &look : looks) {
                setLook(stream, look);
                source->deliver(pArray);
            }
            for (int r = 0; r < rounds; r++) {
                for (size_t i = 0; i < n; i++) {
                    setLook(stream, looks[i]);
                    batch(seconds, &times[i], [&] { source->deliver(pArray); });
                }
            }
            double reference = median(times[0]);
            for (size_t i = 0; i < n; i++) {
                setLook(stream, looks[i]);
                source->deliver(pArray);
                double ms = median(times[i]) * 1e3;
                printf("%-44s %-20s %10.2f %7.1f%% %10zu\n", label.c_str(), looks[i].name, ms,
                       (median(times[i]) / reference - 1) * 100, currentJpeg(port, "BENCH").size());
                fflush(stdout);
            }
            pArray->release();
        }
    }
    setLook(stream, looks[0]);
}

}  // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 0.25;
    int rounds = argc > 2 ? atoi(argv[2]) : 3;
    if (seconds <= 0)
        seconds = 0.25;
    if (rounds < 1)
        rounds = 3;

    printf(
        "Pipeline: arrival -> published JPEG through zeltoStream (blocking callbacks, quality 85,\n"
        "ZELTO_ALWAYS_ON 1) vs a bare libswscale + libavcodec loop with the same settings.\n"
        "Median per-array time over %d rounds of %.2f s per side, plugin and bare loop taking\n"
        "arrays in turn; ratio = plugin / bare.\n"
        "Threads: ZELTO_THREADS setting (0 = automatic); the bare loop uses the same counts.\n"
        "same: the plugin's JPEG and the bare loop's are equal byte for byte.\n"
        "Machine: %ld online cores.\n\n",
        rounds, seconds, sysconf(_SC_NPROCESSORS_ONLN));

    av_log_set_level(AV_LOG_ERROR);
    int port = 0;
    BenchSource *source = nullptr;
    zeltoStream *stream = startBenchStream("BENCH", &source, &port);
    if (!stream) {
        fprintf(stderr, "pipelineBench: no stream\n");
        return 1;
    }
    writeIntParam(stream, "ZELTO_ALWAYS_ON", 1);
    writeIntParam(stream, "ZELTO_QUALITY", 85);

    if (argc > 3 && strcmp(argv[3], "levels") == 0) {
        measureLevels(source, stream, port, seconds, rounds);
        return 0;
    }
    if (argc > 3 && strcmp(argv[3], "encoders") == 0) {
        measureEncoders(source, stream, port, seconds, rounds);
        return 0;
    }
    if (argc > 3 && strcmp(argv[3], "index") == 0) {
        measureIndexDuringEncodes(source, stream, port, seconds);
        return 0;
    }
    printf("%-44s %7s %10s %8s %10s %7s %10s %10s %5s\n", "frame", "threads", "plugin ms", "fps",
           "bare ms", "ratio", "JPEG bytes", "bare bytes", "same");
    struct Speedup {
        std::string name;
        double one, four;
        bool goal;
    };
    std::vector<Speedup> speedups;
    for (int noisy = 0; noisy < 2; noisy++) {
        for (const Frame &f : frames) {
            std::string label = std::string(f.name) + (noisy ? " noisy" : "");
            NDArray *pArray = source->pattern(f.dataType, f.colorMode, f.width, f.height,
                                              noisy ? 20 : 0);
            if (!pArray) {
                fprintf(stderr, "pipelineBench: no array for %s\n", label.c_str());
                return 1;
            }
            double one = 0, four = 0;
            struct Config {
                int setting;
                const char *text;
            } configs[] = {{1, "1"}, {4, "4"}, {0, "auto"}};
            for (const Config &cfg : configs) {
                Result r = measure(source, stream, "BENCH", port, pArray, f, cfg.setting, seconds,
                                   rounds);
                printf("%-44s %7s %10.2f %8.1f %10.2f %7.2f %10zu %10d %5s\n", label.c_str(),
                       cfg.text, r.pluginMs, 1e3 / r.pluginMs, r.bareMs, r.pluginMs / r.bareMs,
                       r.pluginBytes, r.bareBytes, r.sameJpeg ? "yes" : "NO");
                reportGoal("pipeline", "plugin / bare, " + label + ", threads " + cfg.text,
                           r.pluginMs / r.bareMs, "<=", overheadGoal);
                fflush(stdout);
                if (cfg.setting == 1)
                    one = r.pluginMs;
                if (cfg.setting == 4)
                    four = r.pluginMs;
            }
            speedups.push_back(Speedup{label, one, four, f.threadGoal});
            pArray->release();
        }
    }
    printf("\nThreads: plugin time with 4 threads / with 1 thread\n");
    for (const Speedup &s : speedups) {
        printf("%-44s %5.2f\n", s.name.c_str(), s.four / s.one);
        reportGoal("pipeline", "4 threads / 1 thread, " + s.name, s.four / s.one,
                   s.goal ? "<=" : nullptr, threadGoalRatio);
    }
    measureEncoders(source, stream, port, seconds, rounds);
    measureIndexDuringEncodes(source, stream, port, seconds);
    measureLevels(source, stream, port, seconds, rounds);
    return 0;
}
