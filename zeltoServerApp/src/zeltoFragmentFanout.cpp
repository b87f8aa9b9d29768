/* The H.264 fan-out: fragments kept for the viewers, each viewer's place in
 * them, and the skip to a key frame of a viewer that fell behind. mutex_
 * guards everything; it is never held while a fragment is sent. */
#include "zeltoFragmentFanout.h"

#include <tarnweb.h>

zeltoFragmentFanout::zeltoFragmentFanout(int (*stopping)())
    : stopping_(stopping),
      waiters_(tarnweb::waitlist_create()),
      keptBytes_(0),
      newest_(0),
      viewers_(0),
      interval_(ZELTO_H264_DEFAULT_GOP),
      keyRequested_(false),
      skipped_(0)
{
    pthread_mutex_init(&mutex_, nullptr);
}

/* The wait list lives until the process ends, as the server's lists do. */
zeltoFragmentFanout::~zeltoFragmentFanout()
{
    pthread_mutex_destroy(&mutex_);
}

/* A copy of a field, taken under mutex_. */
template <typename T>
T zeltoFragmentFanout::locked(const T &field)
{
    pthread_mutex_lock(&mutex_);
    T copy = field;
    pthread_mutex_unlock(&mutex_);
    return copy;
}

int zeltoFragmentFanout::viewers()
{
    return locked(viewers_);
}

bool zeltoFragmentFanout::takeKeyFrameRequest()
{
    pthread_mutex_lock(&mutex_);
    bool requested = keyRequested_;
    keyRequested_ = false;
    pthread_mutex_unlock(&mutex_);
    return requested;
}

void zeltoFragmentFanout::setInterval(int fragments)
{
    pthread_mutex_lock(&mutex_);
    interval_ = fragments > 0 ? fragments : 1;
    pthread_mutex_unlock(&mutex_);
}

void zeltoFragmentFanout::publish(const zeltoFragmentRef &fragment)
{
    pthread_mutex_lock(&mutex_);
    kept_.push_back(fragment);
    keptBytes_ += fragment->bytes.size();
    newest_ = fragment->number;
    /* Two intervals: a viewer up to one interval behind finds every fragment
     * it still needs, back to a key frame. */
    while (kept_.size() > 2 * (size_t)interval_) {
        keptBytes_ -= kept_.front()->bytes.size();
        kept_.pop_front();
    }
    tarnweb::waitlist_wake_all(waiters_);
    pthread_mutex_unlock(&mutex_);
}

void zeltoFragmentFanout::clear()
{
    pthread_mutex_lock(&mutex_);
    kept_.clear();
    keptBytes_ = 0;
    pthread_mutex_unlock(&mutex_);
}

void zeltoFragmentFanout::join(Cursor *cursor)
{
    pthread_mutex_lock(&mutex_);
    viewers_++;
    keyRequested_ = true;
    cursor->next = newest_ + 1;
    cursor->needKey = true;
    cursor->sentInit.reset();
    pthread_mutex_unlock(&mutex_);
}

void zeltoFragmentFanout::leave()
{
    pthread_mutex_lock(&mutex_);
    viewers_--;
    pthread_mutex_unlock(&mutex_);
}

void zeltoFragmentFanout::wakeAll()
{
    pthread_mutex_lock(&mutex_);
    tarnweb::waitlist_wake_all(waiters_);
    pthread_mutex_unlock(&mutex_);
}

/* With mutex_ held: the viewer's next fragment, or null when it has to wait.
 * A viewer more than an interval behind, or whose next fragment is gone,
 * goes on at the newest key frame it has not passed; without one it waits
 * for the next key frame. What a viewer that has begun passes over counts
 * as skipped. */
zeltoFragmentRef zeltoFragmentFanout::takeLocked(Cursor *cursor)
{
    if (kept_.empty())
        return nullptr;
    unsigned long front = kept_.front()->number;
    bool behind = cursor->next < front ||
                  (cursor->next <= newest_ && newest_ - cursor->next + 1 > (unsigned long)interval_);
    if (!cursor->needKey && behind)
        cursor->needKey = true;
    if (cursor->needKey) {
        unsigned long from = cursor->next > front ? cursor->next : front;
        for (size_t i = kept_.size(); i-- > 0 && kept_[i]->number >= from;) {
            if (!kept_[i]->keyFrame)
                continue;
            if (cursor->sentInit)
                skipped_ += kept_[i]->number - cursor->next;
            cursor->next = kept_[i]->number;
            cursor->needKey = false;
            break;
        }
        if (cursor->needKey) {
            if (newest_ >= cursor->next) {
                if (cursor->sentInit)
                    skipped_ += newest_ + 1 - cursor->next;
                cursor->next = newest_ + 1;
            }
            return nullptr;
        }
    }
    if (cursor->next > newest_)
        return nullptr;
    return kept_[cursor->next++ - front];
}

zeltoFragmentRef zeltoFragmentFanout::next(int sid, Cursor *cursor, bool *ended)
{
    *ended = false;
    zeltoFragmentRef fragment;
    pthread_mutex_lock(&mutex_);
    while (!stopping_() && !(fragment = takeLocked(cursor))) {
        if (tarnweb::waitlist_wait(waiters_, sid, &mutex_, tarnweb::no_deadline) ==
            tarnweb::wait_ended) {
            *ended = true;
            break;
        }
    }
    pthread_mutex_unlock(&mutex_);
    return fragment;
}

unsigned long zeltoFragmentFanout::skipped()
{
    return locked(skipped_);
}

size_t zeltoFragmentFanout::keptFragments()
{
    pthread_mutex_lock(&mutex_);
    size_t n = kept_.size();
    pthread_mutex_unlock(&mutex_);
    return n;
}

size_t zeltoFragmentFanout::keptBytes()
{
    return locked(keptBytes_);
}
