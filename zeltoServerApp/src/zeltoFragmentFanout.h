/* The viewers of one stream's H.264 encode: every .mp4 connection sends the
 * same fragments, which the array thread publishes here once.
 *
 * A viewer starts at a key frame (its join asks the encoder for one at the
 * next picture) and then takes the fragments in order. The fan-out keeps the
 * last two key frame intervals' fragments, shared by every viewer; a viewer
 * more than one interval behind the newest fragment, or whose next fragment
 * is no longer kept, skips to the next key frame instead of queueing. So a
 * slow viewer costs nothing but the fragment it is sending, and the encoding
 * thread never waits for a viewer. */
#ifndef ZELTO_FRAGMENT_FANOUT_H
#define ZELTO_FRAGMENT_FANOUT_H

#include <pthread.h>

#include <deque>

#include "zeltoH264.h"

namespace tarnweb {
struct waitlist;
}

class zeltoFragmentFanout {
public:
    /* stopping: the module's stop flag, which ends every wait. */
    explicit zeltoFragmentFanout(int (*stopping)());
    ~zeltoFragmentFanout();
    zeltoFragmentFanout(const zeltoFragmentFanout &) = delete;
    zeltoFragmentFanout &operator=(const zeltoFragmentFanout &) = delete;

    /* ---- the array thread ---- */

    /* Viewers connected now. */
    int viewers();
    /* True once after a viewer joined: the next picture is to be a key frame. */
    bool takeKeyFrameRequest();
    /* The key frame interval, in fragments: what a viewer may fall behind by. */
    void setInterval(int fragments);
    /* Hands a fragment to every viewer and wakes them. */
    void publish(const zeltoFragmentRef &fragment);
    /* Forgets every fragment (the encoder stopped): nobody starts from an old one. */
    void clear();

    /* ---- a viewer, on its connection thread ---- */

    struct Cursor {
        unsigned long next = 0; /* number of the fragment to send next */
        bool needKey = true;    /* waiting for a key frame numbered next or later */
        std::shared_ptr<const zeltoBytes> sentInit; /* the initialisation segment sent last */
    };
    /* Counts the viewer in and asks for a key frame for it. */
    void join(Cursor *cursor);
    void leave();
    /* The fragment this viewer sends next, waiting for it on connection sid;
     * null when the client left meanwhile (*ended set) or the module stops. */
    zeltoFragmentRef next(int sid, Cursor *cursor, bool *ended);
    /* Wakes every waiting viewer, so that it sees the stop flag. */
    void wakeAll();

    /* Fragments skipped by viewers that fell behind, since the start; the
     * fragments and bytes kept now. */
    unsigned long skipped();
    size_t keptFragments();
    size_t keptBytes();

private:
    zeltoFragmentRef takeLocked(Cursor *cursor);
    template <typename T>
    T locked(const T &field);

    int (*stopping_)();
    pthread_mutex_t mutex_;
    tarnweb::waitlist *waiters_;
    std::deque<zeltoFragmentRef> kept_;
    size_t keptBytes_;
    unsigned long newest_; /* number of the newest fragment published, 0 before any */
    int viewers_;
    int interval_;
    bool keyRequested_;
    unsigned long skipped_;
};

#endif
