/*
 * Makes pictures with known grey values, passes them to a plugin wired to an array source, and
 * decodes the recorded file so that tests can compare the two. A Rig owns source and plugin; a
 * test either publishes arrays through the source or calls open, write and close directly, in that
 * order. The picture makers and expectedGrey share one gradient formula, so size and number k are
 * enough to predict a frame. readRecording collects the decoded frames, and meanDifference
 * measures how far one lies from its prediction.
 */
#include "file_support.h"

#include "paramByName.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace filetest {

TempDir::TempDir()
{
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array. If
    // it fails, path_ stays empty and the destructor removes nothing.
    char pattern[] = "/tmp/zeltofile-XXXXXX";
    const char *made = mkdtemp(pattern);
    path_ = made ? made : "";
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // With the error_code argument a failed removal is ignored instead of throwing out of the
    // destructor.
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

ArraySource::ArraySource(const char *portName)
    : asynNDArrayDriver(portName, 1, 0, 0, asynGenericPointerMask, asynGenericPointerMask, 0, 1, 0,
                        0)
{
}

// Does not release the array; the reference stays with the caller, and Rig::publish gives it back.
void ArraySource::publish(NDArray *pArray)
{
    doCallbacksGenericPointer(pArray, NDArrayData, 0);
}

// Brightness rises to the right, downwards and with k, so a shifted, flipped or misplaced frame
// shows. At 640x480 the values for k = 7 end just below 250; k = 8 would reach about 260 and wrap
// in the 8-bit pictures, so k should stay within 0 to 7.
static double gradientValue(double x, double y, int width, int height, int k)
{
    return 30.0 + 100.0 * x / width + 50.0 * y / height + 10.0 * k;
}

uint8_t gradient(int x, int y, int width, int height, int k)
{
    return (uint8_t)lround(gradientValue(x, y, width, height, k));
}

// dims[0] is the dimension that varies fastest in memory. The caller owns the returned reference;
// the result is null when the pool cannot supply an array.
NDArray *makeArray(NDArrayPool *pool, NDDataType_t type, std::vector<size_t> dims, int colorMode)
{
    NDArray *array = pool->alloc((int)dims.size(), dims.data(), type, 0, nullptr);
    if (!array)
        return nullptr;
    // The pool may hand out a used buffer, so old pixels are cleared.
    memset(array->pData, 0, array->dataSize);
    array->pAttributeList->add("ColorMode", "colour mode", NDAttrInt32, &colorMode);
    return array;
}

NDArray *makeMono8(NDArrayPool *pool, int width, int height, int k)
{
    NDArray *array = makeArray(pool, NDUInt8, {(size_t)width, (size_t)height}, NDColorModeMono);
    uint8_t *p = static_cast<uint8_t *>(array->pData);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            p[y * width + x] = gradient(x, y, width, height, k);
    return array;
}

NDArray *makeRGB8(NDArrayPool *pool, int width, int height, int k)
{
    // Colour comes first, so the three bytes of a pixel are adjacent: pixel x = 2 of the first row
    // starts at byte 6. All three are equal, which keeps the picture grey and lets expectedGrey
    // serve for it too.
    NDArray *array = makeArray(pool, NDUInt8, {3, (size_t)width, (size_t)height}, NDColorModeRGB1);
    uint8_t *p = static_cast<uint8_t *>(array->pData);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            for (int c = 0; c < 3; c++)
                p[3 * (y * width + x) + c] = gradient(x, y, width, height, k);
    return array;
}

// Multiplying by 257 repeats the grey value in both bytes and fills the range: 100 becomes 25700
// (0x6464) and 255 becomes 65535.
NDArray *makeMono16(NDArrayPool *pool, int width, int height, int k)
{
    NDArray *array = makeArray(pool, NDUInt16, {(size_t)width, (size_t)height}, NDColorModeMono);
    uint16_t *p = static_cast<uint16_t *>(array->pData);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            p[y * width + x] = (uint16_t)(gradient(x, y, width, height, k) * 257);
    return array;
}

std::vector<uint8_t> expectedGrey(int width, int height, int k, int outWidth, int outHeight,
                                  bool limitedLuma)
{
    std::vector<uint8_t> out((size_t)outWidth * outHeight);
    for (int y = 0; y < outHeight; y++) {
        for (int x = 0; x < outWidth; x++) {
            // Maps pixel centres, not corners: from width 640 to 320, output pixel 0 lies at
            // source position 0.5, midway between two pixels. With equal sizes sx is just x.
            double sx = (x + 0.5) * width / outWidth - 0.5;
            double sy = (y + 0.5) * height / outHeight - 0.5;
            double v = limitedLuma ? gradient((int)lround(sx), (int)lround(sy), width, height, k)
                                   : gradientValue(sx, sy, width, height, k);
            // Stretches 16..235 to 0..255: 30 becomes 16, and 250 becomes 272, which the clamp
            // below cuts to 255.
            if (limitedLuma)
                v = (v - 16.0) * 255.0 / 219.0;
            out[(size_t)y * outWidth + x] = (uint8_t)std::clamp(lround(v), 0L, 255L);
        }
    }
    return out;
}

double meanDifference(const std::vector<uint8_t> &decoded, const std::vector<uint8_t> &expected)
{
    // Pictures that cannot be compared get a huge difference, so a test for a small one fails, and
    // an empty picture does not divide by zero.
    if (decoded.size() != expected.size() || decoded.empty())
        return 1e9;
    double sum = 0;
    for (size_t i = 0; i < decoded.size(); i++)
        sum += std::abs((int)decoded[i] - (int)expected[i]);
    return sum / decoded.size();
}

Rig::Rig(const std::string &name)
{
    std::string sourceName = name + "_SRC";
    // The source comes first because the plugin is given its port name to connect to.
    source.reset(new ArraySource(sourceName.c_str()));
    plugin.reset(new zeltoFile(name.c_str(), 4, 1, sourceName.c_str(), 0, 50, 0));
    plugin->start();
    traceFile = tmpfile();
    pasynTrace->setTraceFile(plugin->pasynUserSelf, traceFile);
    set(NDPluginDriverEnableCallbacksString, 1);
}

Rig::~Rig()
{
    // The plugin goes before the source it listens to. Its destructor may still finish an open
    // file and print, so the trace file is closed last.
    plugin.reset();
    source.reset();
    if (traceFile)
        fclose(traceFile);
}

void Rig::set(const char *param, int value)
{
    writeIntParam(plugin.get(), param, value);
}

void Rig::set(const char *param, const std::string &value)
{
    writeStringParam(plugin.get(), param, value);
}

int Rig::getInt(const char *param)
{
    return readIntParam(plugin.get(), param);
}

std::string Rig::getString(const char *param)
{
    return readStringParam(plugin.get(), param);
}

// Takes over the caller's reference: the array must not be used after this call.
void Rig::publish(NDArray *pArray)
{
    source->publish(pArray);
    pArray->release();
}

// Bypasses the file name parameters and calls openFile without locking the port, since openFile
// takes the lock itself.
asynStatus Rig::open(const std::string &fileName, int mode)
{
    return plugin->openFile(fileName.c_str(), mode, nullptr);
}

asynStatus Rig::write(NDArray *pArray)
{
    return plugin->writeFile(pArray);
}

asynStatus Rig::close()
{
    return plugin->closeFile();
}

// Returns everything printed since the Rig was built, not just what is new. The final seek puts
// later output after the old text, and C requires such a repositioning between reading a stream
// and writing to it.
std::string Rig::trace()
{
    fflush(traceFile);
    long end = ftell(traceFile);
    std::string text(end > 0 ? (size_t)end : 0, '\0');
    rewind(traceFile);
    if (!text.empty())
        text.resize(fread(&text[0], 1, text.size(), traceFile));
    fseek(traceFile, 0, SEEK_END);
    return text;
}

static void collectFrame(const AVFrame *frame, AVRational timeBase, Recording *r)
{
    // A frame without a timestamp is marked by -1; otherwise ticks become seconds, so 40 ticks of
    // 1/1000 give 0.04.
    r->seconds.push_back(frame->best_effort_timestamp == AV_NOPTS_VALUE
                             ? -1.0
                             : frame->best_effort_timestamp * av_q2d(timeBase));
    AVPixelFormat format = (AVPixelFormat)frame->format;
    std::vector<uint8_t> grey((size_t)frame->width * frame->height);
    SwsContext *sws = sws_getContext(frame->width, frame->height, format, frame->width,
                                     frame->height, AV_PIX_FMT_GRAY8, SWS_POINT, nullptr, nullptr,
                                     nullptr);
    // Rows are packed without padding, so the pixel order matches that of expectedGrey. Without a
    // scaler the picture stays black but still counts as a frame.
    uint8_t *dst[4] = {grey.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {frame->width, 0, 0, 0};
    if (sws)
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
    sws_freeContext(sws);
    r->grey.push_back(grey);

    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(format);
    // Stays -1 for formats without chroma planes, such as grey or RGB. For 8-bit chroma, a grey
    // picture should give about 128.
    double mean = -1;
    if (desc && !(desc->flags & AV_PIX_FMT_FLAG_RGB) && desc->nb_components >= 3 &&
        (desc->flags & AV_PIX_FMT_FLAG_PLANAR)) {
        // Chroma sizes round up: a width of 641 halved gives 321 samples.
        int cw = AV_CEIL_RSHIFT(frame->width, desc->log2_chroma_w);
        int ch = AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h);
        double sum = 0;
        for (int y = 0; y < ch; y++)
            for (int x = 0; x < cw; x++)
                sum += frame->data[1][y * frame->linesize[1] + x];
        mean = sum / ((double)cw * ch);
    }
    r->chromaMean.push_back(mean);
}

// One packet may yield no frame or several, so this reads until the decoder has none ready. That
// also leaves it able to accept the next packet.
static void receiveFrames(AVCodecContext *dc, AVFrame *frame, AVRational timeBase, Recording *r)
{
    while (avcodec_receive_frame(dc, frame) == 0) {
        collectFrame(frame, timeBase, r);
        av_frame_unref(frame);
    }
}

Recording readRecording(const std::string &fileName)
{
    Recording r;
    AVFormatContext *ic = nullptr;
    if (avformat_open_input(&ic, fileName.c_str(), nullptr, nullptr) < 0)
        return r;
    avformat_find_stream_info(ic, nullptr);
    const AVCodec *decoder = nullptr;
    int index = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (index < 0 || !decoder) {
        avformat_close_input(&ic);
        return r;
    }
    AVCodecParameters *par = ic->streams[index]->codecpar;
    // Set only once a video stream with a decoder is found. It stays true if the decoder then
    // fails to open, and the recording has no frames.
    r.opened = true;
    r.format = ic->iformat->name;
    r.codec = par->codec_id;
    r.width = par->width;
    r.height = par->height;
    r.extradataSize = par->extradata_size;

    AVCodecContext *dc = avcodec_alloc_context3(decoder);
    avcodec_parameters_to_context(dc, par);
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    if (avcodec_open2(dc, decoder, nullptr) == 0) {
        while (av_read_frame(ic, packet) >= 0) {
            if (packet->stream_index == index && avcodec_send_packet(dc, packet) == 0)
                receiveFrames(dc, frame, ic->streams[index]->time_base, &r);
            av_packet_unref(packet);
        }
        // A null packet makes the decoder give up the frames it still holds back; without it the
        // last ones could be missing from the count.
        avcodec_send_packet(dc, nullptr);
        receiveFrames(dc, frame, ic->streams[index]->time_base, &r);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&dc);
    avformat_close_input(&ic);
    return r;
}

}  // namespace filetest
