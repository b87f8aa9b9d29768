/* Tarnweb: a small embedded HTTP server with one thread per connection. This
 * is what the program that embeds it uses; the server's records stay private.
 *
 * The embedder hands over a settings record and a request handler to init,
 * runs accept_loop on a thread of its own and calls server_shutdown once when
 * it stops. The handler runs on the connection's own thread for every request:
 * it reads the request with read_header and writes the reply with the
 * functions below, all of which take the connection's slot index `sid` (prints
 * finds it from the calling thread). */
#ifndef TARNWEB_H
#define TARNWEB_H

#include <pthread.h>
#include <stddef.h>
#include <time.h>

#define TARNWEB_SERVER_STRING "Tarnweb 0.5.1"

namespace tarnweb {

/* Serves one request on connection sid and returns when the reply is written;
 * the server then ends the reply and reads the connection's next request or
 * closes it. The connection stays open for another request after a reply
 * whose end the client can tell (its length announced, or no body), when the
 * client keeps it: HTTP/1.1 without "Connection: close", or HTTP/1.0 with
 * "Connection: Keep-Alive". Pipelined requests are answered in order. */
typedef void (*request_handler)(int sid);

/* What the process does once SIGINT or SIGTERM has stopped the server. */
typedef void (*stop_action)(int signo);

/* Non-zero when the request that read_header has read so far (method and URI)
 * goes to a route that takes a request body. */
typedef int (*body_rule)(int sid);

struct settings {
    /* "any" in any case: every interface; otherwise a dotted IPv4 address or a
     * host name, looked up. */
    const char *hostname = "any";
    int port = 8080;
    /* access.log takes the lines whose level is not above this. */
    int loglevel = 1;
    int maxconn = 50;
    /* Holds bin, cgi-bin, etc (the logs) and htdocs. */
    const char *base_dir = "/usr/local/httpd";
    const char *program_name = "";
    /* How long one receive or one send on a connection may wait; 0: no limit. */
    long idle_ms = 120000;
    /* How long blank lines ahead of a request line are read before the
     * connection is closed. */
    long request_line_wait_ms = 30000;
    /* The request line and headers must have arrived this long after the
     * connection began to wait for them (its accept, or the end of the
     * previous reply on a kept-alive connection); else it is closed. */
    long header_timeout_ms = 10000;
    /* A body must arrive at this many bytes a second at least, on average
     * from the end of its headers, after a second's grace. */
    long body_min_rate = 1024;
    /* The largest body a route that takes bodies accepts, in bytes. */
    long max_body = 1048576;
    /* Which requests may carry a body; null: none. Any other request that
     * announces one is refused with 413 before a byte of it is read. */
    body_rule takes_body = nullptr;
    /* Binding the port: attempts, with this wait after each failed one. */
    int bind_attempts = 7;
    long bind_retry_ms = 5000;
    /* Run on the listener's thread once a stop signal has stopped the server,
     * with the signal dispositions the server found restored. Null: the
     * signal is raised again, so the process does what it would have done
     * without the server. */
    stop_action on_stop_signal = nullptr;
};

/* Banner, log directories, connection table, the listening socket bound and
 * listening, the signal dispositions. 0, or -1 when the server cannot run
 * (the reason printed, and written to the error log where it has a line);
 * nothing is left behind then, the process goes on without the server and
 * init may be tried again. Once it has succeeded, further calls fail. */
int init(const settings &s, request_handler handler);
/* The listener: takes a free slot for each incoming connection and starts its
 * thread; returns once the server is stopped. */
void *accept_loop(void *unused);
/* Stops the listener (it leaves at once) and hands SIGINT and SIGTERM back to
 * the dispositions they had before init. Open connections go on until they
 * end. A second call does nothing more. */
void server_shutdown();

/* ---- a request, on the connection's own thread ---- */

/* Reads and checks the request line and headers: 0 when the request is ready.
 * A refused request gets its error page and a failed connection is closed,
 * both ending the connection's thread. A body is left for read_body, and only
 * where settings.takes_body allows one. */
int read_header(int sid);
/* Up to size bytes of the request's body: the count, 0 once the whole body
 * has been read, -1 when the client left, sent too slowly or the connection
 * failed (the caller then ends the request; the connection is not reused). */
long read_body(int sid, void *buffer, size_t size);
const char *request_method(int sid); /* upper-cased */
const char *request_uri(int sid);    /* as sent, query included */
const char *remote_addr(int sid);    /* dotted IPv4 */
/* Non-zero for a HEAD request: the handler writes the reply it would give to
 * GET, whose header goes out as it is while every body byte is dropped. A
 * handler that would wait before its body (for a new image) need not. */
int head_request(int sid);

/* ---- the reply ---- */

/* Buffered reply text, formatted (at most 2,046 characters a call) for the
 * calling thread's connection; -1 when it serves none. */
int prints(const char *format, ...) __attribute__((__format__(__printf__, 1, 2)));
/* Sends the header (once, from the model send_header filled) and the buffered text. */
void flushbuffer(int sid);
/* Fills the header model; the header goes out with the first flush. */
void send_header(int sid, int cacheable, int status, const char *title, const char *extra_header,
                 const char *mime_type, int length, time_t mod);
/* Sends a complete header at once, for a body sent with send_body. */
void send_fileheader(int sid, int cacheable, int status, const char *title,
                     const char *extra_header, const char *mime_type, int length, time_t mod);
/* Sends body bytes after the header, whole, each send waiting at most the idle
 * time. 0, or -1 when the connection failed: it is then shut down, so that
 * nothing more reaches it and the connection ends after this request. */
int send_body(int sid, const void *data, size_t length);
/* The whole reply is on the socket: nothing more is added to this request
 * (without it, a reply sent without a length gets a closing blank line). */
void end_reply(int sid);
/* What is sent on the connection from now on, until the next call or the end
 * of the request, must be on its way within the idle time, however many sends
 * it takes: a client that reads too slowly is cut off (one image of a stream). */
void start_send_window(int sid);
/* The request is an endless reply (a stream). Streams may hold every slot but
 * five, at least one; beyond that the request is answered "503 Service
 * Unavailable" with Retry-After and its connection ends (no return). */
void begin_stream(int sid);
/* The error page; closes the connection and ends its thread. */
[[noreturn]] void printerror(int sid, int status, const char *title, const char *text);
/* Closes the connection; with a non-zero exitflag also frees its slot and ends
 * the calling thread, so only on the connection's own thread. */
int closeconnect(int sid, int exitflag);

/* Text written through prints: printhex with every byte that cannot stand in a
 * link target as %XX, printht with the HTML special characters as entities. */
int printhex(const char *format, ...) __attribute__((__format__(__printf__, 1, 2)));
int printht(const char *format, ...) __attribute__((__format__(__printf__, 1, 2)));
/* Decodes %XX and '+' of a URL in place. */
void decodeurl(char *pEncoded);

/* ---- waiting on a connection ---- */

/* Connections that wait for the same kind of event (a new image of one
 * stream). Lives until the process ends. */
struct waitlist;
waitlist *waitlist_create();

enum wait_result {
    wait_woken,     /* woken, possibly without the event: test again */
    wait_timed_out, /* the deadline passed */
    wait_ended      /* the peer closed or reset the connection (or it cannot wait) */
};

/* Milliseconds on the monotonic clock, for deadlines. */
long long monotonic_ms();
const long long no_deadline = -1;

/* Like a condition-variable wait, on connection sid's own thread with *mutex
 * held: releases it while waiting and holds it again on return. Returns once
 * waitlist_wake_all is called (a call made after the caller's change under
 * *mutex is never missed), when the deadline passes, or at once when the peer
 * closes or resets the connection; bytes the peer sends meanwhile are left
 * unread. */
wait_result waitlist_wait(waitlist *list, int sid, pthread_mutex_t *mutex, long long deadline_ms);
/* Wakes every connection waiting on the list, from any thread. */
void waitlist_wake_all(waitlist *list);

/* ---- logs ---- */

/* One line a call to access.log (lines of a level up to the settings'
 * loglevel) or error.log, in the directory named by the environment variable
 * ZELTO_HTTP_LOGDIR, else base_dir/etc; a directory that does not exist turns
 * them off. A log is created with mode 0640, written only when it is a
 * regular file (a symbolic link in its place is not followed), and renamed to
 * access.log.1 or error.log.1 (in place of the one before) when the next line
 * would take it beyond 16 MiB. */
void logaccess(int loglevel, const char *format, ...) __attribute__((__format__(__printf__, 2, 3)));
void logerror(const char *format, ...) __attribute__((__format__(__printf__, 1, 2)));

/* What a connection lost its slot or its request for, each logged once per
 * connection. */
enum connection_event {
    event_header_deadline, /* request line and headers too slow */
    event_body_too_slow,   /* body below the least rate */
    event_body_refused,    /* a body where the route takes none, or too large */
    event_line_too_long,   /* request line or header line too long */
    event_stream_limit,    /* no slot left for another stream */
    event_image_wait,      /* no new image within the snapshot wait */
    event_left_waiting,    /* the client left while waiting for an image */
    event_stalled_reader   /* an image not taken within the idle time */
};
/* Writes "<peer address> - <message>" to the error log, unless the connection
 * has logged this event already. */
void logevent(int sid, connection_event event, const char *format, ...)
    __attribute__((__format__(__printf__, 3, 4)));

/* ---- files and programs below base_dir, for embedders that route to them ---- */

/* A file below htdocs; -1 when the path is refused or cannot be read. */
int sendfile(int sid, char *file);
/* The request's path below htdocs: its index.html, the file, or a listing. */
int dirlist(int sid);
/* The CGI/1.1 gateway for a request below /cgi-bin/; ends the connection. */
int cgi_main();
const char *get_mime_type(const char *name);

}  // namespace tarnweb

#endif
