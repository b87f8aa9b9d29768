/* File-writer benchmark: arrays per second through the real zeltoFile plugin
 * (Stream mode, blocking callbacks, so the producer's call returns once the
 * array is encoded and written) into .avi (msmpeg4v2) and .mp4 (H.264), against
 * a bare libavformat + libavcodec loop that writes the same frames with the
 * same codec and settings (bit rate, frame rate, size, gop 12, YUV420P, the
 * codec context's other defaults), in alternating runs of the same process.
 * The bare loop hands the encoder each array as the luma plane of a picture
 * whose chroma planes are a neutral grey, as the plugin does. Like the
 * plugin's, the picture owns no buffer, so libavcodec copies it before the
 * call returns: the plugin must let the array go back to its pool then, while
 * an encoder may hold pictures back for later. For comparison the bare loop
 * also runs with pictures that libavcodec may keep as they are (the arrays
 * here outlive the file), which saves that copy.
 *
 * Both sides count from the start (plugin: CAPTURE 1; bare loop: creating the
 * output context) to the closed file (plugin: the last array's call, which
 * finishes the file; bare loop: the trailer written and the file closed).
 *
 *   fileBench [arrays per run, default 200] [runs, default 5] */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
}

#include "benchSupport.h"
#include "zeltoCommon.h"
#include "zeltoFile.h"

using namespace zeltobench;

namespace {

const int width = 1024, height = 1024, fps = 25, bitrate = 4000000, gop = 12;
/* Distinct pictures, used in turn: the pattern moves as a detector's would. */
const int distinctFrames = 50;
/* Goal: the plugin writes at least 0.95 of the bare loop's arrays per second. */
const double rateGoal = 0.95;

/* codec: the encoder the plugin picks for the extension, by name. */
struct Target {
    const char *extension;
    const char *codec;
};

const Target targets[] = {{"avi", "msmpeg4v2"}, {"mp4", "libx264"}};

long fileBytes(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

void fail(const char *what)
{
    fprintf(stderr, "fileBench: %s\n", what);
    exit(1);
}

/* Seconds for count arrays through the plugin into dir/plugin_0.<extension>. */
double pluginRun(BenchSource *source, zeltoFile *plugin, const std::vector<NDArray *> &frames,
                 int count, const std::string &dir, const char *extension, long *bytes)
{
    std::string fileTemplate = std::string("%s%s_%d.") + extension;
    writeStringParam(plugin, "FILE_PATH", dir.c_str());
    writeStringParam(plugin, "FILE_NAME", "plugin");
    writeIntParam(plugin, "FILE_NUMBER", 0);
    writeStringParam(plugin, "FILE_TEMPLATE", fileTemplate.c_str());
    writeIntParam(plugin, "NUM_CAPTURE", count);
    /* CAPTURE 1 opens the file with the last array received, which is not written. */
    source->deliver(frames[0]);
    double t0 = monotonicSeconds();
    writeIntParam(plugin, "CAPTURE", 1);
    for (int i = 0; i < count; i++)
        source->deliver(frames[(size_t)i % frames.size()]);
    double seconds = monotonicSeconds() - t0;
    if (readIntParam(plugin, "CAPTURE") != 0 || readIntParam(plugin, "WRITE_STATUS") != 0)
        fail("the plugin did not finish its file cleanly");
    *bytes = fileBytes(dir + "/plugin_0." + extension);
    return seconds;
}

static void keepData(void *, uint8_t *)
{
}

/* Encodes frame (null: drains the encoder) and writes every packet it gives. */
void encodeAndWrite(AVCodecContext *c, AVFormatContext *oc, AVStream *stream, AVFrame *frame,
                    AVPacket *packet)
{
    if (avcodec_send_frame(c, frame) < 0)
        fail("bare loop: encoding failed");
    int ret;
    while ((ret = avcodec_receive_packet(c, packet)) == 0) {
        av_packet_rescale_ts(packet, c->time_base, stream->time_base);
        packet->stream_index = stream->index;
        if (av_interleaved_write_frame(oc, packet) != 0)
            fail("bare loop: writing failed");
    }
    if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF)
        fail("bare loop: encoding failed");
}

/* Seconds for the bare loop to write count arrays into dir/bare.<extension>;
 * with keep, libavcodec may keep the arrays' pictures instead of copying them. */
double bareRun(const std::vector<NDArray *> &frames, int count, const std::string &dir,
               const Target &t, bool keep, long *bytes)
{
    static const std::vector<uint8_t> neutral(ZELTO_NEUTRAL_SIZE, 128);
    std::string path = dir + "/bare." + t.extension;
    double t0 = monotonicSeconds();
    AVFormatContext *oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, nullptr, path.c_str()) < 0 || !oc)
        fail("bare loop: no output context");
    const AVCodec *codec = avcodec_find_encoder_by_name(t.codec);
    AVStream *stream = avformat_new_stream(oc, nullptr);
    AVCodecContext *c = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!stream || !c)
        fail("bare loop: no encoder");
    c->bit_rate = bitrate;
    c->time_base = AVRational{1, fps};
    c->framerate = AVRational{fps, 1};
    c->width = width;
    c->height = height;
    c->gop_size = gop;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    if (oc->oformat->flags & AVFMT_GLOBALHEADER)
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(c, codec, nullptr) < 0)
        fail("bare loop: cannot open the encoder");
    stream->time_base = c->time_base;
    stream->avg_frame_rate = c->framerate;
    if (avcodec_parameters_from_context(stream->codecpar, c) < 0 ||
        avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) < 0 ||
        avformat_write_header(oc, nullptr) < 0)
        fail("bare loop: cannot start the file");

    AVFrame *frame = av_frame_alloc();
    AVPacket *packet = av_packet_alloc();
    frame->format = c->pix_fmt;
    frame->width = width;
    frame->height = height;
    frame->data[1] = frame->data[2] = const_cast<uint8_t *>(neutral.data());
    frame->linesize[1] = frame->linesize[2] = av_image_get_linesize(c->pix_fmt, width, 1);
    frame->linesize[0] = width;
    for (int i = 0; i < count; i++) {
        frame->data[0] = static_cast<uint8_t *>(frames[(size_t)i % frames.size()]->pData);
        if (keep)
            frame->buf[0] = av_buffer_create(frame->data[0], 1, keepData, nullptr, 0);
        frame->pts = i;
        encodeAndWrite(c, oc, stream, frame, packet);
        av_buffer_unref(&frame->buf[0]);
    }
    encodeAndWrite(c, oc, stream, nullptr, packet);
    if (av_write_trailer(oc) < 0 || avio_closep(&oc->pb) < 0)
        fail("bare loop: cannot finish the file");
    double seconds = monotonicSeconds() - t0;
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&c);
    avformat_free_context(oc);
    *bytes = fileBytes(path);
    return seconds;
}

}  // namespace

int main(int argc, char **argv)
{
    int count = argc > 1 ? atoi(argv[1]) : 200;
    int runs = argc > 2 ? atoi(argv[2]) : 5;
    if (count < 1)
        count = 200;
    if (runs < 1)
        runs = 5;

    printf("File writer: %d arrays of %dx%d 8-bit mono (%d distinct moving pictures) per run,\n"
           "through zeltoFile (Stream mode, blocking callbacks; ZELTO_BITRATE %d, ZELTO_FPS %d,\n"
           "ZELTO_WIDTH/HEIGHT %dx%d; gop %d and yuv420p are the plugin's own) vs a bare\n"
           "libavformat + libavcodec loop with the same codec and settings, whose pictures\n"
           "libavcodec copies as it copies the plugin's (bare kept: pictures libavcodec may keep\n"
           "without a copy). Time = start to closed file, both sides; median of %d alternating\n"
           "runs; ratio = plugin rate / bare rate. Machine: %ld online cores.\n\n",
           count, width, height, distinctFrames, bitrate, fps, width, height, gop, runs,
           sysconf(_SC_NPROCESSORS_ONLN));
    fflush(stdout);

    av_log_set_level(AV_LOG_ERROR);
    char dirTemplate[] = "/tmp/zeltoFileBenchXXXXXX";
    if (!mkdtemp(dirTemplate))
        return 1;
    std::string dir = dirTemplate;

    BenchSource *source = new BenchSource("BENCHSRC");
    zeltoFileConfigure("BENCHFILE", 2, 1, "BENCHSRC", 0, 50, 0);
    zeltoFile *plugin = dynamic_cast<zeltoFile *>(findAsynPortDriver("BENCHFILE"));
    if (!plugin)
        fail("no file plugin");
    writeIntParam(plugin, "ZELTO_WIDTH", width);
    writeIntParam(plugin, "ZELTO_HEIGHT", height);
    writeIntParam(plugin, "ZELTO_BITRATE", bitrate);
    writeIntParam(plugin, "ZELTO_FPS", fps);
    writeIntParam(plugin, "WRITE_MODE", NDFileModeStream);
    writeIntParam(plugin, "ENABLE_CALLBACKS", 1);

    std::vector<NDArray *> frames;
    for (int i = 0; i < distinctFrames; i++) {
        NDArray *pArray = source->pattern(NDUInt8, NDColorModeMono, width, height, 0, i + 1);
        if (!pArray)
            fail("no array");
        frames.push_back(pArray);
    }

    printf("%-5s %-10s %13s %11s %6s %16s %6s %12s %12s   %s\n", "file", "codec", "plugin arr/s",
           "bare arr/s", "ratio", "bare kept arr/s", "ratio", "plugin bytes", "bare bytes",
           "ratio per run");
    for (const Target &t : targets) {
        std::vector<double> pluginSeconds, bareSeconds, keptSeconds;
        long pluginBytes = 0, bareBytes = 0, keptBytes = 0;
        /* One unmeasured short run of each warms the caches. */
        pluginRun(source, plugin, frames, 10, dir, t.extension, &pluginBytes);
        bareRun(frames, 10, dir, t, false, &bareBytes);
        for (int r = 0; r < runs; r++) {
            pluginSeconds.push_back(
                pluginRun(source, plugin, frames, count, dir, t.extension, &pluginBytes));
            bareSeconds.push_back(bareRun(frames, count, dir, t, false, &bareBytes));
            keptSeconds.push_back(bareRun(frames, count, dir, t, true, &keptBytes));
        }
        double pluginRate = count / median(pluginSeconds), bareRate = count / median(bareSeconds);
        double keptRate = count / median(keptSeconds);
        std::string perRun;
        for (int r = 0; r < runs; r++) {
            char text[16];
            snprintf(text, sizeof(text), " %.2f", bareSeconds[r] / pluginSeconds[r]);
            perRun += text;
        }
        printf("%-5s %-10s %13.1f %11.1f %6.2f %16.1f %6.2f %12ld %12ld  %s\n", t.extension,
               t.codec, pluginRate, bareRate, pluginRate / bareRate, keptRate,
               pluginRate / keptRate, pluginBytes, bareBytes, perRun.c_str());
        reportGoal("file", std::string("plugin / bare, .") + t.extension + " " + t.codec,
                   pluginRate / bareRate, ">=", rateGoal);
        reportGoal("file",
                   std::string("plugin / bare keeping pictures, .") + t.extension + " " + t.codec,
                   pluginRate / keptRate, nullptr, 0);
        fflush(stdout);
    }

    for (NDArray *pArray : frames)
        pArray->release();
    for (const Target &t : targets) {
        unlink((dir + "/plugin_0." + t.extension).c_str());
        unlink((dir + "/bare." + t.extension).c_str());
    }
    rmdir(dir.c_str());
    return 0;
}
