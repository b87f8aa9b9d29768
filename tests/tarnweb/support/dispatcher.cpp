/*
 * Serves the test routes: dispatch checks the request record, reads the head, then picks a handler
 * by the path without its query, and query parameters set sizes, counts and times. Handlers answer
 * through the server's own output calls, so a test sees their behaviour in the reply. What a reply
 * cannot carry, such as the state after a close, goes into the global observation objects. Code
 * after closeconnect(sid, 1) relies on that call not returning.
 */
#include "dispatcher.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "tarnweb_private.h"
#include "test_server.h"

namespace testkit {

using namespace tarnweb;

// Globals, so that what a handler records outlives its request and its connection.
CloseObservations close_observations;
StreamObservations stream_observations;
WaitRoute wait_route;

void signal_wait_route()
{
    pthread_mutex_lock(&wait_route.mutex);
    // Changed under the mutex the waiter holds while testing it, so a waiter either sees the new
    // generation or is already on the list when the wake-up comes. Without the change, a woken
    // waiter would go back to waiting.
    wait_route.generation++;
    waitlist_wake_all(wait_route.list);
    pthread_mutex_unlock(&wait_route.mutex);
}

namespace {

// A request record as the connection loop must hand it over: all zero but the
// length, with an empty reply buffer (a C string: what follows its end is not read).
bool is_fresh(const CONNDATA *d)
{
    // Static, not on the stack: connection threads have 64 KiB stacks.
    static CONNDATA expected;
    // The one field that is not zero in a fresh record. The static initialiser runs once even when
    // several connection threads arrive together.
    static const bool prepared = (expected.out_ContentLength = -1, true);
    (void)prepared;
    if (d == nullptr || d->out_ReplyData[0] != '\0')
        return false;
    const char *got = reinterpret_cast<const char *>(d);
    const char *want = reinterpret_cast<const char *>(&expected);
    // The record is compared in two parts around the reply buffer, of which only the first byte
    // was tested. Padding between members is compared as well.
    size_t buffer = offsetof(CONNDATA, out_ReplyData);
    size_t after = buffer + sizeof(d->out_ReplyData);
    return memcmp(got, want, buffer) == 0 &&
           memcmp(got + after, want + after, sizeof(CONNDATA) - after) == 0;
}

std::string path_of(const CONNDATA *d)
{
    std::string uri = d->in_RequestURI;
    return uri.substr(0, uri.find('?'));
}

// The decoded value of a query parameter, or fallback when it is missing.
std::string param(const CONNDATA *d, const std::string &name, const std::string &fallback = "")
{
    // The leading "&" lets the first parameter match like the others, and keeps "n=" from matching
    // inside "len=": "len=5&n=3" is searched as "&len=5&n=3".
    std::string query = std::string("&") + d->in_QueryString;
    std::string key = "&" + name + "=";
    size_t at = query.find(key);
    if (at == std::string::npos)
        return fallback;
    size_t start = at + key.size();
    // For the last parameter find gives npos, and the oversized count is cut at the end of the
    // string.
    std::string value = query.substr(start, query.find('&', start) - start);
    // decodeurl gets a writable C string to change in place. Returning c_str() drops the added
    // terminator and whatever lies behind the end of the decoded text.
    std::string decoded = value + '\0';
    decodeurl(&decoded[0]);
    return decoded.c_str();
}

long number(const CONNDATA *d, const std::string &name, long fallback)
{
    std::string value = param(d, name);
    // An empty value such as "s=" counts as missing here, whereas param returns it as "". Text
    // without leading digits gives 0, not the fallback.
    return value.empty() ? fallback : std::strtol(value.c_str(), nullptr, 10);
}

// Keeps the texts as owned strings, so the c_str() pointers passed on stay valid as long as the
// object lives; extra is null or points to a literal.
struct HeaderArgs {
    int cacheable, status, length;
    time_t mod;
    const char *extra;
    std::string mime, body;
};

HeaderArgs header_args(const CONNDATA *d)
{
    // Initialised by position, so the order must follow the members of HeaderArgs.
    return HeaderArgs{static_cast<int>(number(d, "c", 0)),
                      static_cast<int>(number(d, "s", 200)),
                      static_cast<int>(number(d, "l", -1)),
                      static_cast<time_t>(number(d, "m", -1)),
                      number(d, "x", 1) ? "1" : nullptr,
                      param(d, "t", "text/plain"),
                      param(d, "b", "hello")};
}

// Echoes the parsed request fields as "key=value" lines, the form that field() in the client takes
// apart. fresh is passed in because the record has been filled by now and can no longer be tested.
void echo(int sid, bool fresh)
{
    CONNECTION *c = &conn[sid];
    CONNDATA *d = c->dat;
    send_header(sid, 0, 200, "OK", "1", "text/plain", -1, -1);
    prints("method=%s\n", d->in_RequestMethod);
    prints("uri=%s\n", d->in_RequestURI);
    prints("protocol=%s\n", d->in_Protocol);
    prints("query=%s\n", d->in_QueryString);
    prints("host=%s\n", d->in_Host);
    prints("agent=%s\n", d->in_UserAgent);
    prints("connection=%s\n", d->in_Connection);
    prints("cookie=%s\n", d->in_Cookie);
    prints("since=%s\n", d->in_IfModifiedSince);
    prints("length=%d\n", d->in_ContentLength);
    prints("addr=%s\n", d->in_RemoteAddr);
    prints("sid=%d\n", sid);
    prints("getsid=%d\n", tarnweb_getsid());
    prints("fresh=%d\n", fresh ? 1 : 0);
}

// Reads the whole body in pieces of the size asked for and echoes it: its
// length, the number of pieces, its first 1000 bytes and how it ended.
void body_route(int sid)
{
    CONNDATA *d = conn[sid].dat;
    size_t piece_size = static_cast<size_t>(number(d, "piece", 4096));
    std::string body, piece(piece_size, '\0');
    long n, pieces = 0;
    // piece is an upper limit for each read, so a 10000-byte body with piece=4096 takes at least 3
    // pieces. The whole body is read before the reply starts, and a negative result closes the
    // connection without one.
    while ((n = read_body(sid, &piece[0], piece.size())) > 0) {
        body.append(piece.data(), static_cast<size_t>(n));
        pieces++;
    }
    if (n < 0)
        closeconnect(sid, 1);
    send_header(sid, 0, 200, "OK", "1", "text/plain", -1, -1);
    prints("bodylen=%zu\n", body.size());
    prints("pieces=%ld\n", pieces);
    prints("body=%s\n", body.substr(0, 1000).c_str());
}

void fill(int sid, long total, long chunk)
{
    send_header(sid, 0, 200, "OK", "1", "text/plain", -1, -1);
    std::string piece;
    // Each piece has its own letter, so lost or reordered output shows: n=2500 with chunk=1000
    // gives 1000 a, 1000 b and 500 c. chunk must be above 0, or written would not advance.
    for (long written = 0, k = 0; written < total; written += static_cast<long>(piece.size()), k++) {
        piece.assign(static_cast<size_t>(std::min(chunk, total - written)),
                     static_cast<char>('a' + k % 26));
        prints("%s", piece.c_str());
    }
}

void close_routes(int sid, bool exit_at_once)
{
    if (exit_at_once) {
        closeconnect(sid, 1);
        // Reached only if the call above comes back, so the flag tells a test that it did.
        close_observations.returned_from_exit = true;
        return;
    }
    // Saved before closing, as the slot may no longer hold the number afterwards. The fcntl below
    // then fails with EBADF if the descriptor is really closed.
    int fd = conn[sid].socket;
    close_observations.result = closeconnect(sid, 0);
    close_observations.slot_in_use = __atomic_load_n(&conn[sid].socket, __ATOMIC_ACQUIRE) != 0;
    close_observations.descriptor_closed = fcntl(fd, F_GETFD) == -1 && errno == EBADF;
    // Comes last because the observations above have to be stored before this call ends the
    // connection.
    closeconnect(sid, 1);
}

// Waits as a caller of the server's wait facility does: for a change of the
// generation, testing it again after every wake-up.
void wait_for_signal(int sid, long ms)
{
    // An absolute deadline, so wake-ups that change nothing do not lengthen the wait. A negative
    // ms waits without limit.
    long long deadline = ms < 0 ? no_deadline : monotonic_ms() + ms;
    wait_result result = wait_woken;
    pthread_mutex_lock(&wait_route.mutex);
    long generation = wait_route.generation;
    /* Counted under the mutex: whoever sees the count and then raises the
     * generation does so after this wait has begun. */
    wait_route.waiting++;
    // Ends on a new generation, a timeout or the end of the connection; a wake-up without a new
    // generation waits again.
    while (wait_route.generation == generation && result == wait_woken)
        result = waitlist_wait(wait_route.list, sid, &wait_route.mutex, deadline);
    // Released before closeconnect, which would otherwise leave with the mutex held and block
    // signal_wait_route for good.
    pthread_mutex_unlock(&wait_route.mutex);
    wait_route.waiting--;
    if (result == wait_ended) {
        wait_route.ended++;
        closeconnect(sid, 1);
    }
    send_header(sid, 0, 200, "OK", "1", "text/plain", -1, -1);
    prints("result=%s\n", result == wait_woken ? "woken" : "timed_out");
}

// Reads count lines that follow the head with the line reader (max bytes
// each) and echoes each result and text, so that the reader's rules show.
void lines_route(int sid, int max, int count)
{
    std::string echoed;
    // One byte more than max, zeroed, so there is a terminator behind a full line.
    std::vector<char> line(static_cast<size_t>(max) + 1);
    for (int i = 0; i < count; i++) {
        int got = sgets(line.data(), max, conn[sid].socket);
        // The closing "|" makes trailing blanks or line ends in the text visible.
        echoed += "line" + std::to_string(i) + "=" + std::to_string(got) + ":" + line.data() + "|\n";
    }
    send_header(sid, 0, 200, "OK", "1", "text/plain", -1, -1);
    prints("%s", echoed.c_str());
}

// An endless reply until the client leaves: "tick\n" every 50 ms, or with
// size, blocks of that many bytes every 10 ms, each in a send window of its
// own when window is set.
void stream_route(int sid, size_t size, bool window)
{
    send_fileheader(sid, 0, 200, "OK", "1", "text/plain", -1, -1);
    stream_observations.streaming++;
    std::string block = size > 0 ? std::string(size, 'b') : "tick\n";
    for (;;) {
        if (window)
            start_send_window(sid);
        // A failed send is the only way out of the loop; it is how the handler learns that the
        // client has gone.
        if (send_body(sid, block.data(), block.size()) != 0)
            break;
        usleep(size > 0 ? 10000 : 50000);
    }
    stream_observations.streaming--;
    end_reply(sid);
}

}  // namespace

// Needs in_RequestURI filled in, so the head must have been read. "/body?piece=10" counts too, as
// the query is cut off.
int takes_body(int sid)
{
    return path_of(conn[sid].dat) == "/body";
}

void dispatch(int sid)
{
    CONNECTION *c = &conn[sid];
    // Must come before read_header, which fills the record.
    bool fresh = is_fresh(c->dat);
    if (read_header(sid) < 0)
        closeconnect(sid, 1);
    CONNDATA *d = c->dat;
    logaccess(2, "%s - HTTP Request: %s %s", d->in_RemoteAddr, d->in_RequestMethod,
              d->in_RequestURI);

    std::string path = path_of(d);
    if (path == "/header" || path == "/fileheader") {
        HeaderArgs a = header_args(d);
        if (path == "/header") {
            send_header(sid, a.cacheable, a.status, "OK", a.extra, a.mime.c_str(), a.length, a.mod);
            prints("%s", a.body.c_str());
            if (number(d, "f", 0))
                flushbuffer(sid);
        } else {
            send_fileheader(sid, a.cacheable, a.status, "OK", a.extra, a.mime.c_str(), a.length,
                            a.mod);
            send_body(sid, a.body.data(), a.body.size());
            end_reply(sid);
        }
    } else if (path == "/fill") {
        fill(sid, number(d, "n", 0), number(d, "chunk", 1000));
    } else if (path == "/long") {
        send_header(sid, 0, 200, "OK", "1", "text/plain", -1, -1);
        prints("%s", std::string(static_cast<size_t>(number(d, "n", 0)), 'z').c_str());
    } else if (path == "/nostatus") {
        prints("plain");
    } else if (path == "/error") {
        // The parameters t and x are title and text here, not the type and the switch that
        // header_args reads.
        std::string title = param(d, "t", "Bad Request"), text = param(d, "x", "Custom text.");
        printerror(sid, static_cast<int>(number(d, "s", 400)), title.c_str(), text.c_str());
    } else if (path == "/printhex" || path == "/printht") {
        send_header(sid, 0, 200, "OK", "1", "text/plain", -1, -1);
        std::string value = param(d, "v");
        if (path == "/printhex")
            printhex("%s", value.c_str());
        else
            printht("%s", value.c_str());
    } else if (path == "/threadinfo") {
        pthread_attr_t attributes;
        size_t stack = 0;
        int detached = -1;
        // Fills attributes with the values of the running thread; they have to be destroyed after
        // use.
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_getdetachstate(&attributes, &detached);
        pthread_attr_destroy(&attributes);
        send_header(sid, 0, 200, "OK", "1", "text/plain", -1, -1);
        prints("stack=%zu\ndetached=%d\n", stack, detached == PTHREAD_CREATE_DETACHED ? 1 : 0);
    } else if (path == "/closeconnect0" || path == "/closeconnect1") {
        close_routes(sid, path == "/closeconnect1");
    } else if (path == "/wait") {
        wait_for_signal(sid, number(d, "ms", -1));
    } else if (path == "/body") {
        body_route(sid);
    } else if (path == "/lines") {
        lines_route(sid, static_cast<int>(number(d, "max", 10)),
                    static_cast<int>(number(d, "count", 1)));
    } else if (path == "/stream") {
        begin_stream(sid);
        stream_route(sid, static_cast<size_t>(number(d, "size", 0)), number(d, "window", 0) != 0);
    } else {
        // Any path without a route of its own lands here, so tests can echo arbitrary URIs.
        echo(sid, fresh);
    }
}

}  // namespace testkit
