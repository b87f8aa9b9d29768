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

#include <NDPluginDriver.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

/* Parameters of a stream (list 0). */
#define zeltoServerQualityString "ZELTO_QUALITY"     /* Int32, r/w: JPEG quality 0 (coarsest) to 100 (finest); 85 */
#define zeltoServerFalseColString "ZELTO_FALSE_COL"  /* Int32, r/w: read with the others, no effect on the image; 0 */
#define zeltoServerHttpPortString "ZELTO_HTTP_PORT"  /* Int32, read: port of the HTTP server */
#define zeltoServerHostString "ZELTO_HOST"           /* Octet, read: host name of the HTTP server */
#define zeltoServerJpgUrlString "ZELTO_JPG_URL"      /* Octet, read: snapshot URL */
#define zeltoServerMjpgUrlString "ZELTO_MJPG_URL"    /* Octet, read: Motion-JPEG stream URL */
#define zeltoServerClientsString "ZELTO_CLIENTS"     /* Int32, read: HTTP clients at the last array */
#define zeltoServerAlwaysOnString "ZELTO_ALWAYS_ON"  /* Int32, r/w: non-zero encodes every array; 0 */
#define zeltoServerMaxWString "ZELTO_MAXW"           /* Int32, r/w: largest width of the image; 1024 */
#define zeltoServerMaxHString "ZELTO_MAXH"           /* Int32, r/w: largest height of the image; 1024 */
#define zeltoServerThreadsString "ZELTO_THREADS"     /* Int32, r/w: threads for scaling and encoding; 0 automatic */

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
    zeltoRequestNone,      /* no stream reply: the content page */
    zeltoRequestIndex,     /* "index": the current JPEG at once */
    zeltoRequestSnapshot,  /* "jpg", "jpeg": one JPEG */
    zeltoRequestStream     /* "mjpg", "mjpeg": the Motion-JPEG stream */
};
/* Splits a request URI "/<name>.<extension>" at its last '.': copies the name
 * (without the leading character) into name and points *extension into uri.
 * False when uri holds no '.' after its first character or the name does not
 * fit nameSize - 1 characters; name and *extension are then unchanged. */
bool zeltoSplitStreamUrl(const char *uri, char *name, size_t nameSize, const char **extension);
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
    zeltoStream(const char *portName, int queueSize, int blockingCallbacks,
                const char *NDArrayPort, int NDArrayAddr, int maxBuffers, int maxMemory,
                int priority, int stackSize);
    ~zeltoStream() override;

    /* Called by the base with the port locked; returns with it locked. */
    void processCallbacks(NDArray *pArray) override;

    /* HTTP side, on the connection threads; sid is the connection slot. */
    void send_snapshot(int sid, int index);
    void send_stream(int sid);

    /* Images published since the stream was created (one encode each). */
    unsigned long publishedCount();
    /* Wakes every connection waiting for an image, so that it sees the stop flag. */
    void wakeWaiters();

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

private:
    void allocScArray(size_t size);
    bool openEncoder(int fitWidth, int fitHeight, int threads);
    int sendPicture();
    int publish(size_t capacity);

    NDArray *get_jpeg(unsigned long *generation);
    NDArray *wait_for_jpeg(int sid, unsigned long *generation);
    NDArray *takeJpegLocked(unsigned long *generation);
    void waitForPublicationLocked(int sid, unsigned long generation);
    int send_frame(int sid, NDArray *pArray);
    int readAlwaysOn();
    int registerClient(int alwaysOn);
    void unregisterClient();

    NDArray *scArray;
    NDArray *jpeg;
    int nclients;
    const AVCodec *codec;
    AVCodecContext *c;
    AVFrame *inPicture;
    AVFrame *scPicture;
    AVPacket *packet;
    struct SwsContext *ctx;
    pthread_cond_t *cond;
    int ncond;
    pthread_mutex_t mutex;
    /* The size the open context was fitted to, before the minimum-area
     * enlargement: a new context is needed only when this changes. */
    int ctxFitWidth;
    int ctxFitHeight;
    int ctxThreads;
    /* Counts publications; a waiting connection compares it to tell a new
     * image from a spurious wake-up. Guarded by mutex. */
    unsigned long published;
};

/* Shell commands; also callable directly. */
extern "C" void zeltoServerConfigure(int port);
extern "C" int zeltoStreamConfigure(const char *portName, int queueSize, int blockingCallbacks,
                                    const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                                    int maxMemory, int priority, int stackSize);
extern "C" void zeltoServerRegister(void);

/* The module's stop flag, raised once at IOC exit. */
int zeltoServerStopping();

extern const char *zeltoServerDriverName;

#endif
