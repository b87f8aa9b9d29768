/* zeltoFile: the video file plugin. It writes the arrays it receives into a
 * video file, or into one image file per array, through libavformat and
 * libavcodec, or publishes them as a live H.264 stream to a streaming server
 * when the file name is a network destination (rtmp://, srt://, udp://,
 * rtsp://; see zeltoPublish.h). The container and the codec follow from the
 * file name; bit rate, frame rate, key frame interval and picture size from the
 * parameters below, read when a file is opened. The NDPluginFile base decides
 * when files are opened, written and closed, and calls the file operations one
 * at a time, with the port unlocked; openFile takes the port lock to read the
 * parameters.
 *
 * A recording is not lost: at IOC exit every open file is finished (encoder
 * drained, trailer written); a write that fails (a full disk, a server gone)
 * ends a Stream capture with the file finished as far as it goes, the reason
 * in WRITE_MESSAGE and NUM_CAPTURED the arrays the file holds. */
#ifndef ZELTO_FILE_H
#define ZELTO_FILE_H

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>

#include <NDPluginFile.h>

#include "zeltoCodecLog.h"
#include "zeltoFileOutput.h"

#include "zeltoLimits.h"
#include "zeltoPublish.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#define zeltoFileBitrateString \
    "ZELTO_BITRATE" /* Int32, r/w: encoder bit rate, 1000 to 1e9 bit/s (initial 4000000) */
#define zeltoFileFPSString \
    "ZELTO_FPS" /* Int32, r/w: frames per second, 1 to 1000; time base 1/FPS (initial 25) */
#define zeltoFileHeightString \
    "ZELTO_HEIGHT" /* Int32, r/w: picture height in the file, even, 2 to 16384 (initial 480) */
#define zeltoFileWidthString \
    "ZELTO_WIDTH" /* Int32, r/w: picture width in the file, even, 2 to 16384 (initial 640) */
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

/* WRITE_MESSAGE's record is a waveform of 256 characters: the plugin's
 * messages fit it, terminator included. */
#define ZELTO_WRITE_MESSAGE_SIZE 256

/* The last failure of a file operation, as WRITE_MESSAGE shows it. */
struct zeltoFileFailure {
    unsigned long serial = 0; /* counts the plugin's failures; 0: none yet */
    std::thread::id thread;   /* the thread the failing operation ran on */
    std::string message;      /* at most ZELTO_WRITE_MESSAGE_SIZE - 1 characters */
    bool recording = false;   /* a write or a close: the recording ended with it */
    long lost = 0;            /* arrays written to the file that it does not hold */
};

class zeltoFile : public NDPluginFile {
public:
    zeltoFile(const char *portName, int queueSize, int blockingCallbacks, const char *NDArrayPort,
              int NDArrayAddr, int priority, int stackSize);
    ~zeltoFile() override;

    asynStatus openFile(const char *fileName, NDFileOpenMode_t openMode, NDArray *pArray) override;
    asynStatus readFile(NDArray **pArray) override;
    asynStatus writeFile(NDArray *pArray) override;
    asynStatus closeFile() override;

    /* The base's, followed by the report of a failed file operation: its
     * reason in WRITE_MESSAGE, and after a failed write or close of a Stream
     * recording the end of the capture, with NUM_CAPTURED the arrays that the
     * finished file holds. */
    void processCallbacks(NDArray *pArray) override;
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    asynStatus writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                          size_t *nActual) override;

    /* Ends a capture under way as CAPTURE 0 does, so that a Stream recording's
     * file is finished (and captured arrays with AUTO_SAVE are written). Run
     * for every plugin by an exit handler, before the IOC ends. */
    void finishRecording();

protected:
    int zeltoFileBitrate;
    int zeltoFileFPS;
    int zeltoFileHeight;
    int zeltoFileWidth;
    int zeltoFileGOP;

private:
    void decideMultipleArrays();
    int chooseFormat(const char *fileName, enum AVCodecID *codecId);
    asynStatus setupEncoder(const AVCodec *encoder, const zeltoLibraryErrors &libraryErrors);
    asynStatus openOutput(const char *fileName, const char *functionName,
                          const zeltoLibraryErrors &libraryErrors);
    int closeOutput();
    asynStatus encodeAndWrite(AVFrame *frame, const char *functionName);
    bool writePacket(const char *functionName);
    void stopWriting(const char *functionName, int error, const std::string &reason, bool traced);
    void networkFailed(const char *what, int error, const char *functionName);
    bool finishOutput(const char *functionName);
    void freeFile();
    bool fileStillThere(const char *functionName);
    asynStatus failOpen(const std::string &reason);
    asynStatus failOpenWith(const std::string &message);
    std::string failureMessage(const char *what, const std::string &detail);
    std::string holding();
    void noteFailure(const std::string &message, bool recording);
    unsigned long failureCount();
    void reportFailure(unsigned long since);
    void endCapture();

    const AVCodec *codec;   /* library-owned descriptor */
    AVCodecContext *c;      /* encoder of the open file */
    AVFrame *inPicture;     /* describes the incoming array for the scaler */
    AVFrame *scPicture;     /* the encoder's input, laid over scArray */
    NDArray *scArray;       /* pool array of outSize bytes: the converted picture */
    AVPacket *packet;       /* reused for every packet the encoder returns */
    struct SwsContext *ctx; /* cached scaler; kept across files */
    size_t outSize;
    int needStop;              /* 1 while a file is open */
    const AVOutputFormat *fmt; /* library-owned descriptor */
    AVFormatContext *oc;
    AVStream *video_st; /* owned by oc */
    int64_t nextPts;    /* presentation time of the next picture, in 1/FPS */
    /* A network destination: live encoder, times from arrival, and a time
     * limit on every operation that waits on the server. */
    bool network;
    zeltoSendDeadline deadline;
    zeltoArrivalClock arrivals;
    std::string destination; /* the name of the file or destination being opened or open */
    /* The open video file, by name and identity: a file whose directory was
     * removed (or that was renamed or replaced) still takes writes, so each
     * write checks that the name still leads to it. Empty name: not checked
     * (image files, which the image muxer opens by itself). */
    std::string filePath;
    dev_t fileDevice;
    ino_t fileInode;
    /* The output of a plain file (zeltoFileOutput.h); libavformat's own for
     * image files and network destinations. */
    zeltoFileOutput output;
    long arraysInFile; /* arrays written to the open file */
    long framesInFile; /* packets (one a frame) that went into it */
    /* A packet found no room, could not be written or sent: nothing more goes
     * out, and the failure is reported once. */
    bool writeStopped;
    std::string stopReason; /* why, for WRITE_MESSAGE */
    /* The file was finished at its failed write: writes are refused without a
     * report until the base closes it. */
    bool finishedEarly;
    /* The file operations' last failure, for the port's side to report. */
    std::mutex failureMutex;
    zeltoFileFailure lastFailure; /* guarded by failureMutex */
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
