/* The stream plugin's HTTP side, on the server's connection threads: hand out
 * the latest JPEG as a snapshot or as an endless Motion-JPEG stream.
 *
 * Each connection that obtains an image holds its own reference to it while
 * sending, so the encoding thread may publish newer images meanwhile. mutex is
 * held only to read or change jpeg, nclients and published, and during the
 * waits; never while sending. */
#include "zeltoServer.h"

#include <time.h>

#include <tarnweb.h>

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
    tarnweb::waitlist_wake_all(waiters);
    pthread_mutex_unlock(&mutex);
    mp4Fanout->wakeAll();
}

/* With mutex held: the latest image with a reference for the caller, or null. */
NDArray *zeltoStream::takeJpegLocked(unsigned long *generation)
{
    if (jpeg)
        jpeg->reserve();
    if (generation)
        *generation = published;
    return jpeg;
}

/* With mutex held: waits until an image newer than generation is published,
 * the module stops or the deadline passes. Comparing the count tells a
 * publication from a spurious wake-up, and an image published while the
 * caller was busy sending is not missed. wait_ended when the client left
 * meanwhile (its connection is to end), wait_timed_out at the deadline. */
int zeltoStream::waitForPublicationLocked(int sid, unsigned long generation, long long deadline)
{
    while (published == generation && !zeltoServerStopping()) {
        tarnweb::wait_result result = tarnweb::waitlist_wait(waiters, sid, &mutex, deadline);
        if (result == tarnweb::wait_ended) {
            tarnweb::logevent(sid, tarnweb::event_left_waiting,
                              "Client left while waiting for an image of %s", portName);
            return result;
        }
        if (result == tarnweb::wait_timed_out && published == generation)
            return result;
    }
    return tarnweb::wait_woken;
}

NDArray *zeltoStream::get_jpeg(unsigned long *generation)
{
    pthread_mutex_lock(&mutex);
    NDArray *pArray = takeJpegLocked(generation);
    pthread_mutex_unlock(&mutex);
    return pArray;
}

NDArray *zeltoStream::wait_for_jpeg(int sid, unsigned long *generation, bool *ended)
{
    pthread_mutex_lock(&mutex);
    *ended = waitForPublicationLocked(sid, *generation, tarnweb::no_deadline) == tarnweb::wait_ended;
    /* Images published while this viewer was still sending are skipped. */
    if (!*ended && published > *generation + 1)
        droppedParts += (long)(published - *generation - 1);
    /* Woken by the stop without a new image: nothing to send again. */
    bool fresh = !*ended && published != *generation;
    NDArray *pArray = fresh ? takeJpegLocked(generation) : nullptr;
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
    if (bytes > 0)
        sentBytes.note(zeltoNow(), bytes);
}

/* Each part is sent whole as soon as its image is there: the line end that
 * completes its delimiter only comes with the next part, because a stream
 * that ends turns that delimiter into the closing one ("--" instead). So a
 * client never waits for a later image to see where this one ends, and the
 * stream never ends with an empty part. */
int zeltoStream::send_frame(int sid, NDArray *pArray, bool first)
{
    if (!pArray)
        return 0;
    /* The whole part must go out within the idle time: a viewer that cannot
     * take an image in that time is ended. */
    tarnweb::start_send_window(sid);
    int length = (int)pArray->dims[0].size;
    if (!first)
        tarnweb::prints("\r\n");
    tarnweb::prints("Content-Type: image/jpeg\r\n");
    tarnweb::prints("Content-Length: %d\r\n\r\n", length);
    int result = tarnweb::send_body(sid, pArray->pData, (size_t)length) == 0 ? length : -1;
    noteSent(result);
    tarnweb::prints("\r\n--BOUNDARY");
    tarnweb::flushbuffer(sid);
    pArray->release();
    return result;
}

void zeltoStream::send_stream(int sid)
{
    time_t start = time(nullptr);
    const char *type = "multipart/x-mixed-replace;boundary=BOUNDARY";
    /* HEAD: the stream's header alone, without becoming a viewer. */
    if (tarnweb::head_request(sid)) {
        tarnweb::send_fileheader(sid, 0, 200, "OK", "1", type, -1, start);
        tarnweb::end_reply(sid);
        return;
    }
    /* Streams leave some slots to snapshots and the content page. */
    tarnweb::begin_stream(sid);
    int alwaysOn = readAlwaysOn();
    pthread_mutex_lock(&mutex);
    int fresh = registerClient(alwaysOn);
    unsigned long generation = published;
    pthread_mutex_unlock(&mutex);

    tarnweb::send_fileheader(sid, 0, 200, "OK", "1", type, -1, start);
    tarnweb::prints("--BOUNDARY\r\n");
    tarnweb::flushbuffer(sid);

    int result = 0;
    bool ended = false;
    int parts = 0;
    if (fresh) {
        result = send_frame(sid, get_jpeg(&generation), true);
        if (result > 0)
            parts++;
    }
    while (result >= 0 && !ended && !zeltoServerStopping()) {
        NDArray *pArray = wait_for_jpeg(sid, &generation, &ended);
        result = send_frame(sid, pArray, parts == 0);
        if (result > 0)
            parts++;
    }
    /* The server ends the stream itself: after its last complete part the
     * delimiter becomes the closing one. */
    if (result >= 0 && !ended && parts > 0) {
        tarnweb::prints("--\r\n");
        tarnweb::flushbuffer(sid);
    }
    tarnweb::end_reply(sid);

    unregisterClient();
}

void zeltoStream::send_snapshot(int sid, int index)
{
    time_t start = time(nullptr);
    int alwaysOn = readAlwaysOn();

    /* Registering and starting the wait under one hold of mutex: the first
     * array that sees this client is the one the client receives. A fresh
     * snapshot of a busy stream that has no image yet (just started) waits
     * for its first one rather than answering "No Data". The wait is
     * bounded: then the current image, if any, is the answer. */
    pthread_mutex_lock(&mutex);
    int fresh = registerClient(alwaysOn);
    bool ended = false;
    if (!index && (!fresh || !jpeg)) {
        long waitMs = zeltoSnapshotWaitMs();
        int result = waitForPublicationLocked(sid, published, tarnweb::monotonic_ms() + waitMs);
        ended = result == tarnweb::wait_ended;
        if (result == tarnweb::wait_timed_out)
            tarnweb::logevent(sid, tarnweb::event_image_wait, "No new image of %s within %ld ms; %s",
                              portName, waitMs, jpeg ? "the current one sent" : "none to send");
    }
    NDArray *pArray = ended ? nullptr : takeJpegLocked(nullptr);
    nclients--;
    pthread_mutex_unlock(&mutex);

    /* A client that left while waiting is owed nothing. */
    if (ended)
        tarnweb::closeconnect(sid, 1);
    if (!pArray)
        tarnweb::printerror(sid, 200, "No Data", "No jpeg available yet");

    int size = (int)pArray->dims[0].size;
    tarnweb::start_send_window(sid);
    tarnweb::send_fileheader(sid, 0, 200, "OK", "1", "image/jpeg", size, start);
    int sent = tarnweb::send_body(sid, pArray->pData, (size_t)size) == 0 ? size : -1;
    /* A HEAD reply's image bytes are dropped, not sent. */
    if (!tarnweb::head_request(sid))
        noteSent(sent);
    pArray->release();
    tarnweb::end_reply(sid);
}
