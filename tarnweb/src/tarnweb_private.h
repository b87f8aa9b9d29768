/* What the server's files share and do not export: the settings record
 * `config` (written once by init, read-only afterwards), the connection table
 * `conn` (one slot per possible connection) with, per request, the slot's
 * CONNDATA, and the routines that work on them. Private to the server library
 * and its tests. */
#ifndef TARNWEB_PRIVATE_H
#define TARNWEB_PRIVATE_H

#include <netinet/in.h>
#include <pthread.h>
#include <time.h>

#include "tarnweb.h"

namespace tarnweb {

struct CONFIG {
    char server_base_dir[255];
    char server_bin_dir[255];
    char server_cgi_dir[255];
    char server_etc_dir[255];
    char server_htdocs_dir[255];
    char server_hostname[64];
    int server_port;
    int server_loglevel;
    int server_maxconn;
    long server_maxidle_ms; /* one receive or send may wait this long; 0: no limit */
    long server_request_line_wait_ms;
    long server_header_timeout_ms;
    long server_body_min_rate;
    long server_max_body;
    body_rule takes_body;
    int server_bind_attempts;
    long server_bind_retry_ms;
    request_handler handler;
    stop_action on_stop_signal;
};

struct CONNDATA {
    char in_Connection[128];
    int in_ContentLength;
    char in_ContentType[128];
    char in_Cookie[1024];
    char in_Host[64];
    char in_IfModifiedSince[64];
    char in_PathInfo[128];
    char in_Protocol[16];
    char in_QueryString[1024];
    char in_Referer[128];
    char in_RemoteAddr[16];
    int in_RemotePort;
    char in_RequestMethod[8];
    char in_RequestURI[1024];
    char in_ScriptName[128];
    char in_UserAgent[128];
    short in_HeadRequest; /* HEAD: the reply's header goes out, its body is dropped */
    char in_TransferEncoding[32];
    short out_status;
    char out_CacheControl[16];
    char out_Connection[16];
    int out_ContentLength;
    char out_Date[64];
    char out_Expires[64];
    char out_LastModified[64];
    char out_Pragma[16];
    char out_Protocol[16];
    char out_Server[128];
    char out_ContentType[128];
    char out_Extra[128]; /* one more header line (without its line end) for an error page, or empty */
    char out_ReplyData[65536];
    short out_headdone;
    short out_bodydone;
    short out_flushed;
    short out_lengthsent; /* the header that went out announced the body's length */
    short out_closing;    /* the connection ends after this reply, whatever the client asked */
    char envbuf[8192];
};

/* Where a slot's connection stands, for the listener's choice of a slot to
 * free when all are busy. Only a connection waiting for its request may be
 * evicted: the listener moves it from waiting to evicting, shuts its socket
 * down (its thread then sees the end of the stream) and marks it evicted.
 * The connection thread leaves "waiting" only by an exchange, so a request
 * that has just arrived is never cut off, and it waits out "evicting" before
 * it closes the socket, so the listener never shuts down a reused number. */
enum slot_state {
    SLOT_STARTING = 0, /* the thread has not begun a request yet */
    SLOT_WAITING,      /* waiting for a request: none yet, or idle between requests */
    SLOT_SERVING,      /* the request has arrived and is being answered */
    SLOT_EVICTING,
    SLOT_EVICTED,
    SLOT_CLOSING
};

struct CONNECTION {
    pthread_t handle;
    unsigned long id; /* 0 free, 1 starting, then the serving thread's identity */
    short socket;     /* 0 marks a free slot */
    struct sockaddr_in ClientAddr;
    time_t ctime;
    time_t atime;
    CONNDATA *dat;
    int waker; /* the connection's wake-up descriptor for waitlist_wait; 0: none yet */
    /* Bytes received and not yet read, in_buf[in_start] to in_buf[in_end - 1];
     * a pipelined next request stays here. Allocated at the first receive. */
    char *in_buf;
    int in_start;
    int in_end;
    int state;                  /* slot_state; read by the listener */
    long long wait_since_ms;    /* when the connection began to wait for its request */
    long long deadline_ms;      /* when the request line and headers are due */
    long long send_deadline_ms; /* end of the send window; 0: each send has the idle time */
    long body_left;             /* body bytes announced and not yet read */
    long body_read;
    long long body_start_ms; /* end of the headers */
    int streaming;           /* counts among the streams' slots */
    bool header_held;        /* the last send was a header waiting for its body (MSG_MORE) */
    unsigned logged;         /* connection_event bits already logged */
};

enum { INPUT_BUFFER = 4096 };

struct LOCKS {
    /* Guards the spare request records. */
    pthread_mutex_t Global;
};

extern CONFIG config;
extern CONNECTION *conn;
extern LOCKS Lock;
extern char program_name[255];

/* server: settings, connection table, logs, listener and connection threads */
int tarnweb_getsid();
int sockinit();
void setsigs();
/* Serves the connection of slot x to its end and frees the slot; returns 0
 * when the connection ended after a reply (other ends end the thread). */
unsigned int htloop(void *x);
/* Frees the slot's previous request record and gives it a fresh
 * zeroed record (out_ContentLength -1) with the request's times; -1 when no
 * record can be had. For the connection loop and for callers that drive the
 * reader themselves (tests, fuzzers). */
int begin_request(int sid);
/* Frees the slot's request record. */
void free_request(int sid);
/* Freed request records kept for the next requests (for tests). */
int spare_record_count();
/* Monotonic milliseconds since which the connection waits for a request
 * (its first, or the next one on a kept-alive connection); 0 while it serves
 * one (or the slot is free). */
long long waiting_for_request_since(const CONNECTION *c);
/* The request line and headers have arrived: the connection no longer counts
 * as waiting. False when the listener has evicted it meanwhile. */
bool request_arrived(int sid);
/* The slot's connection is about to close its socket (waits out an eviction
 * in progress). */
void begin_closing(CONNECTION *c);

/* input: the connection's buffered input */
int sgets(char *buffer, int max, int fd);
/* Body bytes already received and buffered. */
int input_buffered(int sid);
/* Starts the reading of a body of length bytes, from now. */
void begin_body(int sid, long length);
/* When the body's next bytes are due at the least rate; no_deadline: never. */
long long body_due_ms(int sid);

/* http: request reader, header model, error page */
void flushheader(int sid);
const char *http_reason(int status);
/* Completes the request's reply after the handler has returned: a reply still
 * buffered goes out with its length; a body sent without a length (which the
 * connection's end delimits) gets its closing blank line. */
void finish_reply(int sid);
/* Whether the client may keep the connection for another request after this
 * one: HTTP/1.1 unless it sent "Connection: close"; HTTP/1.0 when it sent
 * "Connection: Keep-Alive". */
bool client_keeps_alive(const CONNDATA *d);
/* The error page with one more header line (extra: "Name: value", or null). */
[[noreturn]] void error_reply(int sid, int status, const char *title, const char *text,
                              const char *extra);

/* format: text helpers */
void swapchar(char *string, char oldchar, char newchar);
void fixslashes(char *pOriginal);
void striprn(char *string);
int hex2int(const char *pChars);
char *strcatf(char *dest, const char *format, ...) __attribute__((__format__(__printf__, 2, 3)));
/* The server's own versions of two functions whose names the C library also
 * uses; in this namespace neither replaces the library's. */
char *strcasestr(const char *src, const char *query);
int daemon(int nochdir, int noclose);

/* files: decodes a file path in place (decodeurl, then fixslashes) and returns 0
 * when the result may be served, -1 when it is refused: the undecoded text holds
 * an encoded slash or backslash (%2F, %5C in either case), or the decoded path
 * holds "..", or it is not server_htdocs_dir itself or a path below it. */
int decode_docpath(char *path);

/* cgi: the program's arguments and environment for a request below /cgi-bin/ */
void cgi_makeargs(int sid, char *args[]);
void cgi_makeenv(int sid, char *env[], char *args[]);

}  // namespace tarnweb

#endif
