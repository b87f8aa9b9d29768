/* HTTP on one connection: the request reader (request line, headers, the body rule),
 * the reply buffer, the header model with its status line, and the error page.
 * Everything here runs on the connection's own thread. */
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include "syscalls.h"
#include "tarnweb_private.h"

namespace tarnweb {

/* Every status code the server knows, with its standard reason phrase. */
#define TARNWEB_HTTP_STATUSES(X)              \
    X(100, "Continue")                        \
    X(101, "Switching Protocols")             \
    X(200, "OK")                              \
    X(201, "Created")                         \
    X(202, "Accepted")                        \
    X(203, "Non-Authoritative Information")   \
    X(204, "No Content")                      \
    X(205, "Reset Content")                   \
    X(206, "Partial Content")                 \
    X(300, "Multiple Choices")                \
    X(301, "Moved Permanently")               \
    X(302, "Found")                           \
    X(303, "See Other")                       \
    X(304, "Not Modified")                    \
    X(305, "Use Proxy")                       \
    X(307, "Temporary Redirect")              \
    X(308, "Permanent Redirect")              \
    X(400, "Bad Request")                     \
    X(401, "Unauthorized")                    \
    X(402, "Payment Required")                \
    X(403, "Forbidden")                       \
    X(404, "Not Found")                       \
    X(405, "Method Not Allowed")              \
    X(406, "Not Acceptable")                  \
    X(407, "Proxy Authentication Required")   \
    X(408, "Request Timeout")                 \
    X(409, "Conflict")                        \
    X(410, "Gone")                            \
    X(411, "Length Required")                 \
    X(412, "Precondition Failed")             \
    X(413, "Content Too Large")               \
    X(414, "URI Too Long")                    \
    X(415, "Unsupported Media Type")          \
    X(416, "Range Not Satisfiable")           \
    X(417, "Expectation Failed")              \
    X(421, "Misdirected Request")             \
    X(422, "Unprocessable Content")           \
    X(426, "Upgrade Required")                \
    X(428, "Precondition Required")           \
    X(429, "Too Many Requests")               \
    X(431, "Request Header Fields Too Large") \
    X(500, "Internal Server Error")           \
    X(501, "Not Implemented")                 \
    X(502, "Bad Gateway")                     \
    X(503, "Service Unavailable")             \
    X(504, "Gateway Timeout")                 \
    X(505, "HTTP Version Not Supported")

/* A code missing from the table gets the phrase of its class's x00 code, the
 * code that a client treats it as; a code outside 100 to 599 gets "Unknown". */
const char *http_reason(int status)
{
    switch (status) {
#define TARNWEB_REASON_CASE(code, phrase) \
    case code: return phrase;
        TARNWEB_HTTP_STATUSES(TARNWEB_REASON_CASE)
#undef TARNWEB_REASON_CASE
    }
    if (status >= 100 && status <= 599 && status % 100 != 0)
        return http_reason(status / 100 * 100);
    return "Unknown";
}

static constexpr int LINE_MAX_READ = 2047; /* longest request or header line, without its line end */
static constexpr size_t PRINTS_BUFFER = 2048;
static constexpr size_t FLUSH_THRESHOLD = 65534; /* prints flushes when buffered + 2048 exceeds this */
static constexpr size_t HEADER_LINE_BUFFER = 256;
static constexpr size_t HEADER_LINES = 12;
static constexpr size_t SEND_PIECE = 512;
static constexpr size_t DATE_BUFFER = 100;
static constexpr time_t CACHE_LIFETIME = 604800; /* seven days, for cacheable file replies */

/* The slot's current request record, or null for a slot index that names none. */
static CONNDATA *request_of(int sid)
{
    if (conn == nullptr || sid < 0 || sid >= config.server_maxconn)
        return nullptr;
    return conn[sid].dat;
}

const char *request_method(int sid)
{
    CONNDATA *d = request_of(sid);
    return d != nullptr ? d->in_RequestMethod : "";
}

const char *request_uri(int sid)
{
    CONNDATA *d = request_of(sid);
    return d != nullptr ? d->in_RequestURI : "";
}

const char *remote_addr(int sid)
{
    CONNDATA *d = request_of(sid);
    return d != nullptr ? d->in_RemoteAddr : "";
}

/* ---- request reader ---- */

/* Copies at most size - 1 characters of a len-character word into a field. */
static void copyword(char *field, size_t size, const char *word, size_t len)
{
    if (len > size - 1)
        len = size - 1;
    memcpy(field, word, len);
    field[len] = '\0';
}

/* Splits the request line into method, URI and protocol: a word is a run of
 * characters other than the space, words are separated by white space. Each
 * word is cut to its field, so an overlong word never spills into the next one.
 * Returns the number of words found, at most 3. */
static int split_request_line(CONNDATA *d, const char *line)
{
    struct {
        char *field;
        size_t size;
    } words[] = {
        {d->in_RequestMethod, sizeof(d->in_RequestMethod)},
        {d->in_RequestURI, sizeof(d->in_RequestURI)},
        {d->in_Protocol, sizeof(d->in_Protocol)},
    };
    const char *p = line;
    int found = 0;
    for (auto &word : words) {
        if (found > 0)
            while (isspace((unsigned char)*p))
                p++;
        const char *start = p;
        while (*p != '\0' && *p != ' ')
            p++;
        if (p == start)
            break;
        copyword(word.field, word.size, start, (size_t)(p - start));
        found++;
    }
    return found;
}

/* Reads a decimal number as the standard text-to-integer conversion does
 * (leading white space, optional sign, digits up to the first other character,
 * 0 without digits), except that a value beyond the int range saturates
 * instead of being undefined. */
static int parse_length(const char *text)
{
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return (int)value;
}

/* Fills the request field named by a header line; lines of other headers are ignored. */
static void parse_header_line(CONNDATA *d, const char *line)
{
    static const struct {
        const char *prefix;
        size_t offset;
        size_t size; /* 0: the numeric Content-Length */
    } headers[] = {
        {"Connection: ", offsetof(CONNDATA, in_Connection), sizeof(CONNDATA::in_Connection)},
        {"Content-Length: ", 0, 0},
        {"Cookie: ", offsetof(CONNDATA, in_Cookie), sizeof(CONNDATA::in_Cookie)},
        {"Host: ", offsetof(CONNDATA, in_Host), sizeof(CONNDATA::in_Host)},
        {"If-Modified-Since: ", offsetof(CONNDATA, in_IfModifiedSince),
         sizeof(CONNDATA::in_IfModifiedSince)},
        {"User-Agent: ", offsetof(CONNDATA, in_UserAgent), sizeof(CONNDATA::in_UserAgent)},
        {"Transfer-Encoding: ", offsetof(CONNDATA, in_TransferEncoding),
         sizeof(CONNDATA::in_TransferEncoding)},
    };
    for (const auto &header : headers) {
        size_t prefixlen = strlen(header.prefix);
        if (strncasecmp(line, header.prefix, prefixlen) != 0)
            continue;
        const char *value = line + prefixlen;
        if (header.size == 0) {
            d->in_ContentLength = parse_length(value);
            if (d->in_ContentLength < 0) {
                logerror("ERROR: negative Content-Length of %d provided by client.",
                         d->in_ContentLength);
                d->in_ContentLength = 0;
            }
        } else {
            copyword((char *)d + header.offset, header.size, value, strlen(value));
        }
    }
}

/* Room for the longest line with a CR LF, and the terminator. */
typedef char line_buffer[LINE_MAX_READ + 3];

/* Reads one line into a cleared buffer and strips its line end; the result is
 * sgets'. A line longer than LINE_MAX_READ characters is refused with status
 * (414 for the request line, 431 for a header line) and ends the connection. */
static int read_line(int sid, line_buffer &line, int status)
{
    memset(line, 0, sizeof(line));
    int got = sgets(line, LINE_MAX_READ + 2, conn[sid].socket);
    int length = got < 0 ? -got : got;
    bool ended = length > 0 && line[length - 1] == '\n';
    if (ended)
        length--;
    if (length > 0 && line[length - 1] == '\r')
        length--;
    if (length > LINE_MAX_READ) {
        bool request_line = status == 414;
        logevent(sid, event_line_too_long, "%s longer than %d characters refused",
                 request_line ? "Request line" : "Header line", LINE_MAX_READ);
        printerror(sid, status, http_reason(status),
                   request_line ? "The request line is too long." : "A header line is too long.");
    }
    striprn(line);
    return got;
}

/* Methods that HTTP defines and this server serves for no resource: "405
 * Method Not Allowed" names the ones it does serve. Any other method is not
 * known here at all: "501 Not Implemented". */
static void refuse_method(int sid, const char *method)
{
    static const char *const defined[] = {"PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
    for (const char *known : defined)
        if (strcmp(method, known) == 0)
            error_reply(sid, 405, "Method Not Allowed", "That method is not allowed here.",
                        "Allow: GET, HEAD, POST");
    printerror(sid, 501, "Not Implemented", "That method is not implemented.");
}

/* Whether the request carries a body, which every other request would take
 * for the start of the next one. */
static bool announces_body(const CONNDATA *d)
{
    return d->in_ContentLength > 0 || d->in_TransferEncoding[0] != '\0';
}

/* A body is read only for a route that takes one, and only up to the limit,
 * by the route itself (read_body); anything else is refused before a byte of
 * it is read. */
static void check_body(int sid, CONNDATA *d)
{
    if (!announces_body(d))
        return;
    if (config.takes_body == nullptr || !config.takes_body(sid)) {
        logevent(sid, event_body_refused, "Request body refused: %s %s takes none",
                 d->in_RequestMethod, d->in_RequestURI);
        printerror(sid, 413, "Content Too Large", "This URL takes no request body.");
    }
    if (d->in_TransferEncoding[0] != '\0') {
        logevent(sid, event_body_refused, "Request body refused: Transfer-Encoding %s",
                 d->in_TransferEncoding);
        printerror(sid, 411, "Length Required", "A request body needs a Content-Length.");
    }
    if (d->in_ContentLength > config.server_max_body) {
        logevent(sid, event_body_refused, "Large POST (>%ld bytes) disallowed",
                 config.server_max_body);
        printerror(sid, 413, "Bad Request", "Request entity too large.");
    }
    begin_body(sid, d->in_ContentLength);
}

int read_header(int sid)
{
    CONNECTION *c = &conn[sid];
    CONNDATA *d = c->dat;
    line_buffer line;

    inet_ntop(AF_INET, &c->ClientAddr.sin_addr, d->in_RemoteAddr, sizeof(d->in_RemoteAddr));
    long long start = monotonic_ms();

    /* Blank lines ahead of the request line are skipped for a while. */
    for (;;) {
        int got = read_line(sid, line, 414);
        if (line[0] != '\0')
            break;
        if (got <= 0 || monotonic_ms() - start >= config.server_request_line_wait_ms)
            closeconnect(sid, 1);
    }

    if (split_request_line(d, line) < 3)
        printerror(sid, 400, "Bad Request", "Can't Parse Request.");
    for (char *p = d->in_RequestMethod; *p; p++)
        *p = (char)toupper((unsigned char)*p);

    for (;;) {
        read_line(sid, line, 431);
        if (line[0] == '\0')
            break;
        parse_header_line(d, line);
    }
    /* From here on the connection is answered; a connection the listener
     * evicted meanwhile (the end of the stream came for it) is not. */
    if (!request_arrived(sid)) {
        end_reply(sid);
        closeconnect(sid, 1);
    }

    if (strcmp(d->in_RequestMethod, "HEAD") == 0)
        d->in_HeadRequest = 1;
    else if (strcmp(d->in_RequestMethod, "POST") != 0 && strcmp(d->in_RequestMethod, "GET") != 0)
        refuse_method(sid, d->in_RequestMethod);
    if (d->in_RequestURI[0] != '/')
        printerror(sid, 400, "Bad Request", "Bad filename.");

    const char *query = strchr(d->in_RequestURI, '?');
    if (query != nullptr)
        copyword(d->in_QueryString, sizeof(d->in_QueryString), query + 1, strlen(query + 1));
    check_body(sid, d);
    return 0;
}

/* ---- reply buffer and header model ---- */

/* Reply fields are written with a bound one below their size (terminator included). */
template <size_t N>
static void set_reply_field(char (&field)[N], const char *value)
{
    copyword(field, N - 1, value, strlen(value));
}

/* The HTTP date form, with English day and month names whatever the locale. */
static void date_text(time_t when, char (&text)[DATE_BUFFER])
{
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    gmtime_r(&when, &tm);
    snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
             tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

/* Waits until the socket takes more bytes; false once the deadline has passed. */
static bool writable_by(int fd, long long deadline)
{
    for (;;) {
        int timeout = -1;
        if (deadline != no_deadline) {
            long long left = deadline - monotonic_ms();
            if (left <= 0)
                return false;
            timeout = left > INT_MAX ? INT_MAX : (int)left;
        }
        struct pollfd watched = {fd, POLLOUT, 0};
        int ready = poll(&watched, 1, timeout);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

/* Puts len bytes on the connection's socket, sending the rest again after a
 * short send: the one way bytes reach a client. The bytes must be on their
 * way within the idle time, or by the end of the send window when one is
 * open. A send that fails or runs out of time shuts the socket down in both
 * directions: every later send on it fails at once and the next read sees the
 * end of the stream, so whatever is writing the reply finishes quickly and the
 * connection loop then ends the connection and frees the slot. Returns 0, or
 * -1 after a failure.
 *
 * more: the bytes are a header whose body follows at once. They go out with
 * MSG_MORE, so the kernel puts them in one segment with the body's first
 * bytes instead of sending (and waking the client for) a small one of their
 * own. The next send without it releases them; push_held_header does so when
 * no body followed. */
static int send_all(int sid, const char *data, size_t len, bool more = false)
{
    CONNECTION *c = &conn[sid];
    int fd = c->socket;
    long long deadline = c->send_deadline_ms;
    if (len == 0)
        return 0;
    c->header_held = more;
    while (len > 0) {
        ssize_t n = tw_sys.send(fd, data, len, MSG_DONTWAIT | (more ? MSG_MORE : 0));
        if (n > 0) {
            data += n;
            len -= (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (deadline == 0)
                deadline = config.server_maxidle_ms > 0 ? monotonic_ms() + config.server_maxidle_ms
                                                        : no_deadline;
            if (writable_by(fd, deadline))
                continue;
            if (c->send_deadline_ms != 0)
                logevent(sid, event_stalled_reader,
                         "Client ended: it did not take an image within %ld ms",
                         config.server_maxidle_ms);
        }
        shutdown(fd, SHUT_RDWR);
        return -1;
    }
    return 0;
}

/* A header sent to wait for its body, when no body came after all (a file that
 * shrank meanwhile): switching Nagle off and on again sends what the kernel
 * holds. */
static void push_held_header(int sid)
{
    CONNECTION *c = &conn[sid];
    if (!c->header_held || c->socket <= 0)
        return;
    c->header_held = false;
    int on = 1, off = 0;
    setsockopt(c->socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    setsockopt(c->socket, IPPROTO_TCP, TCP_NODELAY, &off, sizeof(off));
}

void start_send_window(int sid)
{
    CONNECTION *c = &conn[sid];
    c->send_deadline_ms = config.server_maxidle_ms > 0 ? monotonic_ms() + config.server_maxidle_ms
                                                       : no_deadline;
}

/* Whether a comma-separated header value lists token, ignoring case. */
static bool has_token(const char *value, const char *token)
{
    size_t length = strlen(token);
    for (const char *p = value; *p != '\0';) {
        while (*p == ' ' || *p == '\t' || *p == ',')
            p++;
        const char *start = p;
        while (*p != '\0' && *p != ',')
            p++;
        const char *end = p;
        while (end > start && (end[-1] == ' ' || end[-1] == '\t'))
            end--;
        if ((size_t)(end - start) == length && strncasecmp(start, token, length) == 0)
            return true;
    }
    return false;
}

bool client_keeps_alive(const CONNDATA *d)
{
    if (has_token(d->in_Connection, "close"))
        return false;
    if (strcasestr(d->in_Protocol, "HTTP/1.1") != nullptr)
        return true;
    return has_token(d->in_Connection, "Keep-Alive");
}

/* A reply whose body has a known end (its length was announced, or it has no
 * body) leaves the connection usable for the next request; one whose body the
 * connection's end delimits does not. */
static const char *connection_for(const CONNDATA *d, bool framed)
{
    return framed && !d->out_closing && client_keeps_alive(d) ? "Keep-Alive" : "close";
}

static const char *protocol_for(const CONNDATA *d)
{
    return strcasestr(d->in_Protocol, "HTTP/1.1") != nullptr ? "HTTP/1.1" : "HTTP/1.0";
}

/* A reply header, collected line by line (each cut to 255 characters) and sent
 * whole. Both header forms of the server are written with it: the one made
 * from the header model at the first flush and the one send_fileheader sends
 * at once. */
struct header_text {
    char text[HEADER_LINES * HEADER_LINE_BUFFER];
    size_t length;
};

static void header_line(header_text *h, const char *format, ...)
    __attribute__((__format__(__printf__, 2, 3)));
static void header_line(header_text *h, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(h->text + h->length, HEADER_LINE_BUFFER - 1, format, ap);
    va_end(ap);
    if (n > 0)
        h->length += (size_t)n < HEADER_LINE_BUFFER - 1 ? (size_t)n : HEADER_LINE_BUFFER - 2;
}

/* Decides the reply's protocol and connection and starts the header with its status line. */
static void begin_header(header_text *h, CONNDATA *d, bool framed)
{
    h->length = 0;
    d->out_lengthsent = framed;
    set_reply_field(d->out_Connection, connection_for(d, framed));
    set_reply_field(d->out_Protocol, protocol_for(d));
    header_line(h, "%s %d %s\r\n", d->out_Protocol, d->out_status, http_reason(d->out_status));
}

/* Ends the header with its Content-Type line and the blank line and sends it;
 * the request's header is then done. body_follows: body bytes are sent next. */
static void send_header_text(int sid, header_text *h, CONNDATA *d, const char *content_type,
                             bool body_follows = false)
{
    header_line(h, "Content-Type: %s\r\n\r\n", content_type);
    d->out_headdone = 1;
    send_all(sid, h->text, h->length, body_follows);
}

/* Body bytes of the reply, whichever way they are written: a HEAD request
 * gets the header of the same GET reply and none of its body. */
static int send_body_bytes(int sid, const CONNDATA *d, const char *data, size_t len)
{
    if (d->in_HeadRequest)
        return 0;
    return send_all(sid, data, len);
}

int prints(const char *format, ...)
{
    int sid = tarnweb_getsid();
    if (sid < 0)
        return -1;
    CONNDATA *d = conn[sid].dat;
    if (d == nullptr)
        return -1;
    conn[sid].atime = time(nullptr);

    char text[PRINTS_BUFFER];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text) - 1, format, ap);
    va_end(ap);

    if (strlen(d->out_ReplyData) + PRINTS_BUFFER > FLUSH_THRESHOLD)
        flushbuffer(sid);
    strcat(d->out_ReplyData, text);
    if (strlen(d->out_ReplyData) + PRINTS_BUFFER > FLUSH_THRESHOLD)
        flushbuffer(sid);
    return 0;
}

void flushbuffer(int sid)
{
    CONNDATA *d = request_of(sid);
    if (d == nullptr)
        return;
    flushheader(sid);
    if (d->out_ReplyData[0] == '\0')
        return;
    d->out_flushed = 1;
    size_t len = strlen(d->out_ReplyData);
    for (size_t sent = 0; sent < len; sent += SEND_PIECE) {
        size_t piece = len - sent < SEND_PIECE ? len - sent : SEND_PIECE;
        if (send_body_bytes(sid, d, d->out_ReplyData + sent, piece) < 0)
            break;
    }
    d->out_ReplyData[0] = '\0';
}

void flushheader(int sid)
{
    CONNDATA *d = request_of(sid);
    if (d == nullptr || d->out_headdone)
        return;
    if (d->out_status == 0) {
        d->out_headdone = 1;
        return;
    }
    if (d->out_bodydone && !d->out_flushed)
        d->out_ContentLength = (int)strlen(d->out_ReplyData);

    header_text h;
    begin_header(&h, d, d->out_bodydone);
    if (d->out_CacheControl[0])
        header_line(&h, "Cache-Control: %s\r\n", d->out_CacheControl);
    if (d->out_Connection[0])
        header_line(&h, "Connection: %s\r\n", d->out_Connection);
    if (d->out_bodydone)
        header_line(&h, "Content-Length: %d\r\n", d->out_ContentLength);
    if (d->out_Date[0])
        header_line(&h, "Date: %s\r\n", d->out_Date);
    if (d->out_Expires[0])
        header_line(&h, "Expires: %s\r\n", d->out_Expires);
    if (d->out_LastModified[0])
        header_line(&h, "Last-Modified: %s\r\n", d->out_LastModified);
    if (d->out_Pragma[0])
        header_line(&h, "Pragma: %s\r\n", d->out_Pragma);
    if (d->out_Extra[0])
        header_line(&h, "%s\r\n", d->out_Extra);
    header_line(&h, "Server: %s\r\n", TARNWEB_SERVER_STRING);
    send_header_text(sid, &h, d, d->out_ContentType[0] ? d->out_ContentType : "text/plain");
}

/* The request's record with the reply's status (0 stands for 200), or null
 * for a slot index that names no request. */
static CONNDATA *reply_with_status(int sid, int status)
{
    CONNDATA *d = request_of(sid);
    if (d != nullptr)
        d->out_status = (short)(status == 0 ? 200 : status);
    return d;
}

void send_header(int sid, int cacheable, int status, const char *title, const char *extra_header,
                 const char *mime_type, int length, time_t mod)
{
    (void)title;
    CONNDATA *d = reply_with_status(sid, status);
    if (d == nullptr)
        return;
    char date[DATE_BUFFER];

    if (length >= 0)
        d->out_ContentLength = length;
    if (mod != -1) {
        date_text(mod, date);
        set_reply_field(d->out_LastModified, date);
    }
    date_text(time(nullptr), date);
    set_reply_field(d->out_Date, date);
    if (cacheable) {
        set_reply_field(d->out_CacheControl, "public");
        set_reply_field(d->out_Pragma, "public");
    } else {
        set_reply_field(d->out_CacheControl, "no-store");
        set_reply_field(d->out_Expires, date);
        set_reply_field(d->out_Pragma, "no-cache");
    }
    set_reply_field(d->out_ContentType, extra_header != nullptr ? mime_type : "text/html");
}

void send_fileheader(int sid, int cacheable, int status, const char *title,
                     const char *extra_header, const char *mime_type, int length, time_t mod)
{
    (void)title;
    CONNDATA *d = request_of(sid);
    if (d == nullptr)
        return;
    char date[DATE_BUFFER];

    /* Text already buffered goes out ahead of this header, without the model's. */
    d->out_headdone = 1;
    flushbuffer(sid);
    reply_with_status(sid, status);

    /* A Not Modified reply has no body, so its end is known without a length. */
    header_text h;
    begin_header(&h, d, length >= 0 || status == 304);
    header_line(&h, "Connection: %s\r\n", d->out_Connection);
    header_line(&h, "Server: %s\r\n", TARNWEB_SERVER_STRING);
    if (length >= 0 && status != 304)
        header_line(&h, "Content-Length: %d\r\n", length);
    date_text(time(nullptr), date);
    header_line(&h, "Date: %s\r\n", date);
    if (mod != -1) {
        date_text(mod, date);
        header_line(&h, "Last-Modified: %s\r\n", date);
    }
    date_text(time(nullptr) + (cacheable ? CACHE_LIFETIME : 0), date);
    header_line(&h, "Expires: %s\r\n", date);
    if (cacheable) {
        header_line(&h, "Cache-Control: public\r\n");
        header_line(&h, "Pragma: public\r\n");
    } else {
        header_line(&h, "Cache-Control: no-store, no-cache, must-revalidate, pre-check=0, "
                        "post-check=0, max-age=0\r\n");
        header_line(&h, "Pragma: no-cache\r\n");
    }
    bool body_follows = length > 0 && status != 304 && !d->in_HeadRequest;
    send_header_text(sid, &h, d, extra_header != nullptr ? mime_type : "text/html", body_follows);
    d->out_flushed = 1;
}

int send_body(int sid, const void *data, size_t length)
{
    CONNDATA *d = request_of(sid);
    if (d == nullptr || conn[sid].socket <= 0)
        return -1;
    /* Whatever is buffered belongs ahead of these bytes. */
    flushbuffer(sid);
    return send_body_bytes(sid, d, static_cast<const char *>(data), length);
}

int head_request(int sid)
{
    CONNDATA *d = request_of(sid);
    return d != nullptr && d->in_HeadRequest;
}

void finish_reply(int sid)
{
    CONNDATA *d = request_of(sid);
    if (d == nullptr)
        return;
    if (!d->out_bodydone) {
        /* A body that only the connection's end delimits (the content page)
         * ends with a blank line, as the page text always has. A reply whose
         * length is announced, or is still to be announced from the buffered
         * text, carries exactly its own bytes. */
        bool counted = d->out_lengthsent || (!d->out_headdone && d->out_status != 0);
        if (!counted)
            prints("\r\n\r\n");
        d->out_bodydone = 1;
    }
    flushbuffer(sid);
    push_held_header(sid);
}

void end_reply(int sid)
{
    CONNDATA *d = request_of(sid);
    if (d == nullptr)
        return;
    d->out_headdone = 1;
    d->out_bodydone = 1;
    d->out_flushed = 1;
    d->out_ReplyData[0] = '\0';
}

void error_reply(int sid, int status, const char *title, const char *text, const char *extra)
{
    send_header(sid, 0, status, "", "1", "text/html", -1, -1);
    prints("<HTML><HEAD><TITLE>%d %s</TITLE></HEAD>\n", status, title);
    prints("<BODY BGCOLOR=#F0F0F0 TEXT=#000000 LINK=#0000FF ALINK=#0000FF VLINK=#0000FF>\n");
    prints("<H1>%d %s</H1>\n", status, title);
    prints("%s\n", text);
    prints("<HR>\n<ADDRESS>%s</ADDRESS>\n</BODY></HTML>\n", TARNWEB_SERVER_STRING);
    if (CONNDATA *d = request_of(sid)) {
        /* The connection ends after the page, and the header says so. */
        d->out_closing = 1;
        if (extra != nullptr)
            set_reply_field(d->out_Extra, extra);
        d->out_bodydone = 1;
    }
    flushbuffer(sid);
    closeconnect(sid, 1);
    __builtin_unreachable();
}

void printerror(int sid, int status, const char *title, const char *text)
{
    error_reply(sid, status, title, text, nullptr);
}

}  // namespace tarnweb
