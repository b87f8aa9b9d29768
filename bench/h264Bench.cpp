/* H.264 benchmark: the live .mp4 stream against Motion-JPEG on the simulated
 * detector's pattern.
 *
 * 1. Bandwidth at equal quality: 125 frames of the 1024 x 1024 mono pattern
 *    (5 s at 25 frames/s) through the stream's MJPEG encoder at quality 85
 *    and through its H.264 encoder, each decoded again (libavcodec) and
 *    compared with the source: mean luma PSNR. The H.264 bit rate is bisected
 *    for the lowest rate whose PSNR is at most 0.5 dB below MJPEG's; the
 *    figure is H.264 bytes/s over MJPEG bytes/s (goal <= 1/8). The default
 *    bit rate (2 Mbit/s) is shown too.
 * 2. Encode CPU: the stream plugin in-process with one .mp4 viewer over
 *    loopback, fed at 25 arrays/s for `seconds`: the process's CPU seconds
 *    per second (every thread: conversion, x264's slice threads, sending) at
 *    1024 x 1024 mono and at 1920 x 1080 RGB; the same for MJPEG (always on,
 *    no viewer) beside it.
 * 3. Fan-out: 50 .mp4 viewers on one encode (every slot of the server), fed
 *    at 25 arrays/s; each viewer's share of the fragments (goal >= 99 %).
 *
 *   h264Bench [seconds per measurement, default 5] */
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
}

#include <simPattern.h>

#include "benchSupport.h"
#include "mp4Decode.h"
#include "zeltoH264.h"
#include "zeltoJpegEncoder.h"
#include "zeltoServer.h"

using namespace zeltobench;

namespace {

// These also set the length of the quality run: 125 frames of 0.04 s are the 5 s that byte counts
// are divided by. The ratio goal is a fraction, while the share goal is in percent.
const int side = 1024, frames = 125;
const double period = 0.04;
const double ratioGoal = 1.0 / 8, shareGoal = 99;

// Takes the mean squared difference of n samples against the 8-bit peak of 255. A mean square
// error of 1 gives 48.13 dB. Identical inputs would divide by zero, so they return 99 instead of
// infinity. n must not be 0, and both buffers must hold n samples.
double psnr(const unsigned char *a, const unsigned char *b, size_t n)
{
    double sum = 0;
    for (size_t i = 0; i < n; i++) {
        double d = (double)a[i] - b[i];
        sum += d * d;
    }
    double mse = sum / (double)n;
    return mse <= 0 ? 99 : 10 * log10(255.0 * 255.0 / mse);
}

/* The pattern's frames as grey samples, and a full-range 4:2:0 picture of each. */
struct Frames {
    std::vector<std::vector<unsigned char>> grey;
    AVFrame *picture = nullptr;

    // The samples are copied out and the array released at once, so grey stays valid without
    // holding on to the source's arrays. Array i is drawn with frame number i + 1.
    explicit Frames(BenchSource *source)
    {
        for (int i = 0; i < frames; i++) {
            NDArray *pArray = source->pattern(NDUInt8, NDColorModeMono, side, side, 0, i + 1);
            const unsigned char *p = static_cast<const unsigned char *>(pArray->pData);
            grey.emplace_back(p, p + (size_t)side * side);
            pArray->release();
        }
        picture = av_frame_alloc();
        picture->width = side;
        picture->height = side;
        picture->format = ZELTO_H264_PIXEL_FORMAT;
        av_frame_get_buffer(picture, 32);
    }
    // Returns the one shared picture refilled with frame i, so each call replaces what the
    // previous one returned. Use the result before asking for another frame.
    AVFrame *at(int i)
    {
        // An encoder may still hold a reference to the buffer from the previous call. This gives
        // the picture a buffer of its own in that case, so that the refill does not alter a frame
        // in use.
        av_frame_make_writable(picture);
        // Rows are copied one by one because linesize may exceed the width through alignment,
        // while grey is packed at exactly side bytes a row.
        for (int y = 0; y < side; y++)
            memcpy(picture->data[0] + (size_t)y * picture->linesize[0], &grey[i][(size_t)y * side],
                   side);
        // 128 is neutral chroma. The planes have half the luma's rows, and filling by linesize
        // covers any padding too: 512 bytes x 512 rows for a 512-byte line.
        for (int plane = 1; plane < 3; plane++)
            memset(picture->data[plane], 128, (size_t)picture->linesize[plane] * side / 2);
        return picture;
    }
};

struct Quality {
    double bytesPerSecond, psnr;
};

Quality mjpeg(Frames &f)
{
    auto encoder = zeltoMakeAvcodecJpeg(avcodec_find_encoder(AV_CODEC_ID_MJPEG), nullptr, "bench");
    encoder->prepare(side, side, 1);
    double bytes = 0, sum = 0;
    for (int i = 0; i < frames; i++) {
        const uint8_t *jpeg = nullptr;
        size_t length = 0;
        encoder->encode(f.at(i), 85, &jpeg, &length);
        bytes += (double)length;
        int w = 0, h = 0;
        std::vector<unsigned char> luma;
        decodeJpegLuma(std::string((const char *)jpeg, length), &w, &h, &luma);
        sum += psnr(luma.data(), f.grey[i].data(), f.grey[i].size());
    }
    return {bytes / (frames * period), sum / frames};
}

// Encodes all frames at one bit rate with a fresh encoder, joins the fragments into one .mp4 in
// memory and decodes that. No state carries over between calls, so the bisection can compare their
// results.
Quality h264(Frames &f, int bitrate)
{
    zeltoH264Encoder encoder(nullptr, "bench");
    encoder.prepare({side, side, bitrate, ZELTO_H264_DEFAULT_GOP, 1});
    std::string stream;
    double bytes = 0;
    for (int i = 0; i < frames; i++) {
        // The timestamp is in seconds of stream time, not wall time: frame 25 is at 1.0 s however
        // fast the loop runs.
        zeltoFragmentRef fragment = encoder.encode(f.at(i), i * period, false);
        if (i == 0)
            stream.assign(fragment->init->begin(), fragment->init->end());
        // The init part goes in front of the first fragment because the decoder needs it to read
        // the rest. It is left out of bytes, which counts fragments only.
        stream.append(fragment->bytes.begin(), fragment->bytes.end());
        bytes += (double)fragment->bytes.size();
    }
    Mp4Video video;
    decodeMp4(stream, &video);
    double sum = 0;
    for (int i = 0; i < frames && i < (int)video.frames.size(); i++)
        sum += psnr(video.frames[i].luma.data(), f.grey[i].data(), f.grey[i].size());
    // The sum is divided by all 125 frames even if fewer were decoded, so a missing picture counts
    // as 0 dB and pulls the mean down.
    return {bytes / (frames * period), sum / frames};
}

void measureQuality(BenchSource *source)
{
    Frames f(source);
    Quality reference = mjpeg(f);
    printf("MJPEG q85:            %10.0f bytes/s  PSNR %.2f dB\n", reference.bytesPerSecond,
           reference.psnr);
    Quality standard = h264(f, ZELTO_H264_DEFAULT_BITRATE);
    printf("H.264 at 2 Mbit/s:    %10.0f bytes/s  PSNR %.2f dB  (%.3f of MJPEG)\n",
           standard.bytesPerSecond, standard.psnr,
           standard.bytesPerSecond / reference.bytesPerSecond);
    /* The lowest bit rate within 0.5 dB of MJPEG, bisected on a log scale. */
    double low = 20000, high = 20000000;
    Quality found = h264(f, (int)high);
    for (int step = 0; step < 10; step++) {
        double mid = sqrt(low * high);
        Quality q = h264(f, (int)mid);
        if (q.psnr >= reference.psnr - 0.5) {
            // high and found change together, so the rate and the figures printed below come from
            // the same run.
            high = mid;
            found = q;
        } else {
            low = mid;
        }
    }
    printf("H.264 at %7.0f bit/s: %10.0f bytes/s  PSNR %.2f dB  (equal quality: within 0.5 dB)\n",
           high, found.bytesPerSecond, found.psnr);
    double ratio = found.bytesPerSecond / reference.bytesPerSecond;
    printf("bytes/s at equal PSNR, H.264 / MJPEG: %.4f (1/%.0f)\n\n", ratio, 1 / ratio);
    reportGoal("h264", "bytes/s at equal PSNR, H.264 / MJPEG q85", ratio, "<=", ratioGoal);
    reportGoal("h264", "H.264 PSNR at 2 Mbit/s, dB", standard.psnr, nullptr, 0);
}

// User plus system time of all the process's threads. The viewers run in this process, so their
// receiving is part of the figure as well.
double cpuSeconds()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

/* An .mp4 viewer on its own thread: counts the movie fragments it receives. */
class Viewer {
public:
    Viewer(int port, const std::string &name) : fd_(connectLoopback(port, 30))
    {
        std::string request = "GET /" + name + ".mp4 HTTP/1.0\r\n\r\n";
        if (send(fd_, request.data(), request.size(), 0) < 0)
            return;
        // Started last, when fd_ and the counter are ready for run(). If the request could not be
        // sent there is no thread, which is why the destructor tests joinable().
        thread_ = std::thread([this] { run(); });
    }
    ~Viewer()
    {
        // The shutdown wakes a recv() that is blocked in run(), so the join can finish. The
        // descriptor is closed only after the join, as its number could otherwise be reused while
        // the thread still reads from it.
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    int fragments() const { return fragments_; }

private:
    void run()
    {
        std::string buffer;
        char chunk[65536];
        bool header = true;
        for (;;) {
            ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0)
                return;
            buffer.append(chunk, (size_t)got);
            if (header) {
                // The whole buffer is searched, so a blank line split between two reads is still
                // found. Body bytes that came with the header stay in the buffer and are parsed in
                // the same pass.
                size_t end = buffer.find("\r\n\r\n");
                if (end == std::string::npos)
                    continue;
                buffer.erase(0, end + 4);
                header = false;
            }
            size_t at = 0;
            while (buffer.size() - at >= 8) {
                // Each MP4 box starts with its total size, big-endian and including the 8 header
                // bytes, then a four-letter type. Bytes 00 00 04 00 mean 1024, so the next box is
                // 1024 bytes on.
                uint32_t size = (uint8_t)buffer[at] << 24 | (uint8_t)buffer[at + 1] << 16 |
                                (uint8_t)buffer[at + 2] << 8 | (uint8_t)buffer[at + 3];
                // An incomplete box waits for more data. A size of 0 would never move at forward
                // and would loop for ever, so sizes below the header's 8 bytes stop the loop too.
                if (buffer.size() - at < size || size < 8)
                    break;
                if (buffer.compare(at + 4, 4, "mdat") == 0)
                    fragments_++;
                at += size;
            }
            // Drops the boxes already counted; a partial box moves to the front, where the next
            // read completes it.
            buffer.erase(0, at);
        }
    }
    int fd_;
    // Atomic because the measuring thread reads it while run() may still be counting.
    std::atomic<int> fragments_{0};
    std::thread thread_;
};

/* Feeds count arrays at 25 a second; the process's CPU cores over that time. */
double feed(BenchSource *source, int width, int height, NDColorMode_t mode, int count)
{
    // Made before the clocks start, so that allocation is not measured. The 25 arrays are reused
    // in turn, each coming round again after one second of feeding.
    std::vector<NDArray *> arrays;
    for (int i = 0; i < 25; i++)
        arrays.push_back(source->pattern(NDUInt8, mode, width, height, 0, i + 1));
    double cpu = cpuSeconds(), start = monotonicSeconds();
    for (int i = 0; i < count; i++) {
        NDArray *pArray = arrays[i % arrays.size()];
        pArray->uniqueId = i + 1;
        // Redrawn every time so that the picture keeps changing for the encoder. The drawing is
        // part of the CPU measured, for H.264 and MJPEG alike.
        simPatternFill(pArray, mode, i + 1);
        source->deliver(pArray);
        // Deadlines count from start, not from the last array, so delays do not add up: after a
        // slow delivery the next arrays follow without a pause until the schedule is met again.
        double next = start + (i + 1) * period, now = monotonicSeconds();
        if (next > now)
            usleep((useconds_t)((next - now) * 1e6));
    }
    // CPU seconds over elapsed seconds: 2.5 s of CPU in 5 s is 0.5 cores, and several busy threads
    // can exceed 1.
    double cores = (cpuSeconds() - cpu) / (monotonicSeconds() - start);
    for (NDArray *pArray : arrays)
        pArray->release();
    return cores;
}

// Polls every 10 ms for about 5 s at most, and wants exactly n viewers, so n = 0 waits for the
// earlier ones to be gone.
bool waitForViewers(zeltoStream *stream, int n)
{
    for (int i = 0; i < 500; i++) {
        if (stream->mp4Viewers().viewers() == n)
            return true;
        usleep(10000);
    }
    return false;
}

void measureCpu(BenchSource *source, zeltoStream *stream, int port, double seconds)
{
    struct Case {
        const char *name;
        int width, height;
        NDColorMode_t mode;
    } const cases[] = {{"1024 x 1024 mono", 1024, 1024, NDColorModeMono},
                       {"1920 x 1080 RGB", 1920, 1080, NDColorModeRGB1}};
    int count = (int)(seconds / period);
    printf("%-18s %14s %14s %12s\n", "frame, 25/s", "H.264 cores", "MJPEG cores", "fragments");
    for (const Case &c : cases) {
        writeIntParam(stream, "ZELTO_MAXW", c.width);
        writeIntParam(stream, "ZELTO_MAXH", c.height);
        double h264Cores = 0;
        int received = 0;
        {
            Viewer viewer(port, "H264BENCH");
            waitForViewers(stream, 1);
            h264Cores = feed(source, c.width, c.height, c.mode, count);
            usleep(200000);
            received = viewer.fragments();
        }
        // Without this wait, H.264 work for the departing viewer could fall into the MJPEG figure.
        // ZELTO_ALWAYS_ON then makes the stream encode JPEGs with no viewer, and is cleared again
        // before the next case.
        waitForViewers(stream, 0);
        writeIntParam(stream, "ZELTO_ALWAYS_ON", 1);
        double jpegCores = feed(source, c.width, c.height, c.mode, count);
        writeIntParam(stream, "ZELTO_ALWAYS_ON", 0);
        printf("%-18s %14.3f %14.3f %7d/%d\n", c.name, h264Cores, jpegCores, received, count);
        reportGoal("h264", std::string("H.264 encode CPU, cores, ") + c.name + " 25/s", h264Cores,
                   nullptr, 0);
    }
    printf("\n");
}

void measureFanout(BenchSource *source, zeltoStream *stream, int port, double seconds)
{
    writeIntParam(stream, "ZELTO_MAXW", side);
    writeIntParam(stream, "ZELTO_MAXH", side);
    const int viewers = 50;
    int count = (int)(seconds / period);
    // Held by pointer because a Viewer cannot be moved: its thread keeps the object's address.
    std::vector<std::unique_ptr<Viewer>> all;
    for (int i = 0; i < viewers; i++)
        all.emplace_back(new Viewer(port, "H264BENCH"));
    if (!waitForViewers(stream, viewers))
        printf("only %d viewers connected\n", stream->mp4Viewers().viewers());
    double cores = feed(source, side, side, NDColorModeMono, count);
    usleep(300000);
    // The goal is judged by the worst viewer, not the mean. Starting at count caps the share at
    // 100 %; with 250 arrays, a slowest viewer with 248 fragments gives 99.2 %, which meets the
    // goal.
    int least = count;
    for (auto &v : all)
        least = std::min(least, v->fragments());
    double share = 100.0 * least / count;
    printf("%d viewers on one encode, %d arrays: least share %.1f %%, process %.3f cores\n\n",
           viewers, count, share, cores);
    reportGoal("h264", "50 viewers on one encode: least share of fragments, %", share,
               ">=", shareGoal);
}

}  // namespace

int main(int argc, char **argv)
{
    // Text that is not a number reads as 0 and so falls back to 5 seconds, as does a negative
    // value.
    double seconds = argc > 1 ? atof(argv[1]) : 5;
    if (seconds <= 0)
        seconds = 5;
    printf("H.264 against MJPEG on the simulated detector's pattern. Bandwidth: %d frames\n"
           "of %dx%d mono, mean luma PSNR after decoding, H.264 bit rate bisected for MJPEG q85's\n"
           "PSNR - 0.5 dB. CPU: process CPU s per s with one viewer, %g s at 25 arrays/s.\n"
           "Fan-out: 50 .mp4 viewers on loopback. Machine: %ld online cores.\n\n",
           frames, side, side, seconds, sysconf(_SC_NPROCESSORS_ONLN));
    av_log_set_level(AV_LOG_ERROR);
    int port = 0;
    BenchSource *source = nullptr;
    zeltoStream *stream = startBenchStream("H264BENCH", &source, &port);
    if (!stream)
        return 1;

    measureQuality(source);
    measureCpu(source, stream, port, seconds);
    // Fan-out runs twice as long as the CPU cases: 250 arrays at the default, so one lost fragment
    // costs a viewer 0.4 %.
    measureFanout(source, stream, port, 2 * seconds);
    return 0;
}
