/* The video file plugin's file operations: choosing container and codec from
 * the file name (or from the scheme of a network destination), opening the
 * encoder with the parameters' settings, converting and encoding each array,
 * and finishing the file; ending a publication whose server failed; also its
 * shell command and registrar. */
#include "zeltoFile.h"
#include "zeltoCodecLog.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <epicsExit.h>
#include <epicsExport.h>
#include <iocsh.h>

#include "zeltoCommon.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

static const char *driverName = "zeltoFile";

/* libavutil's text for an AVERROR code (the system's for errno values). */
static std::string zeltoErrorText(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(error, text, sizeof text);
    return text;
}

/* "what name: detail" in at most size characters: a name too long loses its
 * start (to "..."), so that the end of the name and the reason stay. */
static std::string zeltoFitMessage(const char *what, const std::string &name,
                                   const std::string &detail, size_t size)
{
    std::string head = std::string(what) + " ", tail = ": " + detail;
    if (head.size() + name.size() + tail.size() <= size)
        return head + name + tail;
    static const std::string elided = "...";
    size_t room = size > head.size() + tail.size() + elided.size()
                      ? size - head.size() - tail.size() - elided.size()
                      : 0;
    std::string message = head + elided + name.substr(name.size() - std::min(room, name.size())) +
                          tail;
    return message.substr(0, size);
}

zeltoFileCalls zeltoFileLibrary = {
    av_guess_format,
    avformat_alloc_output_context2,
    avformat_new_stream,
    avcodec_find_encoder,
    avcodec_find_encoder_by_name,
    avcodec_alloc_context3,
    avcodec_parameters_from_context,
};

/* Initial parameter values: a fresh plugin writes a playable file. */
static const int defaultBitrate = 4000000;
static const int defaultFPS = 25;
static const int defaultWidth = 640;
static const int defaultHeight = 480;
/* Key frames every 12 pictures in a file: the interval files always had. */
static const int fileKeyFrameInterval = 12;

/* What operators may write; a value outside is refused and the previous one
 * stays. Frame rate: the time base 1/FPS needs at least 1, and 1000 is beyond
 * any detector stream worth a video file. Bit rate: encoders cannot keep to
 * less than 1 kbit/s, and more than 1 Gbit/s outruns the disks. Picture size:
 * 4:2:0 pictures have even sides, 16384 is the largest that H.264 levels
 * allow, and the work buffers (6 bytes a pixel) stay within 1.6 GB. Key-frame
 * interval: clamped, 0 (automatic, as any value below) to one second's worth at
 * the highest frame rate. */
const std::vector<zeltoLimit> &zeltoFileLimits()
{
    static const std::vector<zeltoLimit> limits = {
        {zeltoFileBitrateString, zeltoLimitRefuse, 1000, 1000000000, false},
        {zeltoFileFPSString, zeltoLimitRefuse, 1, 1000, false},
        {zeltoFileWidthString, zeltoLimitRefuse, 2, 16384, true},
        {zeltoFileHeightString, zeltoLimitRefuse, 2, 16384, true},
        {zeltoFileGOPString, zeltoLimitClamp, 0, 1000, false},
    };
    return limits;
}

/* Every zeltoFile there is, for the exit handler; never destroyed, as plugins
 * may be deleted while the process ends. */
struct zeltoFileRegistry {
    std::mutex mutex;
    std::vector<zeltoFile *> plugins;
};
static zeltoFileRegistry &registry()
{
    static zeltoFileRegistry *plugins = new zeltoFileRegistry;
    return *plugins;
}

/* At IOC exit (epicsExit: the shell's exit, the end of its input, the stop
 * signals), before the process ends: every recording is finished. */
static void finishRecordingsAtExit(void *)
{
    zeltoFileRegistry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    for (zeltoFile *plugin : r.plugins)
        plugin->finishRecording();
}

static void enterRegistry(zeltoFile *plugin)
{
    static std::once_flag handlerInstalled;
    std::call_once(handlerInstalled, [] { epicsAtExit(finishRecordingsAtExit, nullptr); });
    zeltoFileRegistry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.plugins.push_back(plugin);
}

static void leaveRegistry(zeltoFile *plugin)
{
    zeltoFileRegistry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.plugins.erase(std::remove(r.plugins.begin(), r.plugins.end(), plugin), r.plugins.end());
}

zeltoFile::zeltoFile(const char *portName, int queueSize, int blockingCallbacks,
                     const char *NDArrayPort, int NDArrayAddr, int priority, int stackSize)
    /* 1 address, 2 pool buffers, no memory limit, the generic-pointer
     * interface, a port that can block, auto-connect, one thread. */
    : NDPluginFile(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr, 1, 2,
                   (size_t)-1, asynGenericPointerMask, asynGenericPointerMask, ASYN_CANBLOCK, 1,
                   priority, zeltoPluginStackSize(stackSize), 1)
{
    createParam(zeltoFileBitrateString, asynParamInt32, &zeltoFileBitrate);
    createParam(zeltoFileFPSString, asynParamInt32, &zeltoFileFPS);
    createParam(zeltoFileHeightString, asynParamInt32, &zeltoFileHeight);
    createParam(zeltoFileWidthString, asynParamInt32, &zeltoFileWidth);
    createParam(zeltoFileGOPString, asynParamInt32, &zeltoFileGOP);
    setIntegerParam(zeltoFileBitrate, defaultBitrate);
    setIntegerParam(zeltoFileFPS, defaultFPS);
    setIntegerParam(zeltoFileHeight, defaultHeight);
    setIntegerParam(zeltoFileWidth, defaultWidth);
    setIntegerParam(zeltoFileGOP, 0);
    limits = zeltoLimits(this, zeltoFileLimits());

    setStringParam(NDPluginDriverPluginType, driverName);
    supportsMultipleArrays = 0;
    zeltoInitialise();

    codec = nullptr;
    c = nullptr;
    inPicture = nullptr;
    scPicture = nullptr;
    scArray = nullptr;
    packet = nullptr;
    ctx = nullptr;
    outSize = 0;
    needStop = 0;
    fmt = nullptr;
    oc = nullptr;
    video_st = nullptr;
    nextPts = 0;
    network = false;
    fileDevice = 0;
    fileInode = 0;
    arraysInFile = 0;
    framesInFile = 0;
    writeStopped = false;
    finishedEarly = false;
    enterRegistry(this);
}

/* Array delivery stops before anything the file operations use goes away; a
 * file still open is finished so that it keeps every array written. */
zeltoFile::~zeltoFile()
{
    leaveRegistry(this);
    shutdownPortDriver();
    closeFile();
    sws_freeContext(ctx);
}

/* Reading files back is not offered. */
asynStatus zeltoFile::readFile(NDArray **)
{
    return asynError;
}

/* The image codec a file name implies, or AV_CODEC_ID_NONE. libavformat no
 * longer exports av_guess_image2_codec: a name is an image name when its
 * extension is one of the image2 muxer's, and av_guess_codec on that muxer then
 * gives the codec of that image type. */
static enum AVCodecID guessImageCodec(const AVOutputFormat *image2, const char *fileName)
{
    if (!image2 || !image2->extensions || !av_match_ext(fileName, image2->extensions))
        return AV_CODEC_ID_NONE;
    return av_guess_codec(image2, nullptr, fileName, nullptr, AVMEDIA_TYPE_VIDEO);
}

/* Whether one file of this name takes many arrays: every name but an image
 * name, whose files take one array each. A network destination is one stream
 * whatever its last part looks like. */
static bool takesManyArrays(const char *fileName)
{
    if (zeltoIsNetworkDestination(fileName))
        return true;
    const AVOutputFormat *image2 = zeltoFileLibrary.guessFormat("image2", nullptr, nullptr);
    return guessImageCodec(image2, fileName) == AV_CODEC_ID_NONE;
}

/* The base reads supportsMultipleArrays before it opens a file, to choose
 * between one file for the whole capture or stream and a file per array; so
 * the flag follows the file name as soon as the name's parts are written, and
 * again when a capture starts or captured arrays are written. It stays while
 * a stream is under way: the base closes that stream's file by it. Called
 * with the port locked. */
void zeltoFile::decideMultipleArrays()
{
    epicsInt32 mode = 0, capture = 0;
    getIntegerParam(NDFileWriteMode, &mode);
    getIntegerParam(NDFileCapture, &capture);
    if (mode == NDFileModeStream && capture)
        return;
    char name[4096];
    if (createFileName(sizeof name, name) != asynSuccess)
        return;
    supportsMultipleArrays = takesManyArrays(name) ? 1 : 0;
}

asynStatus zeltoFile::writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                                 size_t *nActual)
{
    int function = pasynUser->reason;
    std::string text(value ? value : "", value ? strnlen(value, maxChars) : 0);
    asynStatus status;
    /* A network destination is no directory: it is kept as written, without
     * the "/" a directory gets (which would end up in a query such as
     * srt://host:port?streamid=name) and without a look at the file system. */
    if (function == NDFilePath && zeltoIsNetworkDestination(text.c_str()))
        status = asynPortDriver::writeOctet(pasynUser, value, maxChars, nActual);
    else
        status = NDPluginFile::writeOctet(pasynUser, value, maxChars, nActual);
    if (status == asynSuccess &&
        (function == NDFilePath || function == NDFileName || function == NDFileTemplate))
        decideMultipleArrays();
    return status;
}

asynStatus zeltoFile::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    if (limits.checkInt(pasynUser, driverName, &value) != asynSuccess)
        return asynError;
    int function = pasynUser->reason;
    if ((function == NDFileCapture && value) || function == NDWriteFile)
        decideMultipleArrays();
    unsigned long since = failureCount();
    asynStatus status = NDPluginFile::writeInt32(pasynUser, value);
    reportFailure(since);
    return status;
}

/* Called with the port locked; the base opens, writes and closes with it
 * unlocked, and a failure there is reported here. */
void zeltoFile::processCallbacks(NDArray *pArray)
{
    unsigned long since = failureCount();
    NDPluginFile::processCallbacks(pArray);
    reportFailure(since);
}

/* Sets fmt and the video codec id from the file name: an image name gives the
 * image2 muxer (one array per file), any other name the container it names,
 * AVI when it names none. Returns 0, or -1 when no format was found. */
int zeltoFile::chooseFormat(const char *fileName, enum AVCodecID *codecId)
{
    if (const char *container = zeltoNetworkContainer(fileName)) {
        /* A live stream for any streaming server: H.264 in the container
         * that the scheme carries. */
        fmt = zeltoFileLibrary.guessFormat(container, nullptr, nullptr);
        *codecId = AV_CODEC_ID_H264;
        return fmt ? 0 : -1;
    }
    const AVOutputFormat *image2 = zeltoFileLibrary.guessFormat("image2", nullptr, nullptr);
    enum AVCodecID imageCodec = guessImageCodec(image2, fileName);
    if (imageCodec != AV_CODEC_ID_NONE) {
        fmt = image2;
        *codecId = zeltoFileLibrary.findEncoder(imageCodec) ? imageCodec : fmt->video_codec;
        return 0;
    }
    fmt = zeltoFileLibrary.guessFormat(nullptr, fileName, nullptr);
    if (!fmt)
        fmt = zeltoFileLibrary.guessFormat("avi", nullptr, nullptr);
    if (!fmt)
        return -1;
    *codecId = fmt->video_codec;
    /* Players of AVI files know msmpeg4v2 better than MPEG-4 part 2. */
    if (*codecId == AV_CODEC_ID_MPEG4 && av_match_ext(fileName, "avi"))
        *codecId = AV_CODEC_ID_MSMPEG4V2;
    return 0;
}

/* Creates and opens the encoder context c for the file's stream, with the
 * settings from the parameters, and describes the stream by it. */
asynStatus zeltoFile::setupEncoder(const AVCodec *encoder, const zeltoLibraryErrors &libraryErrors)
{
    static const char *functionName = "openFile";
    c = zeltoFileLibrary.allocCodecContext(encoder);
    if (!c) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: Memory error: Cannot allocate context\n",
                  driverName, functionName);
        return failOpen("Cannot allocate context");
    }
    /* The base calls openFile with the port unlocked. */
    int bitrate = 0, fps = 0, width = 0, height = 0, gop = 0;
    lock();
    getIntegerParam(0, zeltoFileBitrate, &bitrate);
    getIntegerParam(0, zeltoFileFPS, &fps);
    getIntegerParam(0, zeltoFileWidth, &width);
    getIntegerParam(0, zeltoFileHeight, &height);
    getIntegerParam(0, zeltoFileGOP, &gop);
    unlock();
    c->codec_type = AVMEDIA_TYPE_VIDEO;
    c->codec_id = encoder->id;
    c->bit_rate = bitrate;
    c->framerate = AVRational{fps, 1};
    c->width = width;
    c->height = height;
    c->pix_fmt = zeltoChoosePixelFormat(encoder, AV_PIX_FMT_YUV420P);
    if (network) {
        if (fps < 1) {
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                      "%s:%s: a live stream needs ZELTO_FPS of at least 1\n", driverName,
                      functionName);
            return failOpen("a live stream needs ZELTO_FPS of at least 1");
        }
        /* Times from arrival, in milliseconds; ZELTO_FPS is the nominal rate. */
        c->time_base = zeltoArrivalClock::timeBase();
        zeltoTuneForLive(c, gop > 0 ? gop : fps);
    } else {
        c->time_base = AVRational{1, fps};
        c->gop_size = gop > 0 ? gop : fileKeyFrameInterval;
    }
    if (fmt->flags & AVFMT_GLOBALHEADER)
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    /* The MJPEG encoder takes limited-range YUV420P only when told that
     * unofficial streams are fine; ffmpeg's decoders read them. */
    if (encoder->id == AV_CODEC_ID_MJPEG && c->pix_fmt == AV_PIX_FMT_YUV420P)
        c->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;

    int ret = avcodec_open2(c, encoder, nullptr);
    if (ret < 0) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: could not open codec\n", driverName,
                  functionName);
        return failOpen("could not open codec: " + libraryErrors.reasonOr(zeltoErrorText(ret)));
    }
    video_st->time_base = c->time_base;
    video_st->avg_frame_rate = c->framerate;
    ret = zeltoFileLibrary.parametersFromContext(video_st->codecpar, c);
    if (ret < 0) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: Invalid output format parameters\n",
                  driverName, functionName);
        return failOpen("Invalid output format parameters: " + zeltoErrorText(ret));
    }
    return asynSuccess;
}

asynStatus zeltoFile::openFile(const char *fileName, NDFileOpenMode_t openMode, NDArray *)
{
    zeltoCodecLogScope codecLog(pasynUserSelf, driverName);
    static const char *functionName = "openFile";
    if (openMode & (NDFileModeRead | NDFileModeAppend))
        return asynError;
    /* The base closes a file before it opens the next; should it not, the
     * open file is finished rather than lost. */
    if (needStop)
        closeFile();
    network = zeltoIsNetworkDestination(fileName);
    destination = fileName;
    writeStopped = false;
    zeltoLibraryErrors libraryErrors;

    enum AVCodecID codecId = AV_CODEC_ID_NONE;
    if (chooseFormat(fileName, &codecId) != 0) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s:%s: Could not find suitable output format for '%s'\n", driverName,
                  functionName, fileName);
        return failOpen("Could not find suitable output format");
    }
    /* Also sets oc->url to a copy of the whole file name. */
    int ret = zeltoFileLibrary.allocOutputContext(&oc, fmt, nullptr, fileName);
    if (ret < 0 || !oc) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: Memory error: Cannot allocate context\n",
                  driverName, functionName);
        return failOpen("Cannot allocate context: " +
                        zeltoErrorText(ret < 0 ? ret : AVERROR(ENOMEM)));
    }
    /* Nothing that waits on a server may hold the plugin up for long; files
     * wait on no peer. */
    if (network) {
        oc->interrupt_callback = deadline.callback();
    } else {
        deadline.disarm();
    }
    if (codecId == AV_CODEC_ID_NONE) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: Selected codec cannot write video\n",
                  driverName, functionName);
        return failOpen("Selected codec cannot write video");
    }
    video_st = zeltoFileLibrary.newStream(oc, nullptr);
    if (!video_st) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: Could not alloc stream\n", driverName,
                  functionName);
        return failOpen("Could not alloc stream");
    }
    codec = zeltoFileLibrary.findEncoder(codecId);
    if (!codec) {
        printf("Codec cannot be found, trying msmpeg4v2\n");
        codec = zeltoFileLibrary.findEncoderByName("msmpeg4v2");
    }
    if (!codec) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: Could not open any codecs\n", driverName,
                  functionName);
        return failOpen("Could not open any codecs");
    }
    if (setupEncoder(codec, libraryErrors) != asynSuccess)
        return asynError;
    av_dump_format(oc, 0, network ? zeltoShownDestination(fileName).c_str() : fileName, 1);

    /* Room for the converted picture in any pixel format of up to 48 bits. */
    outSize = (size_t)c->width * (size_t)c->height * 6;
    int pictureSize = av_image_get_buffer_size(c->pix_fmt, c->width, c->height, 1);
    if (pictureSize > 0 && (size_t)pictureSize > outSize)
        outSize = (size_t)pictureSize;
    size_t dims[1] = {outSize};
    scArray = pNDArrayPool->alloc(1, dims, NDInt8, 0, nullptr);
    inPicture = av_frame_alloc();
    scPicture = av_frame_alloc();
    packet = av_packet_alloc();
    if (!scArray || !inPicture || !scPicture || !packet) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: error allocating arrays\n", driverName,
                  functionName);
        return failOpen("error allocating arrays of " + std::to_string(outSize) + " bytes");
    }
    /* The encoder copies a picture that owns no buffer, so the planes may point
     * into scArray, the incoming array or the neutral chroma buffer. */
    scPicture->format = c->pix_fmt;
    scPicture->color_range = zeltoColorRange(c->pix_fmt);
    scPicture->width = c->width;
    scPicture->height = c->height;

    if (openOutput(fileName, functionName, libraryErrors) != asynSuccess)
        return asynError;
    nextPts = 0;
    arrivals.restart();
    arraysInFile = 0;
    framesInFile = 0;
    finishedEarly = false;
    needStop = 1;
    return asynSuccess;
}

/* Opens where the bytes of the container built for fileName go, and writes
 * its header: a plain file through zeltoFileOutput, any other destination
 * through libavformat. A network destination is connected to here (by the
 * muxer itself for rtsp://), within the time limit. A failure is noted with
 * its reason for WRITE_MESSAGE. */
asynStatus zeltoFile::openOutput(const char *fileName, const char *functionName,
                                 const zeltoLibraryErrors &libraryErrors)
{
    if (network)
        deadline.arm();
    if (!(fmt->flags & AVFMT_NOFILE)) {
        int ret = !network && zeltoFileOutput::takes(fileName)
                      ? output.open(fileName, &oc->pb)
                      : avio_open2(&oc->pb, fileName, AVIO_FLAG_WRITE, &oc->interrupt_callback,
                                   nullptr);
        if (ret < 0) {
            if (network) {
                networkFailed("connecting to", ret, functionName);
                return failOpenWith(stopReason);
            }
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: error opening file %s\n", driverName,
                      functionName, fileName);
            return failOpen(zeltoErrorText(ret));
        }
    }
    filePath.clear();
    struct stat opened;
    if (!network && !(fmt->flags & AVFMT_NOFILE) && stat(fileName, &opened) == 0) {
        filePath = fileName;
        fileDevice = opened.st_dev;
        fileInode = opened.st_ino;
    }
    AVDictionary *options = nullptr;
    /* One picture per image file: the image2 muxer writes to the name as given
     * instead of reading it as a numbered pattern. */
    if (strcmp(fmt->name, "image2") == 0)
        av_dict_set(&options, "update", "1", 0);
    /* A live FLV stream cannot be rewound to note its length at the end. */
    if (network && strcmp(fmt->name, "flv") == 0)
        av_dict_set(&options, "flvflags", "no_duration_filesize", 0);
    if (network)
        deadline.arm();
    int ret = avformat_write_header(oc, &options);
    av_dict_free(&options);
    if (ret >= 0 && output.owns(oc->pb))
        ret = output.flush();
    if (ret < 0) {
        if (network) {
            networkFailed("connecting to", ret, functionName);
            return failOpenWith(stopReason);
        }
        printf("Could not write header for output file (incorrect codec parameters ?)");
        fflush(stdout);
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: error writing header of %s\n",
                  driverName, functionName, fileName);
        std::string reason = output.owns(oc->pb) && !output.reason().empty()
                                 ? output.reason()
                                 : libraryErrors.reasonOr(zeltoErrorText(ret));
        return failOpen("could not write header: " + reason);
    }
    return asynSuccess;
}

/* Closes what openOutput opened; 0, or the error of the last bytes. */
int zeltoFile::closeOutput()
{
    if (!oc || !oc->pb)
        return 0;
    if (output.owns(oc->pb))
        return output.close(&oc->pb);
    return avio_closep(&oc->pb);
}

/* Hands frame to the encoder (null: end of stream, drains it) and writes every
 * packet it returns. Once a packet could not go out (writeStopped), the
 * encoder's further packets are dropped: the file ends with the last packet it
 * holds. asynError when the encoder fails or a packet is lost. */
asynStatus zeltoFile::encodeAndWrite(AVFrame *frame, const char *functionName)
{
    asynStatus status = asynSuccess;
    int ret = avcodec_send_frame(c, frame);
    if (ret < 0 && ret != AVERROR_EOF) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: Error while encoding video frame\n",
                  driverName, functionName);
        return asynError;
    }
    while ((ret = avcodec_receive_packet(c, packet)) == 0) {
        if (writeStopped) {
            av_packet_unref(packet);
            status = asynError;
        } else if (!writePacket(functionName)) {
            status = asynError;
        }
    }
    if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: Error while encoding video frame\n",
                  driverName, functionName);
        status = asynError;
    }
    return status;
}

/* Writes the encoder's packet out, with the encoder's own times in the
 * stream's time base. A plain file first takes the disk space the packet and
 * the trailer need, and every packet is flushed to it, so that a packet either
 * is in the file whole or never went to the muxer. False, after the first
 * failure has stopped the writing, when it found no room or could not be
 * written or sent. */
bool zeltoFile::writePacket(const char *functionName)
{
    av_packet_rescale_ts(packet, c->time_base, video_st->time_base);
    packet->stream_index = video_st->index;
    bool plainFile = output.owns(oc->pb);
    int ret = plainFile ? output.reserveForPacket(packet->size, framesInFile + 1) : 0;
    if (ret == 0) {
        if (network)
            deadline.arm();
        ret = av_interleaved_write_frame(oc, packet); /* takes the packet, also on failure */
    } else {
        av_packet_unref(packet);
    }
    if (ret == 0 && plainFile)
        ret = output.flush();
    if (ret != 0) {
        /* A server that is gone or takes nothing ends the publication. */
        if (network)
            networkFailed("sending to", ret, functionName);
        else
            stopWriting(functionName, ret, plainFile ? output.reason() : std::string(), false);
        return false;
    }
    framesInFile++;
    return true;
}

/* The first packet that could not go into the file: nothing more is written,
 * and the failure is traced once (unless the caller has traced it). */
void zeltoFile::stopWriting(const char *functionName, int error, const std::string &reason,
                            bool traced)
{
    if (writeStopped)
        return;
    writeStopped = true;
    stopReason = reason.empty() ? zeltoErrorText(error) : reason;
    if (!traced)
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: Error while writing video frame\n",
                  driverName, functionName);
}

/* A network operation failed: the publication's first failure stops it, and
 * is traced once with the reason WRITE_MESSAGE then shows. */
void zeltoFile::networkFailed(const char *what, int error, const char *functionName)
{
    if (writeStopped)
        return;
    writeStopped = true;
    stopReason = zeltoNetworkFailure(what, destination.c_str(), error, deadline);
    asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: %s\n", driverName, functionName,
              stopReason.c_str());
}

asynStatus zeltoFile::writeFile(NDArray *pArray)
{
    zeltoCodecLogScope codecLog(pasynUserSelf, driverName);
    static const char *functionName = "writeFile";
    if (!needStop) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: video stream not setup properly\n",
                  driverName, functionName);
        return asynError;
    }
    /* The file ended at a failed write, which was reported then. */
    if (finishedEarly)
        return asynError;
    /* A live picture's time is that of its arrival, before any conversion. */
    int64_t arrival = network ? arrivals.next() : 0;
    /* A zero-copy conversion leaves the planes on the last array's pixels and
     * the neutral buffer: point them back at the plugin's own buffer. */
    av_image_fill_arrays(scPicture->data, scPicture->linesize,
                         static_cast<uint8_t *>(scArray->pData), c->pix_fmt, c->width, c->height, 1);
    if (formatArray(pArray, pasynUserSelf, driverName, inPicture, &ctx, c, scPicture) != 0) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s:%s: Could not format array for correct pix_fmt for codec\n", driverName,
                  functionName);
        return asynError;
    }
    arraysInFile++;
    if (!fileStillThere(functionName)) {
        stopWriting(functionName, AVERROR(ENOENT),
                    "the file was removed or renamed (or its directory)", true);
    } else {
        scPicture->pts = network ? arrival : nextPts++;
        asynStatus status = encodeAndWrite(scPicture, functionName);
        if (!writeStopped)
            return status;
    }
    /* Finished now, as far as it goes: what it holds is kept whatever comes;
     * the port's side then ends the capture (reportFailure). */
    finishOutput(functionName);
    noteFailure(network ? stopReason
                        : failureMessage("error writing file",
                                         stopReason + "; the recording stopped" + holding()),
                true);
    finishedEarly = true;
    return asynError;
}

/* Whether the open file's name still leads to the file written: false, with a
 * message, once its directory is gone or the name was taken away, as the
 * pictures written from then on would be lost when the file is closed. */
bool zeltoFile::fileStillThere(const char *functionName)
{
    if (filePath.empty())
        return true;
    struct stat now;
    if (stat(filePath.c_str(), &now) == 0 && now.st_dev == fileDevice && now.st_ino == fileInode)
        return true;
    asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
              "%s:%s: file %s is gone (its directory was removed or it was renamed)\n", driverName,
              functionName, filePath.c_str());
    return false;
}

asynStatus zeltoFile::closeFile()
{
    zeltoCodecLogScope codecLog(pasynUserSelf, driverName);
    static const char *functionName = "closeFile";
    if (!needStop)
        return asynError;
    needStop = 0;
    if (finishedEarly) {
        finishedEarly = false;
        return asynSuccess;
    }
    if (finishOutput(functionName))
        return asynSuccess;
    asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: error finishing file\n", driverName,
              functionName);
    noteFailure(network ? stopReason : failureMessage("error closing file", stopReason + holding()),
                true);
    return asynError;
}

/* Ends the open output: the pictures the encoder still holds back (unless
 * writing stopped), the container's end (into space already held, for a plain
 * file) and the output closed; then releases everything. A publication whose
 * server failed gets no more time: whatever still needs the server fails at
 * once. False when a packet or the end did not go out. */
bool zeltoFile::finishOutput(const char *functionName)
{
    if (!writeStopped)
        encodeAndWrite(nullptr, functionName);
    bool complete = !writeStopped;
    zeltoLibraryErrors libraryErrors;
    if (network && !writeStopped)
        deadline.arm();
    int ret = av_write_trailer(oc);
    if (network && !writeStopped)
        deadline.arm();
    int closed = closeOutput();
    if (ret >= 0)
        ret = closed;
    if (ret < 0) {
        if (complete && network)
            stopReason = zeltoNetworkFailure("ending the stream to", destination.c_str(), ret,
                                             deadline);
        else if (complete)
            stopReason = libraryErrors.reasonOr(output.reason().empty() ? zeltoErrorText(ret)
                                                                        : output.reason());
        if (!network)
            stopReason += "; the file could not be finished";
        complete = false;
    }
    if (complete && !fileStillThere(functionName)) {
        stopReason = "the file was removed or renamed (or its directory)";
        complete = false;
    }
    freeFile();
    return complete;
}

/* Releases everything an open file, or a failed open, built; the scaler
 * context stays for the next file. */
void zeltoFile::freeFile()
{
    avcodec_free_context(&c);
    if (oc) {
        if (!(oc->oformat->flags & AVFMT_NOFILE))
            closeOutput();
        avformat_free_context(oc);
        oc = nullptr;
    }
    video_st = nullptr;
    filePath.clear();
    if (scArray) {
        scArray->release();
        scArray = nullptr;
    }
    av_frame_free(&inPicture);
    av_frame_free(&scPicture);
    av_packet_free(&packet);
    codec = nullptr;
}

/* A failed open: releases what it built and notes the reason; asynError. */
asynStatus zeltoFile::failOpen(const std::string &reason)
{
    return failOpenWith(failureMessage("error opening file", reason));
}

asynStatus zeltoFile::failOpenWith(const std::string &message)
{
    freeFile();
    noteFailure(message, false);
    return asynError;
}

/* "what name: detail" for WRITE_MESSAGE, the name as messages show it (a
 * network destination without its path and query, which may carry a key). */
std::string zeltoFile::failureMessage(const char *what, const std::string &detail)
{
    std::string name = network ? zeltoShownDestination(destination.c_str()) : destination;
    return zeltoFitMessage(what, name, detail, ZELTO_WRITE_MESSAGE_SIZE - 1);
}

/* How much of the recording the file holds. */
std::string zeltoFile::holding()
{
    return "; the file holds " + std::to_string(framesInFile) + " of the " +
           std::to_string(arraysInFile) + " arrays written";
}

/* Notes a failure for reportFailure. For a recording, the arrays written to
 * the file that it does not hold. */
void zeltoFile::noteFailure(const std::string &message, bool recording)
{
    std::lock_guard<std::mutex> guard(failureMutex);
    lastFailure.serial++;
    lastFailure.thread = std::this_thread::get_id();
    lastFailure.message = message.substr(0, ZELTO_WRITE_MESSAGE_SIZE - 1);
    lastFailure.recording = recording;
    lastFailure.lost = recording ? arraysInFile - framesInFile : 0;
}

unsigned long zeltoFile::failureCount()
{
    std::lock_guard<std::mutex> guard(failureMutex);
    return lastFailure.serial;
}

/* With the port locked, after a base operation that may have run file
 * operations: shows a failure they noted in WRITE_STATUS and WRITE_MESSAGE, in
 * place of the base's general message. A recording that failed ends its
 * Stream capture (as CAPTURE 0 does), and NUM_CAPTURED drops the arrays that
 * the finished file does not hold. Only the thread that ran the failed
 * operation does it: another one may get here while that one still waits for
 * the port, before the base has written its message. */
void zeltoFile::reportFailure(unsigned long since)
{
    zeltoFileFailure failure;
    {
        std::lock_guard<std::mutex> guard(failureMutex);
        if (lastFailure.serial <= since || lastFailure.thread != std::this_thread::get_id())
            return;
        failure = lastFailure;
    }
    epicsInt32 mode = 0, capture = 0, numCaptured = 0;
    getIntegerParam(NDFileWriteMode, &mode);
    getIntegerParam(NDFileCapture, &capture);
    if (failure.recording && mode == NDFileModeStream) {
        if (capture)
            endCapture();
        getIntegerParam(NDFileNumCaptured, &numCaptured);
        long kept = numCaptured - failure.lost;
        setIntegerParam(NDFileNumCaptured, kept > 0 ? (int)kept : 0);
    }
    setIntegerParam(NDFileWriteStatus, NDFileWriteError);
    setStringParam(NDFileWriteMessage, failure.message);
    callParamCallbacks();
}

/* Writes CAPTURE 0 as a client does, so that the base ends the capture its
 * way (closing a Stream recording's file). With the port locked. */
void zeltoFile::endCapture()
{
    char message[ZELTO_WRITE_MESSAGE_SIZE] = "";
    asynUser user = *pasynUserSelf;
    user.errorMessage = message;
    user.errorMessageSize = sizeof message;
    user.reason = NDFileCapture;
    NDPluginFile::writeInt32(&user, 0);
}

void zeltoFile::finishRecording()
{
    lock();
    epicsInt32 capture = 0;
    getIntegerParam(NDFileCapture, &capture);
    if (capture) {
        unsigned long since = failureCount();
        endCapture();
        reportFailure(since);
    }
    unlock();
}

extern "C" int zeltoFileConfigure(const char *portName, int queueSize, int blockingCallbacks,
                                  const char *NDArrayPort, int NDArrayAddr, int priority,
                                  int stackSize)
{
    if (!zeltoPortNameFree(driverName, "zeltoFileConfigure", portName))
        return asynError;
    zeltoFile *plugin = new zeltoFile(portName, queueSize, blockingCallbacks, NDArrayPort,
                                      NDArrayAddr, priority, stackSize);
    /* Arrays and the plugin's thread only once the object is complete. */
    plugin->start();
    return 0;
}

static const iocshArg initArg0 = {"portName", iocshArgString};
static const iocshArg initArg1 = {"frame queue size", iocshArgInt};
static const iocshArg initArg2 = {"blocking callbacks", iocshArgInt};
static const iocshArg initArg3 = {"NDArray Port", iocshArgString};
static const iocshArg initArg4 = {"NDArray Addr", iocshArgInt};
static const iocshArg initArg5 = {"priority", iocshArgInt};
static const iocshArg initArg6 = {"stack size", iocshArgInt};
static const iocshArg *const initArgs[] = {&initArg0, &initArg1, &initArg2, &initArg3,
                                           &initArg4, &initArg5, &initArg6};
static const iocshFuncDef initFuncDef = {
    "zeltoFileConfigure", 7, initArgs,
    "Creates the video file plugin portName on the arrays of NDArray Port; the file name\n"
    "picks container and codec (.avi, .mp4, .mkv, ... or an image name: one file per array);\n"
    "rtmp://, srt://, udp:// or rtsp:// publishes a live H.264 stream to a streaming server.\n"
    "stack size below 128000 is raised to 128000.\n"};

static void initCallFunc(const iocshArgBuf *args)
{
    zeltoFileConfigure(args[0].sval, args[1].ival, args[2].ival, args[3].sval, args[4].ival,
                       args[5].ival, args[6].ival);
}

extern "C" {
void zeltoFileRegister(void)
{
    iocshRegister(&initFuncDef, initCallFunc);
}

epicsExportRegistrar(zeltoFileRegister);
}
