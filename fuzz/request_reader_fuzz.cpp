/* Fuzz target of the request reader: read_header (request line, header lines,
 * the body rule) and read_body on a connection slot whose receives come from the input, in pieces
 * of sizes the input chooses, with interrupted receives, a receive error or the
 * end of the stream at the end.
 *
 * Requests for /body may carry a body, which is then read with read_body.
 *
 * Input: byte 0 seeds the piece sizes; byte 1 holds flags (bit 0: the input ends
 * in a receive error instead of the end of the stream; bit 1: some receives are
 * interrupted); the rest is what the client sends.
 *
 * read_header ends the connection thread on every refusal, so each input runs
 * on a thread of its own that poses as the connection thread of slot 0. */
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "syscalls.h"
#include "tarnweb_private.h"

using namespace tarnweb;

namespace {

const size_t LARGEST_ALLOCATION = 4 << 20; /* larger requests fail, as in a starved process */
const size_t THREAD_STACK = 256 * 1024;    /* the server's 64 KiB plus room for sanitizers */

struct Feed {
    const uint8_t *data;
    size_t size;
    size_t pos;
    uint32_t rng;
    bool endWithError;
    bool interrupt;
    std::string sent;
    bool returned;
    int result;
};
Feed feed;

uint32_t nextRandom()
{
    feed.rng = feed.rng * 1103515245u + 12345u;
    return feed.rng >> 16;
}

ssize_t fuzzRecv(int, void *buf, size_t len, int)
{
    if (feed.interrupt && nextRandom() % 7 == 0) {
        errno = EINTR;
        return -1;
    }
    if (feed.pos >= feed.size) {
        if (feed.endWithError) {
            errno = ECONNRESET;
            return -1;
        }
        return 0;
    }
    size_t piece = 1 + nextRandom() % 1500;
    piece = std::min(std::min(piece, len), feed.size - feed.pos);
    memcpy(buf, feed.data + feed.pos, piece);
    feed.pos += piece;
    return (ssize_t)piece;
}

ssize_t fuzzSend(int, const void *buf, size_t len, int)
{
    feed.sent.append(static_cast<const char *>(buf), len);
    return (ssize_t)len;
}

void *fuzzCalloc(size_t count, size_t size)
{
    if (size != 0 && count > LARGEST_ALLOCATION / size)
        return nullptr;
    return calloc(count, size);
}

/* Requests for /body may carry one. */
int takesBody(int sid)
{
    return strncmp(conn[sid].dat->in_RequestURI, "/body", 5) == 0;
}

bool terminated(const char *field, size_t size)
{
    return memchr(field, '\0', size) != nullptr;
}

/* What an accepted request must look like. */
void checkAccepted(const CONNECTION *c)
{
    const CONNDATA *d = c->dat;
    FUZZ_CHECK(terminated(d->in_RequestMethod, sizeof(d->in_RequestMethod)));
    FUZZ_CHECK(terminated(d->in_RequestURI, sizeof(d->in_RequestURI)));
    FUZZ_CHECK(terminated(d->in_Protocol, sizeof(d->in_Protocol)));
    FUZZ_CHECK(terminated(d->in_Connection, sizeof(d->in_Connection)));
    FUZZ_CHECK(terminated(d->in_Cookie, sizeof(d->in_Cookie)));
    FUZZ_CHECK(terminated(d->in_Host, sizeof(d->in_Host)));
    FUZZ_CHECK(terminated(d->in_IfModifiedSince, sizeof(d->in_IfModifiedSince)));
    FUZZ_CHECK(terminated(d->in_UserAgent, sizeof(d->in_UserAgent)));
    FUZZ_CHECK(terminated(d->in_QueryString, sizeof(d->in_QueryString)));
    FUZZ_CHECK(terminated(d->in_RemoteAddr, sizeof(d->in_RemoteAddr)));
    bool post = strcmp(d->in_RequestMethod, "POST") == 0;
    bool head = strcmp(d->in_RequestMethod, "HEAD") == 0;
    FUZZ_CHECK(post || head || strcmp(d->in_RequestMethod, "GET") == 0);
    FUZZ_CHECK(d->in_HeadRequest == head);
    FUZZ_CHECK(d->in_RequestURI[0] == '/');
    FUZZ_CHECK(d->in_ContentLength >= 0);
    /* A body only for the body route, announced by its length and within the limit. */
    if (d->in_ContentLength > 0 || d->in_TransferEncoding[0]) {
        FUZZ_CHECK(takesBody(0));
        FUZZ_CHECK(d->in_TransferEncoding[0] == '\0');
        FUZZ_CHECK(d->in_ContentLength <= config.server_max_body);
    }
    const char *query = strchr(d->in_RequestURI, '?');
    if (query)
        FUZZ_CHECK(strncmp(d->in_QueryString, query + 1, sizeof(d->in_QueryString) - 1) == 0);
    else
        FUZZ_CHECK(d->in_QueryString[0] == '\0');
    FUZZ_CHECK(feed.sent.empty());
}

void *connectionThread(void *)
{
    CONNECTION *c = &conn[0];
    __atomic_store_n(&c->id, (unsigned long)pthread_self(), __ATOMIC_RELAXED);
    if (begin_request(0) != 0) {
        feed.returned = true;
        return nullptr;
    }
    feed.result = read_header(0);
    checkAccepted(c);
    /* The body comes in pieces, never more than announced. */
    long announced = c->dat->in_ContentLength, got = 0, n;
    char piece[700];
    while ((n = read_body(0, piece, sizeof(piece))) > 0)
        got += n;
    FUZZ_CHECK(got <= announced && (n < 0 || got == announced));
    feed.returned = true;
    closeconnect(0, 0);
    return nullptr;
}

void clearSlot()
{
    CONNECTION *c = &conn[0];
    free_request(0);
    free(c->in_buf);
    memset(c, 0, sizeof(*c));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    config.server_maxconn = 1;
    config.server_loglevel = -1; /* no access log */
    config.server_request_line_wait_ms = 30000;
    config.server_header_timeout_ms = 10000;
    config.server_body_min_rate = 1024;
    config.server_max_body = 4096;
    config.takes_body = takesBody;
    snprintf(config.server_etc_dir, sizeof(config.server_etc_dir), "%s",
             "/nonexistent/tarnweb-fuzz");
    conn = static_cast<CONNECTION *>(calloc(1, sizeof(CONNECTION)));
    tw_sys.recv = fuzzRecv;
    tw_sys.send = fuzzSend;
    tw_sys.calloc = fuzzCalloc;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    feed.rng = data[0];
    feed.endWithError = data[1] & 1;
    feed.interrupt = data[1] & 2;
    feed.data = data + 2;
    feed.size = size - 2;
    feed.pos = 0;
    feed.sent.clear();
    feed.returned = false;

    /* The slot's socket is a real descriptor, which the reader closes when it ends the connection. */
    int fd = open("/dev/null", O_RDWR);
    FUZZ_CHECK(fd > 0);
    conn[0].socket = (short)fd;

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, THREAD_STACK);
    pthread_t thread;
    FUZZ_CHECK(pthread_create(&thread, &attributes, connectionThread, nullptr) == 0);
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);

    if (feed.returned) {
        FUZZ_CHECK(feed.result == 0);
    } else {
        /* Refused or failed: the slot was released, and anything sent is an error page. */
        FUZZ_CHECK(conn[0].socket == 0 && conn[0].dat == nullptr && conn[0].in_buf == nullptr);
        if (!feed.sent.empty()) {
            FUZZ_CHECK(feed.sent.compare(0, 9, "HTTP/1.0 ") == 0 ||
                       feed.sent.compare(0, 9, "HTTP/1.1 ") == 0);
            FUZZ_CHECK(feed.sent.find("\r\n\r\n<HTML><HEAD><TITLE>") != std::string::npos);
        }
    }
    FUZZ_CHECK(fcntl(fd, F_GETFD) == -1); /* the descriptor does not outlive the connection */
    clearSlot();
    return 0;
}
