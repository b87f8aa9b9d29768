/* Waiting on a connection for an event of the embedder's (a new image), with a
 * deadline and with notice of a peer that leaves meanwhile.
 *
 * A condition variable cannot watch a socket, so each waiting connection has a
 * wake-up descriptor of its own (an eventfd, made on its first wait and closed
 * with its slot) and polls it together with its socket. A waitlist holds the
 * connections waiting on it, each entry on its waiter's stack; waking writes to
 * every entry's descriptor, so a wake-up that comes between the caller's test
 * and its poll is kept in the counter and ends the poll at once. Lock order:
 * the caller's mutex, then the list's. */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "tarnweb_private.h"

namespace tarnweb {

namespace {

struct waiter {
    int waker;
    waiter *next;
};

}  // namespace

struct waitlist {
    pthread_mutex_t lock;
    waiter *first;
};

waitlist *waitlist_create()
{
    waitlist *list = new waitlist;
    pthread_mutex_init(&list->lock, nullptr);
    list->first = nullptr;
    return list;
}

long long monotonic_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* The slot's wake-up descriptor, made on first use; -1 when none can be made.
 * Kept above 0, as 0 marks "none" in the slot. */
static int connection_waker(CONNECTION *c)
{
    if (c->waker > 0)
        return c->waker;
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd == 0) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        close(fd);
        fd = moved;
    }
    if (fd < 0) {
        logerror("No wake-up descriptor for a waiting connection (%s)", strerror(errno));
        return -1;
    }
    c->waker = fd;
    return fd;
}

static void add(waitlist *list, waiter *w)
{
    pthread_mutex_lock(&list->lock);
    w->next = list->first;
    list->first = w;
    pthread_mutex_unlock(&list->lock);
}

static void remove(waitlist *list, waiter *w)
{
    pthread_mutex_lock(&list->lock);
    for (waiter **p = &list->first; *p != nullptr; p = &(*p)->next)
        if (*p == w) {
            *p = w->next;
            break;
        }
    pthread_mutex_unlock(&list->lock);
}

/* Polls the socket for the peer's end and the waker for a wake-up. Bytes the
 * peer sends are not asked about, so they neither wake the wait nor get read. */
static wait_result poll_connection(int socket, int waker, long long deadline_ms)
{
    for (;;) {
        int timeout = -1;
        if (deadline_ms != no_deadline) {
            long long left = deadline_ms - monotonic_ms();
            timeout = left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : (int)left;
        }
        struct pollfd watched[2] = {{socket, POLLRDHUP, 0}, {waker, POLLIN, 0}};
        int ready = poll(watched, 2, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return wait_ended;
        if (watched[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))
            return wait_ended;
        if (watched[1].revents & POLLIN) {
            uint64_t count;
            ssize_t drained = read(waker, &count, sizeof(count));
            (void)drained;
            return wait_woken;
        }
        if (ready == 0)
            return wait_timed_out;
    }
}

wait_result waitlist_wait(waitlist *list, int sid, pthread_mutex_t *mutex, long long deadline_ms)
{
    if (conn == nullptr || sid < 0 || sid >= config.server_maxconn || tarnweb_getsid() != sid)
        return wait_ended;
    CONNECTION *c = &conn[sid];
    waiter self{connection_waker(c), nullptr};
    if (self.waker < 0)
        return wait_ended;
    add(list, &self);
    pthread_mutex_unlock(mutex);
    wait_result result = poll_connection(c->socket, self.waker, deadline_ms);
    remove(list, &self);
    pthread_mutex_lock(mutex);
    return result;
}

void waitlist_wake_all(waitlist *list)
{
    static const uint64_t one = 1;
    pthread_mutex_lock(&list->lock);
    for (waiter *w = list->first; w != nullptr; w = w->next) {
        ssize_t written = write(w->waker, &one, sizeof(one));
        (void)written; /* a full counter already wakes the waiter */
    }
    pthread_mutex_unlock(&list->lock);
}

}  // namespace tarnweb
