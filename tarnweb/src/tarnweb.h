/* Tarnweb: a small embedded HTTP server with one thread per connection.
 *
 * All state lives in process-wide records: the settings `config` (written once
 * before the listener starts, read-only afterwards), the connection table `conn`
 * (one slot per possible connection) and, per request, the slot's CONNDATA.
 * A connection is identified everywhere by its slot index `sid`.
 *
 * The request dispatcher `dorequest` and the directory defaults `config_read`
 * are supplied by the program that embeds the server. */
#ifndef TARNWEB_H
#define TARNWEB_H

#include <netinet/in.h>
#include <pthread.h>
#include <time.h>

#define TARNWEB_SERVER_STRING "Tarnweb 0.5.1"

typedef struct {
    char config_filename[255];
    char server_base_dir[255];
    char server_bin_dir[255];
    char server_cgi_dir[255];
    char server_etc_dir[255];
    char server_htdocs_dir[255];
    char server_hostname[64];
    short server_port;
    short server_loglevel;
    short server_maxconn;
    short server_maxidle;  /* seconds a receive or send on a connection may wait */
} CONFIG;

typedef struct {
    char in_Connection[16];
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
    char out_ReplyData[65536];
    short out_headdone;
    short out_bodydone;
    short out_flushed;
    char envbuf[8192];
} CONNDATA;

typedef struct {
    pthread_t handle;
    unsigned long id;  /* 0 free, 1 starting, then the serving thread's identity */
    short socket;      /* 0 marks a free slot */
    struct sockaddr_in ClientAddr;
    time_t ctime;
    time_t atime;
    char *PostData;
    CONNDATA *dat;
} CONNECTION;

typedef struct {
    pthread_mutex_t Crypt;
    pthread_mutex_t Global;
    pthread_mutex_t SQL;
} LOCKS;

extern CONFIG config;
extern CONNECTION *conn;
extern LOCKS Lock;
extern char program_name[255];

/* Supplied by the embedding program. */
extern "C" void dorequest(int sid);
int config_read();

/* Sets the five directories from the base directory (each cut to 253
 * characters) with their slashes fixed; for config_read to call. */
void config_set_dirs(const char *base);

/* server: settings, connection table, logs, listener and connection threads */
void init();
void logaccess(int loglevel, const char *format, ...) __attribute__((__format__(__printf__, 2, 3)));
void logerror(const char *format, ...) __attribute__((__format__(__printf__, 1, 2)));
int tarnweb_getsid();
int sockinit();
void setsigs();
void *accept_loop(void *x);
unsigned int htloop(void *x);
int closeconnect(int sid, int exitflag);
/* Frees the slot's previous request record and POST body and gives it a fresh
 * zeroed record (out_ContentLength -1) with the request's times; -1 when no
 * record can be had. For the connection loop and for callers that drive the
 * reader themselves (tests, fuzzers). */
int begin_request(int sid);
/* Frees the slot's request record and POST body. */
void free_request(int sid);
void server_shutdown();

/* http: request reader, header model, error page, MIME types */
int sgets(char *buffer, int max, int fd);
int read_header(int sid);
void ReadPOSTData(int sid);
int prints(const char *format, ...) __attribute__((__format__(__printf__, 1, 2)));
void flushbuffer(int sid);
void flushheader(int sid);
void send_header(int sid, int cacheable, int status, const char *title, const char *extra_header,
                 const char *mime_type, int length, time_t mod);
void send_fileheader(int sid, int cacheable, int status, const char *title, const char *extra_header,
                     const char *mime_type, int length, time_t mod);
[[noreturn]] void printerror(int sid, int status, const char *title, const char *text);
const char *http_reason(int status);
const char *get_mime_type(const char *name);

/* format: text helpers */
void swapchar(char *string, char oldchar, char newchar);
void fixslashes(char *pOriginal);
void striprn(char *string);
void decodeurl(char *pEncoded);
int hex2int(const char *pChars);
int printhex(const char *format, ...) __attribute__((__format__(__printf__, 1, 2)));
int printht(const char *format, ...) __attribute__((__format__(__printf__, 1, 2)));
char *strcatf(char *dest, const char *format, ...) __attribute__((__format__(__printf__, 2, 3)));

/* files: file sending and directory listing below server_htdocs_dir */
int sendfile(int sid, char *file);
int dirlist(int sid);
/* Decodes a file path in place (decodeurl, then fixslashes) and returns 0 when the result
 * may be served, -1 when it is refused: the undecoded text holds an encoded slash or backslash
 * (%2F, %5C in either case), or the decoded path holds "..", or it is not server_htdocs_dir
 * itself or a path below it. */
int decode_docpath(char *path);

/* cgi: the CGI/1.1 gateway for paths below /cgi-bin/ */
int cgi_main();
void cgi_makeargs(int sid, char *args[]);
void cgi_makeenv(int sid, char *env[], char *args[]);

/* The server's own versions of two functions whose names the C library also uses;
 * kept in a namespace so that neither replaces the library's. */
namespace tarnweb {
char *strcasestr(const char *src, const char *query);
int daemon(int nochdir, int noclose);
}

#endif
