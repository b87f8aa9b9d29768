/* The stream's H.264 path: on the array thread, the picture to show in the
 * encoder's format and size and its fragment handed to the viewers; on the
 * connection threads, the live fragmented MP4 (/NAME.mp4) and its player
 * page (/NAME.html). */
#include "zeltoServer.h"

#include <time.h>

extern "C" {
#include <libavutil/imgutils.h>
}

#include <tarnweb.h>

#include "zeltoCommon.h"
#include "zeltoPlayerPage.h"

static const char *driverName = "zeltoServer";

/* Line sizes of the encoder's picture: libx264 reads aligned rows fastest. */
#define ZELTO_H264_ROW_ALIGN 32

/* Array thread, port unlocked. */
int zeltoStream::encodeH264(uint8_t *data, const zeltoArrayPicture &picture,
                            const zeltoH264Settings &settings, double now, int threads)
{
    if (!h264->prepare(settings))
        return asynError;
    mp4Fanout->setInterval(settings.gop);
    int bytes = av_image_get_buffer_size(ZELTO_H264_PIXEL_FORMAT, settings.width, settings.height,
                                         ZELTO_H264_ROW_ALIGN);
    if (bytes <= 0)
        return asynError;
    if (h264Planes.size() < (size_t)bytes)
        h264Planes.resize((size_t)bytes);
    /* Laid out again each time: a zero-copy picture re-points the planes. */
    av_image_fill_arrays(h264Picture->data, h264Picture->linesize, h264Planes.data(),
                         ZELTO_H264_PIXEL_FORMAT, settings.width, settings.height,
                         ZELTO_H264_ROW_ALIGN);
    h264Picture->width = settings.width;
    h264Picture->height = settings.height;
    h264Picture->format = ZELTO_H264_PIXEL_FORMAT;
    if (zeltoFormatPicture(data, picture, pasynUserSelf, driverName, inPicture, &h264Ctx,
                           settings.width, settings.height, ZELTO_H264_PIXEL_FORMAT, h264Picture,
                           threads) != asynSuccess)
        return asynError;
    zeltoFragmentRef fragment = h264->encode(h264Picture, now, mp4Fanout->takeKeyFrameRequest());
    if (!fragment)
        return asynError;
    mp4Fanout->publish(fragment);
    return asynSuccess;
}

/* Array thread: with nobody watching, the encoder is given up (its memory
 * and its threads) and no old fragment waits for the next viewer. */
void zeltoStream::stopH264()
{
    if (!h264->isOpen())
        return;
    h264->close();
    mp4Fanout->clear();
}

/* The viewer count as a parameter at once, also while no array arrives.
 * Connection thread; takes the port lock, so never with mutex held. */
void zeltoStream::postH264Clients()
{
    int viewers = mp4Fanout->viewers();
    lock();
    setIntegerParam(zeltoServerH264Clients, viewers);
    callParamCallbacks(0, 0);
    unlock();
}

void zeltoStream::send_mp4(int sid)
{
    time_t start = time(nullptr);
    if (!zeltoH264Encoder::available())
        tarnweb::printerror(sid, 503, "Service Unavailable",
                            "This server's codec library has no H.264 encoder");

    /* HEAD: the stream's header alone, without becoming a viewer. */
    if (tarnweb::head_request(sid)) {
        tarnweb::send_fileheader(sid, 0, 200, "OK", "1", "video/mp4", -1, start);
        tarnweb::end_reply(sid);
        return;
    }
    /* An endless reply, like a Motion-JPEG stream: it counts among the
     * streams, which leave some slots to snapshots and the content page. */
    tarnweb::begin_stream(sid);
    zeltoFragmentFanout::Cursor cursor;
    mp4Fanout->join(&cursor);
    postH264Clients();
    tarnweb::send_fileheader(sid, 0, 200, "OK", "1", "video/mp4", -1, start);

    bool ended = false;
    while (!ended && !zeltoServerStopping()) {
        zeltoFragmentRef fragment = mp4Fanout->next(sid, &cursor, &ended);
        if (!fragment)
            break;
        /* The fragment (with its initialisation segment) must go out within
         * the idle time: a viewer that cannot take it in that time is ended. */
        tarnweb::start_send_window(sid);
        /* Each opening of the encoder has its initialisation segment, sent
         * ahead of its first fragment. */
        if (fragment->init != cursor.sentInit) {
            if (tarnweb::send_body(sid, fragment->init->data(), fragment->init->size()) != 0)
                break;
            cursor.sentInit = fragment->init;
            noteSent((int)fragment->init->size());
        }
        if (tarnweb::send_body(sid, fragment->bytes.data(), fragment->bytes.size()) != 0)
            break;
        noteSent((int)fragment->bytes.size());
    }
    tarnweb::end_reply(sid);
    mp4Fanout->leave();
    postH264Clients();
}

void zeltoStream::send_player(int sid)
{
    std::string page = zeltoPlayerPage(portName);
    tarnweb::send_fileheader(sid, 0, 200, "OK", "1", "text/html; charset=utf-8", (int)page.size(),
                             time(nullptr));
    tarnweb::send_body(sid, page.data(), page.size());
    tarnweb::end_reply(sid);
}
