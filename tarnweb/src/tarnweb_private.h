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
    long server_maxidle_ms;  /* one receive or send may wait this long; 0: no limit */
    long server_request_line_wait_ms;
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
    short in_HeadRequest;  /* HEAD: the reply's header goes out, its body is dropped */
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
    char out_Extra[128];  /* one more header line (without its line end) for an error page, or empty */
    char out_ReplyData[65536];
    short out_headdone;
    short out_bodydone;
    short out_flushed;
    short out_lengthsent;  /* the header that went out announced the body's length */
    short out_closing;     /* the connection ends after this reply, whatever the client asked */
    char envbuf[8192];
};

struct CONNECTION {
    pthread_t handle;
    unsigned long id;  /* 0 free, 1 starting, then the serving thread's identity */
    short socket;      /* 0 marks a free slot */
    struct sockaddr_in ClientAddr;
    time_t ctime;
    time_t atime;
    char *PostData;
    CONNDATA *dat;
    int waker;  /* the connection's wake-up descriptor for waitlist_wait; 0: none yet */
    /* Monotonic milliseconds since which the connection waits for a request
     * (its first, or the next one on a kept-alive connection), 0 while a
     * request is being served. Read by other threads: atomic access only. */
    long long waiting_since_ms;
};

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
unsigned int htloop(void *x);
/* Frees the slot's previous request record and POST body and gives it a fresh
 * zeroed record (out_ContentLength -1) with the request's times; -1 when no
 * record can be had. For the connection loop and for callers that drive the
 * reader themselves (tests, fuzzers). */
int begin_request(int sid);
/* Frees the slot's request record and POST body. */
void free_request(int sid);
/* Marks the connection as waiting for a request from now on, or as serving one. */
void mark_waiting_for_request(int sid, bool waiting);
/* Monotonic milliseconds since the connection began to wait for a request; 0
 * while it serves one (or the slot is free). */
long long waiting_for_request_since(const CONNECTION *c);

/* http: request reader, header model, error page */
int sgets(char *buffer, int max, int fd);
void ReadPOSTData(int sid);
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
[[noreturn]] void error_reply(int sid, int status, const char *title, const char *text, const char *extra);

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
