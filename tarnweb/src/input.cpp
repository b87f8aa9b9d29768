/* A connection's input: one receive fills the connection's buffer as far as
 * the client has sent, and lines and body bytes are taken from it, so that a
 * request costs a receive or two rather than one per byte. What follows the
 * part being read (a body, a pipelined next request) stays in the buffer for
 * the next reader.
 *
 * Every receive waits at most the idle time, and never past the deadline of
 * what it is for: the request line and headers are due a fixed time after the
 * connection began to wait for them, a body at a least average rate from the
 * end of its headers. Runs on the connection's own thread. */
#include <arpa/inet.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "syscalls.h"
#include "tarnweb_private.h"

namespace tarnweb {

namespace {

enum input_result {
    input_ok,     /* bytes arrived */
    input_end,    /* the peer ended the stream */
    input_failed, /* a receive error, or no buffer */
    input_idle,   /* nothing for the idle time */
    input_late    /* the deadline passed */
};

const long BODY_GRACE_MS = 1000;

long long earliest(long long a, long long b)
{
    if (a == no_deadline)
        return b;
    if (b == no_deadline)
        return a;
    return a < b ? a : b;
}

/* One receive into the free end of the buffer (moving what is unread to its
 * front first), waiting for bytes until the deadline or the idle time. */
input_result fill(CONNECTION *c, long long deadline)
{
    if (c->in_buf == nullptr) {
        c->in_buf = static_cast<char *>(malloc(INPUT_BUFFER));
        if (c->in_buf == nullptr)
            return input_failed;
        c->in_start = c->in_end = 0;
    }
    if (c->in_start == c->in_end) {
        c->in_start = c->in_end = 0;
    } else if (c->in_end == INPUT_BUFFER) {
        memmove(c->in_buf, c->in_buf + c->in_start, (size_t)(c->in_end - c->in_start));
        c->in_end -= c->in_start;
        c->in_start = 0;
    }
    long long idle_until = no_deadline;
    for (;;) {
        ssize_t n = tw_sys.recv(c->socket, c->in_buf + c->in_end,
                                (size_t)(INPUT_BUFFER - c->in_end), MSG_DONTWAIT);
        if (n > 0) {
            c->in_end += (int)n;
            return input_ok;
        }
        if (n == 0)
            return input_end;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return input_failed;
        long long now = monotonic_ms();
        if (idle_until == no_deadline && config.server_maxidle_ms > 0)
            idle_until = now + config.server_maxidle_ms;
        long long until = earliest(deadline, idle_until);
        if (until != no_deadline && now >= until)
            return until == deadline ? input_late : input_idle;
        struct pollfd watched = {c->socket, POLLIN, 0};
        int timeout = until == no_deadline ? -1 : (int)(until - now);
        if (poll(&watched, 1, timeout) < 0 && errno != EINTR)
            return input_failed;
    }
}

/* The request line and headers could not be had: the connection ends,
 * sending nothing more. */
[[noreturn]] void head_failed(int sid, input_result result)
{
    if (result == input_late)
        logevent(sid, event_header_deadline, "Request line and headers not complete within %ld ms",
                 config.server_header_timeout_ms);
    end_reply(sid);
    closeconnect(sid, 1);
    __builtin_unreachable();
}

}  // namespace

int sgets(char *buffer, int max, int fd)
{
    (void)fd; /* the calling thread's own connection is read, whatever fd holds */
    int sid = tarnweb_getsid();
    if (sid < 0)
        return -1;
    CONNECTION *c = &conn[sid];
    c->atime = time(nullptr);
    if (max <= 0) {
        buffer[0] = '\0';
        return 0;
    }
    int count = 0;
    for (;;) {
        int available = c->in_end - c->in_start;
        if (available > 0) {
            int room = max - count;
            const char *from = c->in_buf + c->in_start;
            int take = available < room ? available : room;
            const char *feed = static_cast<const char *>(memchr(from, '\n', (size_t)take));
            if (feed != nullptr)
                take = (int)(feed - from) + 1;
            memcpy(buffer + count, from, (size_t)take);
            c->in_start += take;
            count += take;
            if (feed != nullptr || count == max) {
                buffer[count] = '\0';
                return count;
            }
        }
        input_result result = fill(c, c->deadline_ms);
        if (result == input_end) {
            buffer[count] = '\0';
            return -count;
        }
        if (result != input_ok)
            head_failed(sid, result);
    }
}

int input_buffered(int sid)
{
    CONNECTION *c = &conn[sid];
    int available = c->in_end - c->in_start;
    return available < c->body_left ? available : (int)c->body_left;
}

void begin_body(int sid, long length)
{
    CONNECTION *c = &conn[sid];
    c->body_left = length;
    c->body_read = 0;
    c->body_start_ms = monotonic_ms();
}

long long body_due_ms(int sid)
{
    const CONNECTION *c = &conn[sid];
    if (config.server_body_min_rate <= 0)
        return no_deadline;
    return c->body_start_ms + BODY_GRACE_MS +
           (long long)c->body_read * 1000 / config.server_body_min_rate;
}

long read_body(int sid, void *buffer, size_t size)
{
    if (conn == nullptr || sid < 0 || sid >= config.server_maxconn)
        return -1;
    CONNECTION *c = &conn[sid];
    if (c->body_left <= 0)
        return 0;
    while (c->in_start == c->in_end) {
        input_result result = fill(c, body_due_ms(sid));
        if (result == input_ok)
            break;
        if (result == input_late)
            logevent(sid, event_body_too_slow, "Request body slower than %ld bytes/s",
                     config.server_body_min_rate);
        return -1;
    }
    long take = c->in_end - c->in_start;
    if (take > c->body_left)
        take = c->body_left;
    if ((size_t)take > size)
        take = (long)size;
    memcpy(buffer, c->in_buf + c->in_start, (size_t)take);
    c->in_start += (int)take;
    c->body_left -= take;
    c->body_read += take;
    c->atime = time(nullptr);
    return take;
}

}  // namespace tarnweb
