/* zeltoStream: the JPEG stream plugin. Each array that arrives while an HTTP
 * client watches (or while ZELTO_ALWAYS_ON is set) is fitted into the bounding
 * box, converted and compressed into one JPEG, which becomes the stream's latest
 * image; the connection threads of the embedded HTTP server hand that image out
 * as snapshots and Motion-JPEG streams.
 *
 * Also the module's shell commands: zeltoServerConfigure (starts the HTTP
 * server) and zeltoStreamConfigure (creates one stream), and the request
 * dispatcher dorequest that the server calls for every request. */
#ifndef ZELTO_SERVER_H
#define ZELTO_SERVER_H

#include <pthread.h>
#include <stddef.h>

#include <atomic>
#include <memory>
#include <vector>

#include <NDPluginDriver.h>

#include "zeltoFragmentFanout.h"
#include "zeltoH264.h"
#include "zeltoJpegEncoder.h"
#include "zeltoLevels.h"
#include "zeltoLimits.h"
#include "zeltoStatistics.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

/* The HTTP server's records that the stream refers to (tarnweb.h). */
namespace tarnweb {
struct settings;
struct waitlist;
}  // namespace tarnweb

/* Parameters of a stream (list 0). */
#define zeltoServerQualityString \
    "ZELTO_QUALITY" /* Int32, r/w: JPEG quality 0 (coarsest) to 100 (finest), clamped; 85 */
#define zeltoServerFalseColString \
    "ZELTO_FALSE_COL" /* Int32, r/w: colour map of mono pictures, 0 grey, 1 Rainbow, 2 Iron, 3 Viridis; 0 */
#define zeltoServerHttpPortString "ZELTO_HTTP_PORT" /* Int32, read: port of the HTTP server */
#define zeltoServerHostString "ZELTO_HOST"          /* Octet, read: host name of the HTTP server */
#define zeltoServerJpgUrlString "ZELTO_JPG_URL"     /* Octet, read: snapshot URL */
#define zeltoServerMjpgUrlString "ZELTO_MJPG_URL"   /* Octet, read: Motion-JPEG stream URL */
#define zeltoServerClientsString "ZELTO_CLIENTS" /* Int32, read: HTTP clients at the last array */
#define zeltoServerAlwaysOnString \
    "ZELTO_ALWAYS_ON" /* Int32, r/w: non-zero encodes every array; 0 */
#define zeltoServerMaxWString \
    "ZELTO_MAXW" /* Int32, r/w: largest width of the image, 1 to 65535; 1024 */
#define zeltoServerMaxHString \
    "ZELTO_MAXH" /* Int32, r/w: largest height of the image, 1 to 65535; 1024 */
#define zeltoServerThreadsString \
    "ZELTO_THREADS" /* Int32, r/w: threads for scaling and encoding, clamped to 0 to the cores (at most 16); 0 automatic */
#define zeltoServerFalseColRbvString \
    "ZELTO_FALSE_COL_RBV" /* Int32, read: colour map in use (0 for RGB pictures) */
#define zeltoServerLevelModeString \
    "ZELTO_LEVEL_MODE" /* Int32, r/w: 0 full range of the data type, 1 manual, 2 automatic; 0 */
#define zeltoServerLevelMinString \
    "ZELTO_LEVEL_MIN" /* Float64, r/w: manual window's minimum (shown as 0), data units; 0 */
#define zeltoServerLevelMaxString \
    "ZELTO_LEVEL_MAX" /* Float64, r/w: manual window's maximum (shown as 255), above the minimum; 255 */
#define zeltoServerLevelMinRbvString \
    "ZELTO_LEVEL_MIN_RBV" /* Float64, read: minimum of the window in use */
#define zeltoServerLevelMaxRbvString \
    "ZELTO_LEVEL_MAX_RBV" /* Float64, read: maximum of the window in use */
#define zeltoServerEncodeRateString \
    "ZELTO_ENCODE_RATE" /* Float64, read: images encoded per second over the last 2 s */
#define zeltoServerJpegSizeString "ZELTO_JPEG_SIZE" /* Int32, read: bytes of the last JPEG */
#define zeltoServerEncodeTimeString \
    "ZELTO_ENCODE_TIME" /* Float64, read: ms to convert and encode the last image */
#define zeltoServerSendRateString \
    "ZELTO_SEND_RATE" /* Float64, read: image bytes per second sent to all clients, last 2 s */
#define zeltoServerDroppedPartsString \
    "ZELTO_DROPPED_PARTS" /* Int32, read: stream parts viewers skipped while still sending */
#define zeltoServerEncoderString \
    "ZELTO_ENCODER" /* Int32, r/w: JPEG encoder, 0 libavcodec, 1 libjpeg-turbo; 0 */
#define zeltoServerH264BitrateString \
    "ZELTO_H264_BITRATE" /* Int32, r/w: bit rate of the .mp4 stream, bit/s, 10000 to 200000000; 2000000 */
#define zeltoServerH264GopString \
    "ZELTO_H264_GOP" /* Int32, r/w: pictures from one H.264 key frame to the next, 1 to 1000; 25 */
#define zeltoServerH264ClientsString \
    "ZELTO_H264_CLIENTS" /* Int32, read: .mp4 viewers connected; the H.264 encoder runs while above 0 */
/* The statistics (ENCODE_RATE to DROPPED_PARTS) are updated at most every
 * ZELTO_STATISTICS_PERIOD seconds, as arrays arrive, and posted with the other
 * parameters. */

/* The stream's parameter limits (zeltoLimits.h). */
const std::vector<zeltoLimit> &zeltoStreamLimits();

/* Smallest encoded area in pixels: smaller images are enlarged to at least this. */
#define ZELTO_MIN_AREA 16384

/* Fits width x height into maxw x maxh, keeping the aspect ratio (never
 * enlarging). False, with nothing changed, when a size or a bound is not positive. */
bool zeltoFitSize(int *width, int *height, int maxw, int maxh);
/* Enlarges width x height to at least ZELTO_MIN_AREA pixels, keeping the
 * aspect ratio; sizes already large enough stay. Both must be positive. */
void zeltoEnlargeToMinimumArea(int *width, int *height);
/* The picture quality (fixed quantiser, lambda scale) for a ZELTO_QUALITY value. */
int zeltoPictureQuality(int quality);

/* What a request asks of the stream it names, by the URL's extension. */
enum zeltoRequestKind {
    zeltoRequestNone,     /* no stream reply: the content page */
    zeltoRequestIndex,    /* "index": the current JPEG at once */
    zeltoRequestSnapshot, /* "jpg", "jpeg": one JPEG */
    zeltoRequestStream,   /* "mjpg", "mjpeg": the Motion-JPEG stream */
    zeltoRequestMp4,      /* "mp4": the live H.264 stream, fragmented MP4 */
    zeltoRequestPlayer    /* "html": the page that plays the .mp4 stream */
};
/* The path of a request URI: the text before any '?' (the query never
 * changes what a URL names), with its %XX escapes decoded ('+' stays). False
 * when an escape is malformed or stands for a zero byte, or the path does not
 * fit pathSize - 1 characters. */
bool zeltoDecodeUrlPath(const char *uri, char *path, size_t pathSize);
/* Splits the decoded path "/<name>.<extension>" of a request URI at its last
 * '.': copies the name (without the leading character) and the extension.
 * False when the path holds no '.' after its first character, or the name or
 * the extension does not fit its buffer (size - 1 characters). */
bool zeltoSplitStreamUrl(const char *uri, char *name, size_t nameSize, char *extension,
                         size_t extensionSize);
zeltoRequestKind zeltoRequestKindOf(const char *extension);

/* Thread counts for one array: libswscale's slice threads for the conversion
 * and libavcodec's slice threads for the JPEG encoder. */
struct zeltoThreadCounts {
    int scale;
    int encode;
};
/* The thread counts for a ZELTO_THREADS value and an array of sourcePixels
 * pixels encoded at encodedPixels: a positive setting is used for both stages;
 * 0 (automatic) and negative values pick them from the picture sizes. */
zeltoThreadCounts zeltoChooseThreads(int setting, long sourcePixels, long encodedPixels);

class zeltoStream : public NDPluginDriver {
public:
    zeltoStream(const char *portName, int queueSize, int blockingCallbacks, const char *NDArrayPort,
                int NDArrayAddr, int maxBuffers, int maxMemory, int priority, int stackSize);
    ~zeltoStream() override;

    /* Called by the base with the port locked; returns with it locked. The
     * stream hands no array on to other plugins. */
    void processCallbacks(NDArray *pArray) override;
    /* Writes are checked against the stream's limits (zeltoStreamLimits):
     * quality and threads are clamped, other values out of range refused,
     * read-only parameters refuse every write; a manual window whose maximum
     * is not above its minimum is refused too (the window stays). */
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    asynStatus writeFloat64(asynUser *pasynUser, epicsFloat64 value) override;
    asynStatus writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                          size_t *nActual) override;

    /* HTTP side, on the connection threads; sid is the connection slot. */
    void send_snapshot(int sid, int index);
    void send_stream(int sid);
    void send_mp4(int sid);
    void send_player(int sid);

    /* Images published since the stream was created (one encode each). */
    unsigned long publishedCount();
    /* Wakes every connection waiting for an image, so that it sees the stop flag. */
    void wakeWaiters();
    /* Images encoded per second over the last 2 s, now; and the clients now. */
    double encodeRate();
    int viewers();
    /* The .mp4 viewers' fan-out, for their count and its bounds. */
    zeltoFragmentFanout &mp4Viewers() { return *mp4Fanout; }

protected:
    int zeltoServerQuality;
#define FIRST_ZELTO_SERVER_PARAM zeltoServerQuality
    int zeltoServerFalseCol;
    int zeltoServerHttpPort;
    int zeltoServerHost;
    int zeltoServerJpgUrl;
    int zeltoServerMjpgUrl;
    int zeltoServerClients;
    int zeltoServerMaxW;
    int zeltoServerMaxH;
    int zeltoServerAlwaysOn;
    int zeltoServerThreads;
    int zeltoServerFalseColRbv;
    int zeltoServerLevelMode;
    int zeltoServerLevelMin;
    int zeltoServerLevelMax;
    int zeltoServerLevelMinRbv;
    int zeltoServerLevelMaxRbv;
    int zeltoServerEncodeRate;
    int zeltoServerJpegSize;
    int zeltoServerEncodeTime;
    int zeltoServerSendRate;
    int zeltoServerDroppedParts;
    int zeltoServerEncoder;
    int zeltoServerH264Bitrate;
    int zeltoServerH264Gop;
    int zeltoServerH264Clients;

private:
    void allocScArray(size_t size, AVPixelFormat format, int width, int height);
    zeltoJpegEncoder *encoderOf(int kind);
    int jpegPicture(uint8_t *data, const zeltoArrayPicture &picture, int threads);
    int encodeH264(uint8_t *data, const zeltoArrayPicture &picture,
                   const zeltoH264Settings &settings, double now, int threads);
    void stopH264();
    void postH264Clients();
    int publish(int quality, double *encodeSeconds);

    NDArray *get_jpeg(unsigned long *generation);
    NDArray *wait_for_jpeg(int sid, unsigned long *generation, bool *ended);
    NDArray *takeJpegLocked(unsigned long *generation);
    int waitForPublicationLocked(int sid, unsigned long generation, long long deadline);
    int send_frame(int sid, NDArray *pArray, bool first);
    void noteSent(int bytes);
    bool updateStatistics(double now);
    int readAlwaysOn();
    int registerClient(int alwaysOn);
    void unregisterClient();

    NDArray *scArray;
    NDArray *jpeg;
    int nclients;
    const AVCodec *codec;
    /* The encoder of ZELTO_ENCODER's value encoderKind; null until the first
     * encoding, replaced when the value changes. */
    std::unique_ptr<zeltoJpegEncoder> encoder;
    int encoderKind;
    AVFrame *inPicture;
    AVFrame *scPicture;
    struct SwsContext *ctx;
    /* The connections waiting for the next image. */
    tarnweb::waitlist *waiters;
    /* Guards jpeg, nclients, published and the waits; never held during an
     * encode or a send. */
    pthread_mutex_t mutex;
    /* Counts publications; a waiting connection compares it to tell a new
     * image from a spurious wake-up. Guarded by mutex. */
    unsigned long published;

    /* What operators may write; made once the parameters exist. */
    zeltoLimits limits;

    /* Levels and false colour; the array thread's. */
    zeltoLevels levels;
    /* Statistics: the rates and the dropped parts are fed by the connection
     * threads too; the rest belongs to the array thread. */
    zeltoRate encodes;
    zeltoRate sentBytes;
    std::atomic<long> droppedParts;
    int lastJpegBytes;
    double lastEncodeMs;
    double statisticsTime;

    /* The H.264 path: its encoder, picture and scaler belong to the array
     * thread; the fan-out is shared with the .mp4 connections. */
    std::unique_ptr<zeltoH264Encoder> h264;
    std::unique_ptr<zeltoFragmentFanout> mp4Fanout;
    AVFrame *h264Picture;
    std::vector<uint8_t> h264Planes;
    struct SwsContext *h264Ctx;
};

/* Shell commands; also callable directly. zeltoServerConfigure returns
 * asynError when the server does not run; the IOC goes on without it. */
extern "C" int zeltoServerConfigure(int port);
extern "C" int zeltoStreamConfigure(const char *portName, int queueSize, int blockingCallbacks,
                                    const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                                    int maxMemory, int priority, int stackSize);
extern "C" void zeltoServerRegister(void);
/* The request dispatcher that zeltoServerConfigure hands to the HTTP server. */
extern "C" void dorequest(int sid);

/* The module's stop flag, raised once at IOC exit. */
int zeltoServerStopping();
/* The server settings that zeltoServerConfigure starts from (the server's
 * defaults); it sets the port, address, connections, idle time and the rest
 * of the IOC's choices on a copy. Tests shorten the bind retries here. */
tarnweb::settings &zeltoServerSettings();
/* How long a fresh snapshot waits for the next image before it takes the
 * current one: ZELTO_SNAPSHOT_WAIT seconds (default 5), read by
 * zeltoServerConfigure. */
long zeltoSnapshotWaitMs();
/* The HTTP port and host that streams publish; 0 and "" when the server does not run. */
int zeltoServerPublishedPort();
const char *zeltoServerPublishedHost();

extern const char *zeltoServerDriverName;

#endif
