/* The stream plugin's encoding pipeline: fit the array into the bounding box,
 * convert it to the encoder's picture and compress it into the latest JPEG. */
#include "zeltoCodecLog.h"
#include "zeltoServer.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
}

#include <tarnweb.h>

#include "zeltoCommon.h"

static const char *driverName = "zeltoServer";

#define URL_BUFFER_SIZE 256

bool zeltoFitSize(int *width, int *height, int maxw, int maxh)
{
    if (*width <= 0 || *height <= 0 || maxw <= 0 || maxh <= 0)
        return false;
    if (*width > maxw || *height > maxh) {
        double sfw = (double)maxw / *width;
        double sfh = (double)maxh / *height;
        double sf = sfw < sfh ? sfw : sfh;
        *width = (int)(*width * sf);
        *height = (int)(*height * sf);
        /* A very long, thin image could truncate its short side to nothing. */
        if (*width < 1)
            *width = 1;
        if (*height < 1)
            *height = 1;
    }
    return true;
}

void zeltoEnlargeToMinimumArea(int *width, int *height)
{
    if ((double)*width * *height >= ZELTO_MIN_AREA)
        return;
    double s = sqrt((double)ZELTO_MIN_AREA / *width / *height);
    *width = (int)(*width * s + 1);
    *height = (int)(*height * s + 1);
}

/* Automatic thread counts: below about a megapixel one thread is quickest
 * (handing out slices costs more than it saves); above, up to four threads,
 * never more than the machine has. The encoder's slice threads are used only
 * from ZELTO_ENCODE_THREADS_AREA up: they make libavcodec's MJPEG encoder use
 * its default Huffman tables instead of optimal ones, which makes the JPEG
 * larger, and only for large pictures is the time saved worth those bytes. */
#define ZELTO_SCALE_THREADS_AREA 1000000L
#define ZELTO_ENCODE_THREADS_AREA 4000000L
#define ZELTO_AUTO_THREADS 4

zeltoThreadCounts zeltoChooseThreads(int setting, long sourcePixels, long encodedPixels)
{
    if (setting > 0)
        return zeltoThreadCounts{setting, setting};
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    int most = cores < ZELTO_AUTO_THREADS ? (cores > 1 ? (int)cores : 1) : ZELTO_AUTO_THREADS;
    long scaleArea = sourcePixels > encodedPixels ? sourcePixels : encodedPixels;
    zeltoThreadCounts counts{1, 1};
    if (scaleArea >= ZELTO_SCALE_THREADS_AREA)
        counts.scale = most;
    if (encodedPixels >= ZELTO_ENCODE_THREADS_AREA)
        counts.encode = most;
    return counts;
}

/* What operators may write. Quality: the scale's own range (every value above
 * 100 gives the finest quantiser, below 0 a coarser one than 0). Threads: more
 * than the cores cannot run at once, and each costs memory (zeltoMostThreads).
 * Bounds: below 1 no picture fits, and 65535 is JPEG's largest side. Colour
 * maps, level modes and encoders: those that exist. H.264: what its encoder
 * takes (zeltoH264.h). The rest is the stream's to set. */
const std::vector<zeltoLimit> &zeltoStreamLimits()
{
    static const std::vector<zeltoLimit> limits = {
        {zeltoServerQualityString, zeltoLimitClamp, 0, 100, false},
        {zeltoServerThreadsString, zeltoLimitClamp, 0, zeltoMostThreads(), false},
        {zeltoServerMaxWString, zeltoLimitRefuse, 1, 65535, false},
        {zeltoServerMaxHString, zeltoLimitRefuse, 1, 65535, false},
        {zeltoServerFalseColString, zeltoLimitRefuse, 0, ZELTO_FALSE_COLOUR_MAPS - 1, false},
        {zeltoServerLevelModeString, zeltoLimitRefuse, 0, ZELTO_LEVEL_MODES - 1, false},
        {zeltoServerEncoderString, zeltoLimitRefuse, 0, ZELTO_ENCODERS - 1, false},
        {zeltoServerH264BitrateString, zeltoLimitRefuse, ZELTO_H264_MIN_BITRATE,
         ZELTO_H264_MAX_BITRATE, false},
        {zeltoServerH264GopString, zeltoLimitRefuse, 1, ZELTO_H264_MAX_GOP, false},
        {zeltoServerHttpPortString, zeltoLimitReadOnly, 0, 0, false},
        {zeltoServerHostString, zeltoLimitReadOnly, 0, 0, false},
        {zeltoServerJpgUrlString, zeltoLimitReadOnly, 0, 0, false},
        {zeltoServerMjpgUrlString, zeltoLimitReadOnly, 0, 0, false},
        {zeltoServerClientsString, zeltoLimitReadOnly, 0, 0, false},
        {zeltoServerFalseColRbvString, zeltoLimitReadOnly, 0, 0, false},
        {zeltoServerLevelMinRbvString, zeltoLimitReadOnly, 0, 0, false},
        {zeltoServerLevelMaxRbvString, zeltoLimitReadOnly, 0, 0, false},
        {zeltoServerEncodeRateString, zeltoLimitReadOnly, 0, 0, false},
        {zeltoServerJpegSizeString, zeltoLimitReadOnly, 0, 0, false},
        {zeltoServerEncodeTimeString, zeltoLimitReadOnly, 0, 0, false},
        {zeltoServerSendRateString, zeltoLimitReadOnly, 0, 0, false},
        {zeltoServerDroppedPartsString, zeltoLimitReadOnly, 0, 0, false},
        {zeltoServerH264ClientsString, zeltoLimitReadOnly, 0, 0, false},
    };
    return limits;
}

int zeltoPictureQuality(int quality)
{
    int q = 3276 - (int)(quality * 32.76);
    if (q < 0)
        q = 0;
    if (q > 32767)
        q = 32767;
    return q;
}

zeltoStream::zeltoStream(const char *portName, int queueSize, int blockingCallbacks,
                         const char *NDArrayPort, int NDArrayAddr, int maxBuffers, int maxMemory,
                         int priority, int stackSize)
    /* 1 address, the generic-pointer interface, a port that does not block,
     * auto-connect, one thread: the encoder context is not shared. */
    : NDPluginDriver(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr, 1,
                     maxBuffers, (size_t)maxMemory, asynGenericPointerMask, asynGenericPointerMask,
                     0, 1, priority, zeltoPluginStackSize(stackSize), 1),
      scArray(nullptr),
      jpeg(nullptr),
      nclients(0),
      codec(nullptr),
      encoderKind(-1),
      inPicture(nullptr),
      scPicture(nullptr),
      ctx(nullptr),
      waiters(tarnweb::waitlist_create()),
      published(0),
      droppedParts(0),
      lastJpegBytes(0),
      lastEncodeMs(0),
      statisticsTime(-ZELTO_STATISTICS_PERIOD),
      h264(new zeltoH264Encoder(pasynUserSelf, driverName)),
      mp4Fanout(new zeltoFragmentFanout(zeltoServerStopping)),
      h264Picture(nullptr),
      h264Ctx(nullptr)
{
    createParam(zeltoServerQualityString, asynParamInt32, &zeltoServerQuality);
    createParam(zeltoServerFalseColString, asynParamInt32, &zeltoServerFalseCol);
    createParam(zeltoServerHttpPortString, asynParamInt32, &zeltoServerHttpPort);
    createParam(zeltoServerHostString, asynParamOctet, &zeltoServerHost);
    createParam(zeltoServerJpgUrlString, asynParamOctet, &zeltoServerJpgUrl);
    createParam(zeltoServerMjpgUrlString, asynParamOctet, &zeltoServerMjpgUrl);
    createParam(zeltoServerClientsString, asynParamInt32, &zeltoServerClients);
    createParam(zeltoServerAlwaysOnString, asynParamInt32, &zeltoServerAlwaysOn);
    createParam(zeltoServerMaxWString, asynParamInt32, &zeltoServerMaxW);
    createParam(zeltoServerMaxHString, asynParamInt32, &zeltoServerMaxH);
    createParam(zeltoServerThreadsString, asynParamInt32, &zeltoServerThreads);
    createParam(zeltoServerFalseColRbvString, asynParamInt32, &zeltoServerFalseColRbv);
    createParam(zeltoServerLevelModeString, asynParamInt32, &zeltoServerLevelMode);
    createParam(zeltoServerLevelMinString, asynParamFloat64, &zeltoServerLevelMin);
    createParam(zeltoServerLevelMaxString, asynParamFloat64, &zeltoServerLevelMax);
    createParam(zeltoServerLevelMinRbvString, asynParamFloat64, &zeltoServerLevelMinRbv);
    createParam(zeltoServerLevelMaxRbvString, asynParamFloat64, &zeltoServerLevelMaxRbv);
    createParam(zeltoServerEncodeRateString, asynParamFloat64, &zeltoServerEncodeRate);
    createParam(zeltoServerJpegSizeString, asynParamInt32, &zeltoServerJpegSize);
    createParam(zeltoServerEncodeTimeString, asynParamFloat64, &zeltoServerEncodeTime);
    createParam(zeltoServerSendRateString, asynParamFloat64, &zeltoServerSendRate);
    createParam(zeltoServerDroppedPartsString, asynParamInt32, &zeltoServerDroppedParts);
    createParam(zeltoServerEncoderString, asynParamInt32, &zeltoServerEncoder);
    createParam(zeltoServerH264BitrateString, asynParamInt32, &zeltoServerH264Bitrate);
    createParam(zeltoServerH264GopString, asynParamInt32, &zeltoServerH264Gop);
    createParam(zeltoServerH264ClientsString, asynParamInt32, &zeltoServerH264Clients);

    /* Values that let a new stream work before the database writes any. */
    setIntegerParam(zeltoServerQuality, 85);
    setIntegerParam(zeltoServerFalseCol, 0);
    setIntegerParam(zeltoServerAlwaysOn, 0);
    setIntegerParam(zeltoServerMaxW, 1024);
    setIntegerParam(zeltoServerMaxH, 1024);
    setIntegerParam(zeltoServerThreads, 0);
    setIntegerParam(zeltoServerFalseColRbv, 0);
    setIntegerParam(zeltoServerLevelMode, zeltoLevelFullRange);
    setDoubleParam(zeltoServerLevelMin, 0);
    setDoubleParam(zeltoServerLevelMax, 255);
    setDoubleParam(zeltoServerLevelMinRbv, 0);
    setDoubleParam(zeltoServerLevelMaxRbv, 255);
    setDoubleParam(zeltoServerEncodeRate, 0);
    setIntegerParam(zeltoServerJpegSize, 0);
    setDoubleParam(zeltoServerEncodeTime, 0);
    setDoubleParam(zeltoServerSendRate, 0);
    setIntegerParam(zeltoServerDroppedParts, 0);
    setIntegerParam(zeltoServerEncoder, zeltoEncoderLibavcodec);
    setIntegerParam(zeltoServerH264Bitrate, ZELTO_H264_DEFAULT_BITRATE);
    setIntegerParam(zeltoServerH264Gop, ZELTO_H264_DEFAULT_GOP);
    setIntegerParam(zeltoServerH264Clients, 0);
    limits = zeltoLimits(this, zeltoStreamLimits());

    connectToArrayPort();

    /* Without a running HTTP server there is no port, host or URL to publish. */
    int port = zeltoServerPublishedPort();
    const char *host = zeltoServerPublishedHost();
    setIntegerParam(zeltoServerHttpPort, port);
    setIntegerParam(zeltoServerClients, 0);
    setStringParam(NDPluginDriverPluginType, driverName);
    setStringParam(zeltoServerHost, host);

    char url[URL_BUFFER_SIZE] = "";
    if (port > 0)
        snprintf(url, sizeof(url), "http://%s:%d/%s.jpg", host, port, this->portName);
    setStringParam(zeltoServerJpgUrl, url);
    if (port > 0)
        snprintf(url, sizeof(url), "http://%s:%d/%s.mjpg", host, port, this->portName);
    setStringParam(zeltoServerMjpgUrl, url);

    zeltoInitialise();
    inPicture = av_frame_alloc();
    scPicture = av_frame_alloc();
    h264Picture = av_frame_alloc();
    if (!inPicture || !scPicture || !h264Picture) {
        fprintf(stderr, "%s: cannot allocate the picture records\n", driverName);
        exit(1);
    }

    codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec) {
        fprintf(stderr, "MJPG codec not found\n");
        exit(1);
    }

    pthread_mutex_init(&mutex, nullptr);
}

/* The stream lives until the process ends; only the base's teardown runs. */
zeltoStream::~zeltoStream() = default;

/* Lays scPicture out over the scratch array, for a picture of width x height
 * in format; the array grows to size bytes when it is smaller. Also undoes
 * the re-pointing of a zero-copy picture by the previous array. */
void zeltoStream::allocScArray(size_t size, AVPixelFormat format, int width, int height)
{
    if (!scArray || scArray->dims[0].size < size) {
        if (scArray)
            scArray->release();
        size_t dims[1] = {size};
        scArray = pNDArrayPool->alloc(1, dims, NDInt8, 0, nullptr);
    }
    if (!scArray)
        return;
    av_image_fill_arrays(scPicture->data, scPicture->linesize,
                         static_cast<uint8_t *>(scArray->pData), format, width, height, 1);
    scPicture->width = width;
    scPicture->height = height;
    scPicture->format = format;
    scPicture->color_range = zeltoColorRange(format);
}

/* The encoder for a ZELTO_ENCODER value; a change of value replaces the one
 * in use, which gives up its context and buffers. */
zeltoJpegEncoder *zeltoStream::encoderOf(int kind)
{
    if (kind != zeltoEncoderTurboJpeg)
        kind = zeltoEncoderLibavcodec;
    if (!encoder || kind != encoderKind) {
        encoder = zeltoJpegEncoderMaker(kind, codec, pasynUserSelf, driverName);
        encoderKind = kind;
    }
    return encoder.get();
}

/* Brings the picture to show (from the levels stage) into scPicture, as the
 * JPEG encoder takes it: handed over as it is when the encoder takes its
 * format at its size, and converted otherwise. */
int zeltoStream::jpegPicture(uint8_t *data, const zeltoArrayPicture &picture, int threads)
{
    static const char *functionName = "processCallbacks";
    int width = encoder->width(), height = encoder->height();
    bool atSize = (int)picture.width == width && (int)picture.height == height;
    AVPixelFormat format = encoder->pictureFormat(picture.format, atSize);
    if (atSize && format == picture.format) {
        zeltoPointFrame(scPicture, data, picture.rowBytes, width, height, format);
        return asynSuccess;
    }

    size_t size = (size_t)width * height;
    int pictureBytes = av_image_get_buffer_size(format, width, height, 1);
    if (pictureBytes < 0 || (size_t)pictureBytes > 2 * size) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s:%s: the encoder's pixel format needs more than 2 bytes per pixel\n",
                  driverName, functionName);
        return asynError;
    }
    allocScArray(2 * size, format, width, height);
    if (!scArray) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: no scratch array from the pool\n",
                  driverName, functionName);
        return asynError;
    }
    return zeltoFormatPicture(data, picture, pasynUserSelf, driverName, inPicture, &ctx, width,
                              height, format, scPicture, threads);
}

/* Encodes scPicture and, when that gives a JPEG, copies it into a fresh pool
 * array (of at least one byte per pixel, more for a JPEG that needs it), makes
 * that the latest image and wakes every waiting connection; returns its size,
 * or 0 when on a failure the previous image stays. *encodeSeconds: the time
 * the encoder took. The encode and the copy run without mutex, so that a
 * connection asking for the current image (.index, a viewer's first part)
 * gets the previous one at once rather than waiting for the encode; mutex is
 * taken only to swap the published image, count the publication and signal. */
int zeltoStream::publish(int quality, double *encodeSeconds)
{
    static const char *functionName = "publish";
    double start = zeltoNow();
    const uint8_t *bytes = nullptr;
    size_t length = 0;
    int status = encoder->encode(scPicture, quality, &bytes, &length);
    *encodeSeconds = zeltoNow() - start;
    if (status < 0)
        return 0;
    if (length == 0 || length > (size_t)INT32_MAX) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: the encoder gave a JPEG of %lu bytes\n",
                  driverName, functionName, (unsigned long)length);
        return 0;
    }
    size_t pixels = (size_t)encoder->width() * encoder->height();
    size_t dims[1] = {length > pixels ? length : pixels};
    NDArray *pJpeg = pNDArrayPool->alloc(1, dims, NDInt8, 0, nullptr);
    if (!pJpeg) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: no array for the JPEG from the pool\n",
                  driverName, functionName);
        return 0;
    }
    memcpy(pJpeg->pData, bytes, length);
    pJpeg->dims[0].size = length;

    pthread_mutex_lock(&mutex);
    NDArray *previous = jpeg;
    jpeg = pJpeg;
    published++;
    tarnweb::waitlist_wake_all(waiters);
    pthread_mutex_unlock(&mutex);
    /* Connections that took the previous image hold their own references. */
    if (previous)
        previous->release();
    encodes.note(zeltoNow(), 1);
    return (int)length;
}

/* Entered with the port locked. The parameters are read under it; the port is
 * then released for the conversion and encoding, so that parameter writes are
 * not held up, and taken again to post the callbacks. Lock order: port, then
 * mutex; the port is never requested while mutex is held.
 *
 * Two encoders may run, each only while it is wanted: the JPEG one while a
 * JPEG client is served or always-on is set, the H.264 one while an .mp4
 * viewer is connected. Both start from the same picture to show. */
void zeltoStream::processCallbacks(NDArray *pArray)
{
    static const char *functionName = "processCallbacks";
    /* What the codec libraries say while they work for this stream. */
    zeltoCodecLogScope codecLog(pasynUserSelf, driverName);
    int quality = 0, falseColor = 0, alwaysOn = 0, maxw = 0, maxh = 0, threadSetting = 0;
    int encoderSetting = 0;
    zeltoLook look = {zeltoLevelFullRange, 0, 0, 0};
    zeltoH264Settings h264Settings = {0, 0, 0, 0, 0};

    beginProcessCallbacks(pArray);

    pthread_mutex_lock(&mutex);
    int clients = nclients;
    pthread_mutex_unlock(&mutex);
    setIntegerParam(zeltoServerClients, clients);
    int mp4Clients = mp4Fanout->viewers();
    setIntegerParam(zeltoServerH264Clients, mp4Clients);

    getIntegerParam(zeltoServerQuality, &quality);
    getIntegerParam(zeltoServerFalseCol, &falseColor);
    getIntegerParam(zeltoServerAlwaysOn, &alwaysOn);
    getIntegerParam(zeltoServerMaxW, &maxw);
    getIntegerParam(zeltoServerMaxH, &maxh);
    getIntegerParam(zeltoServerThreads, &threadSetting);
    getIntegerParam(zeltoServerEncoder, &encoderSetting);
    getIntegerParam(zeltoServerLevelMode, &look.levelMode);
    getDoubleParam(zeltoServerLevelMin, &look.levelMin);
    getDoubleParam(zeltoServerLevelMax, &look.levelMax);
    getIntegerParam(zeltoServerH264Bitrate, &h264Settings.bitrate);
    getIntegerParam(zeltoServerH264Gop, &h264Settings.gop);
    look.falseColour = falseColor;

    bool jpegWanted = clients > 0 || alwaysOn != 0;
    bool h264Wanted = mp4Clients > 0;
    if (!h264Wanted)
        stopH264();
    if (!jpegWanted && !h264Wanted) {
        /* Nothing is encoded, but the rates fall to what they are now. */
        if (updateStatistics(zeltoNow()))
            callParamCallbacks(0, 0);
        return;
    }

    unlock();

    double arrival = zeltoNow();
    zeltoArrayPicture source;
    zeltoDescribeArray(pArray, &source);
    size_t sourceWidth = source.width, sourceHeight = source.height;
    int width = sourceWidth <= (size_t)INT32_MAX ? (int)sourceWidth : 0;
    int height = sourceHeight <= (size_t)INT32_MAX ? (int)sourceHeight : 0;
    if (!zeltoFitSize(&width, &height, maxw, maxh)) {
        asynPrint(
            pasynUserSelf, ASYN_TRACE_ERROR,
            "%s:%s: cannot encode an array of %d dimensions, %lu x %lu, within bounds %d x %d\n",
            driverName, functionName, pArray->ndims, (unsigned long)sourceWidth,
            (unsigned long)sourceHeight, maxw, maxh);
        lock();
        return;
    }

    int encodedWidth = width, encodedHeight = height;
    zeltoEnlargeToMinimumArea(&encodedWidth, &encodedHeight);
    zeltoThreadCounts threads = zeltoChooseThreads(
        threadSetting, (long)sourceWidth * (long)sourceHeight, (long)encodedWidth * encodedHeight);
    if (jpegWanted && !encoderOf(encoderSetting)->prepare(width, height, threads.encode))
        jpegWanted = false;
    if (!jpegWanted && !h264Wanted) {
        lock();
        return;
    }
    h264Settings.width = width;
    h264Settings.height = height;
    zeltoH264Size(&h264Settings.width, &h264Settings.height);
    h264Settings.threads = threads.scale;

    /* The levels stage makes the picture at the size of the encoder that
     * takes it; with both, at the JPEG's (the H.264 picture then differs by
     * a pixel at most). */
    int showWidth = jpegWanted ? encoder->width() : h264Settings.width;
    int showHeight = jpegWanted ? encoder->height() : h264Settings.height;
    double formatStart = zeltoNow();
    uint8_t *shownData = nullptr;
    zeltoArrayPicture shown;
    if (levels.picture(pArray, look, formatStart, pasynUserSelf, driverName, inPicture, showWidth,
                       showHeight, threads.scale, &shownData, &shown) != asynSuccess ||
        (jpegWanted && jpegPicture(shownData, shown, threads.scale) != asynSuccess)) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s:%s: Could not format array for correct pix_fmt for codec\n", driverName,
                  functionName);
        lock();
        return;
    }

    if (jpegWanted) {
        double formatSeconds = zeltoNow() - formatStart, encodeSeconds = 0;
        int jpegBytes = publish(quality, &encodeSeconds);
        if (jpegBytes > 0) {
            lastJpegBytes = jpegBytes;
            lastEncodeMs = (formatSeconds + encodeSeconds) * 1e3;
        }
        /* For latency measurements: which array became which image, and when
         * the array was made (its time stamp). */
        if (jpegBytes > 0)
            asynPrint(pasynUserSelf, ASYN_TRACE_FLOW,
                      "%s:%s: published array %d, time stamp %.6f, %d bytes\n", driverName,
                      functionName, pArray->uniqueId, pArray->timeStamp, jpegBytes);
    }
    if (h264Wanted)
        encodeH264(shownData, shown, h264Settings, arrival, threads.scale);

    lock();
    setDoubleParam(zeltoServerLevelMinRbv, levels.windowMin());
    setDoubleParam(zeltoServerLevelMaxRbv, levels.windowMax());
    setIntegerParam(zeltoServerFalseColRbv, levels.mapInUse());
    updateStatistics(zeltoNow());
    callParamCallbacks(0, 0);
}

/* With the port locked: the statistics parameters, when the last update is
 * ZELTO_STATISTICS_PERIOD old; true when they were set. */
bool zeltoStream::updateStatistics(double now)
{
    if (now - statisticsTime < ZELTO_STATISTICS_PERIOD)
        return false;
    statisticsTime = now;
    setDoubleParam(zeltoServerEncodeRate, encodes.perSecond(now));
    setIntegerParam(zeltoServerJpegSize, lastJpegBytes);
    setDoubleParam(zeltoServerEncodeTime, lastEncodeMs);
    setDoubleParam(zeltoServerSendRate, sentBytes.perSecond(now));
    setIntegerParam(zeltoServerDroppedParts, (int)droppedParts.load());
    return true;
}

double zeltoStream::encodeRate()
{
    return encodes.perSecond(zeltoNow());
}

int zeltoStream::viewers()
{
    pthread_mutex_lock(&mutex);
    int n = nclients;
    pthread_mutex_unlock(&mutex);
    return n;
}

/* Called with the port locked (asynPortDriver's contract for writes). */
asynStatus zeltoStream::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    if (limits.checkInt(pasynUser, driverName, &value) != asynSuccess)
        return asynError;
    return NDPluginDriver::writeInt32(pasynUser, value);
}

asynStatus zeltoStream::writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                                   size_t *nActual)
{
    if (limits.checkWritable(pasynUser, driverName, "writeOctet") != asynSuccess)
        return asynError;
    return NDPluginDriver::writeOctet(pasynUser, value, maxChars, nActual);
}

asynStatus zeltoStream::writeFloat64(asynUser *pasynUser, epicsFloat64 value)
{
    static const char *functionName = "writeFloat64";
    int function = pasynUser->reason;
    if (limits.checkWritable(pasynUser, driverName, functionName) != asynSuccess)
        return asynError;
    if (function == zeltoServerLevelMin || function == zeltoServerLevelMax) {
        double low = 0, high = 0;
        getDoubleParam(zeltoServerLevelMin, &low);
        getDoubleParam(zeltoServerLevelMax, &high);
        (function == zeltoServerLevelMin ? low : high) = value;
        if (!std::isfinite(value) || high <= low) {
            snprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                     "%s:%s: level window %g to %g refused: the maximum must be above the "
                     "minimum; the window stays",
                     driverName, functionName, low, high);
            return asynError;
        }
    }
    return NDPluginDriver::writeFloat64(pasynUser, value);
}
