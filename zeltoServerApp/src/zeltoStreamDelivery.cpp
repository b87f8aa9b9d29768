/* The stream plugin's HTTP side, on the server's connection threads: hand out
 * the latest JPEG as a snapshot or as an endless Motion-JPEG stream.
 *
 * Each connection that obtains an image holds its own reference to it while
 * sending, so the encoding thread may publish newer images meanwhile. mutex is
 * held only to read or change jpeg, nclients and published, and during the
 * waits; never while sending. */
#include "zeltoServer.h"

#include <errno.h>
#include <sys/socket.h>
#include <time.h>

#include <cstring>

#include "tarnweb.h"

/* Sends the whole buffer. A short send (a send time-out or a signal in the
 * middle) goes on from where it stopped, so a stream part is never cut. -1 on
 * a failure, including a send that timed out with nothing sent. */
static int send_all(int socket, const void *data, size_t length)
{
    const char *p = static_cast<const char *>(data);
    size_t left = length;
    while (left > 0) {
        ssize_t sent = send(socket, p, left, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return -1;
        p += sent;
        left -= (size_t)sent;
    }
    return (int)length;
}

unsigned long zeltoStream::publishedCount()
{
    pthread_mutex_lock(&mutex);
    unsigned long n = published;
    pthread_mutex_unlock(&mutex);
    return n;
}

void zeltoStream::wakeWaiters()
{
    pthread_mutex_lock(&mutex);
    for (int i = 0; i < ncond; i++) pthread_cond_broadcast(&cond[i]);
    pthread_mutex_unlock(&mutex);
}

/* With mutex held: the latest image with a reference for the caller, or null. */
NDArray *zeltoStream::takeJpegLocked(unsigned long *generation)
{
    if (jpeg) jpeg->reserve();
    if (generation) *generation = published;
    return jpeg;
}

/* With mutex held: waits until an image newer than generation is published, or
 * the module stops. Comparing the count tells a publication from a spurious
 * wake-up, and an image published while the caller was busy sending is not
 * missed. */
void zeltoStream::waitForPublicationLocked(int sid, unsigned long generation)
{
    if (sid < 0 || sid >= ncond) return;
    while (published == generation && !zeltoServerStopping())
        pthread_cond_wait(&cond[sid], &mutex);
}

NDArray *zeltoStream::get_jpeg(unsigned long *generation)
{
    pthread_mutex_lock(&mutex);
    NDArray *pArray = takeJpegLocked(generation);
    pthread_mutex_unlock(&mutex);
    return pArray;
}

NDArray *zeltoStream::wait_for_jpeg(int sid, unsigned long *generation)
{
    pthread_mutex_lock(&mutex);
    waitForPublicationLocked(sid, *generation);
    /* Images published while this viewer was still sending are skipped. */
    if (published > *generation + 1) droppedParts += (long)(published - *generation - 1);
    NDArray *pArray = takeJpegLocked(generation);
    pthread_mutex_unlock(&mutex);
    return pArray;
}

/* The parameter library belongs to the port lock, which is taken here before
 * mutex and never while holding it. */
int zeltoStream::readAlwaysOn()
{
    int alwaysOn = 0;
    lock();
    getIntegerParam(zeltoServerAlwaysOn, &alwaysOn);
    unlock();
    return alwaysOn;
}

/* With mutex held: counts the caller as a client. Non-zero when the latest
 * image is fresh: always-on, or another client keeps the stream encoding. */
int zeltoStream::registerClient(int alwaysOn)
{
    int busy = nclients > 0;
    nclients++;
    return alwaysOn || busy;
}

void zeltoStream::unregisterClient()
{
    pthread_mutex_lock(&mutex);
    nclients--;
    pthread_mutex_unlock(&mutex);
}

/* Image bytes sent to a client, for ZELTO_SEND_RATE; a failed send adds none. */
void zeltoStream::noteSent(int bytes)
{
    if (bytes > 0) sentBytes.note(zeltoNow(), bytes);
}

int zeltoStream::send_frame(int sid, NDArray *pArray)
{
    if (!pArray) return 0;
    int length = (int)pArray->dims[0].size;
    prints("Content-Type: image/jpeg\r\n");
    prints("Content-Length: %d\r\n\r\n", length);
    flushbuffer(sid);
    int result = send_all(conn[sid].socket, pArray->pData, (size_t)length);
    noteSent(result);
    prints("\r\n--BOUNDARY\r\n");
    flushbuffer(sid);
    pArray->release();
    return result;
}

void zeltoStream::send_stream(int sid)
{
    time_t start = time(nullptr);
    int alwaysOn = readAlwaysOn();
    pthread_mutex_lock(&mutex);
    int fresh = registerClient(alwaysOn);
    unsigned long generation = published;
    pthread_mutex_unlock(&mutex);

    send_fileheader(sid, 0, 200, "OK", "1", "multipart/x-mixed-replace;boundary=BOUNDARY", -1, start);
    prints("--BOUNDARY\r\n");
    flushbuffer(sid);

    int result = 0;
    if (fresh) result = send_frame(sid, get_jpeg(&generation));
    while (result >= 0 && !zeltoServerStopping())
        result = send_frame(sid, wait_for_jpeg(sid, &generation));

    unregisterClient();
}

void zeltoStream::send_snapshot(int sid, int index)
{
    time_t start = time(nullptr);
    int alwaysOn = readAlwaysOn();

    /* Registering and starting the wait under one hold of mutex: the first
     * array that sees this client is the one the client receives. A fresh
     * snapshot of a busy stream that has no image yet (just started) waits
     * for its first one rather than answering "No Data". */
    pthread_mutex_lock(&mutex);
    int fresh = registerClient(alwaysOn);
    if (!index && (!fresh || !jpeg)) waitForPublicationLocked(sid, published);
    NDArray *pArray = takeJpegLocked(nullptr);
    nclients--;
    pthread_mutex_unlock(&mutex);

    if (!pArray) printerror(sid, 200, "No Data", "No jpeg available yet");

    CONNDATA *dat = conn[sid].dat;
    int size = (int)pArray->dims[0].size;
    dat->out_ContentLength = size;
    send_fileheader(sid, 0, 200, "OK", "1", "image/jpeg", size, start);
    noteSent(send_all(conn[sid].socket, pArray->pData, (size_t)size));
    pArray->release();

    /* The whole reply is out: the closing flush must add nothing. */
    dat->out_headdone = 1;
    dat->out_bodydone = 1;
    dat->out_flushed = 1;
    dat->out_ReplyData[0] = 0;
    flushbuffer(sid);
}
