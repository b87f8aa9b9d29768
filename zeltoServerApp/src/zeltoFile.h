/* zeltoFile: the video file plugin. It writes the arrays it receives into a
 * video file, or into one image file per array, through libavformat and
 * libavcodec, or publishes them as a live H.264 stream to a streaming server
 * when the file name is a network destination (rtmp://, srt://, udp://,
 * rtsp://; see zeltoPublish.h). The container and the codec follow from the
 * file name; bit rate, frame rate, key frame interval and picture size from the
 * parameters below, read when a file is opened. The NDPluginFile base decides when files are opened, written and
 * closed, and calls the file operations one at a time, with the port unlocked;
 * openFile takes the port lock to read the parameters. */
#ifndef ZELTO_FILE_H
#define ZELTO_FILE_H

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>

#include <NDPluginFile.h>

#include "zeltoLimits.h"
#include "zeltoPublish.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#define zeltoFileBitrateString "ZELTO_BITRATE"  /* Int32, r/w: encoder bit rate, 1000 to 1e9 bit/s (initial 4000000) */
#define zeltoFileFPSString "ZELTO_FPS"          /* Int32, r/w: frames per second, 1 to 1000; time base 1/FPS (initial 25) */
#define zeltoFileHeightString "ZELTO_HEIGHT"    /* Int32, r/w: picture height in the file, even, 2 to 16384 (initial 480) */
#define zeltoFileWidthString "ZELTO_WIDTH"      /* Int32, r/w: picture width in the file, even, 2 to 16384 (initial 640) */
/* Int32, r/w: frames from one key frame to the next, clamped to 0 to 1000; 0:
 * ZELTO_FPS, one second's worth, on a network destination, 12 in a file
 * (initial 0) */
#define zeltoFileGOPString "ZELTO_GOP"

/* The library calls of openFile that fail only when memory runs out or a codec
 * is missing from the build. They go through this table so that tests can make
 * them fail; it holds the library's own functions otherwise. */
struct zeltoFileCalls {
    const AVOutputFormat *(*guessFormat)(const char *shortName, const char *fileName,
                                         const char *mimeType);
    int (*allocOutputContext)(AVFormatContext **oc, const AVOutputFormat *format,
                              const char *formatName, const char *fileName);
    AVStream *(*newStream)(AVFormatContext *oc, const AVCodec *codec);
    const AVCodec *(*findEncoder)(enum AVCodecID id);
    const AVCodec *(*findEncoderByName)(const char *name);
    AVCodecContext *(*allocCodecContext)(const AVCodec *codec);
    int (*parametersFromContext)(AVCodecParameters *par, const AVCodecContext *codec);
};
extern zeltoFileCalls zeltoFileLibrary;

/* The file plugin's parameter limits (zeltoLimits.h). */
const std::vector<zeltoLimit> &zeltoFileLimits();

class zeltoFile : public NDPluginFile {
public:
    zeltoFile(const char *portName, int queueSize, int blockingCallbacks,
              const char *NDArrayPort, int NDArrayAddr, int priority, int stackSize);
    ~zeltoFile() override;

    asynStatus openFile(const char *fileName, NDFileOpenMode_t openMode,
                        NDArray *pArray) override;
    asynStatus readFile(NDArray **pArray) override;
    asynStatus writeFile(NDArray *pArray) override;
    asynStatus closeFile() override;

    void processCallbacks(NDArray *pArray) override;
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    asynStatus writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                          size_t *nActual) override;

protected:
    int zeltoFileBitrate;
    int zeltoFileFPS;
    int zeltoFileHeight;
    int zeltoFileWidth;
    int zeltoFileGOP;

private:
    void decideMultipleArrays();
    int chooseFormat(const char *fileName, enum AVCodecID *codecId);
    asynStatus setupEncoder(const AVCodec *encoder);
    asynStatus openOutput(const char *fileName, const char *functionName);
    asynStatus encodeAndWrite(AVFrame *frame, const char *functionName);
    asynStatus finishOutput(const char *functionName);
    void freeFile();
    bool fileStillThere(const char *functionName);
    void networkFailed(const char *what, int error, const char *functionName);
    void abandonPublication(const std::string &reason);
    void endAbandonedPublication();

    const AVCodec *codec;     /* library-owned descriptor */
    AVCodecContext *c;        /* encoder of the open file */
    AVFrame *inPicture;       /* describes the incoming array for the scaler */
    AVFrame *scPicture;       /* the encoder's input, laid over scArray */
    NDArray *scArray;         /* pool array of outSize bytes: the converted picture */
    AVPacket *packet;         /* reused for every packet the encoder returns */
    struct SwsContext *ctx;   /* cached scaler; kept across files */
    size_t outSize;
    int needStop;             /* 1 while a file is open */
    const AVOutputFormat *fmt;  /* library-owned descriptor */
    AVFormatContext *oc;
    AVStream *video_st;       /* owned by oc */
    int64_t nextPts;          /* presentation time of the next picture, in 1/FPS */
    /* A network destination: live encoder, times from arrival, and a time
     * limit on every operation that waits on the server. */
    bool network;
    bool broken;              /* the open publication failed; guarded by the file mutex */
    zeltoSendDeadline deadline;
    zeltoArrivalClock arrivals;
    std::string destination;  /* the open destination's name */
    /* Why the publication was given up, left by a file operation (under the
     * base's file mutex) for the port's side to publish: CAPTURE 0,
     * WRITE_STATUS 1, WRITE_MESSAGE; and the thread that ran the operation,
     * which publishes it once the base has written its own message. */
    std::mutex abandonedMutex;
    std::string abandoned;
    std::thread::id abandonedBy;
    /* The open video file, by name and identity: a file whose directory was
     * removed (or that was renamed or replaced) still takes writes, so each
     * write checks that the name still leads to it. Empty name: not checked
     * (image files, which the image muxer opens by itself). */
    std::string filePath;
    dev_t fileDevice;
    ino_t fileInode;
    /* What operators may write; made once the parameters exist. */
    zeltoLimits limits;
};

/* Shell command: creates and starts a zeltoFile port receiving arrays from
 * NDArrayPort. Returns 0, or asynError (3) when the name is empty or already a port's. */
extern "C" int zeltoFileConfigure(const char *portName, int queueSize, int blockingCallbacks,
                                  const char *NDArrayPort, int NDArrayAddr, int priority,
                                  int stackSize);
/* Registers the shell command zeltoFileConfigure. */
extern "C" void zeltoFileRegister(void);

#endif
