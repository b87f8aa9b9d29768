/* The CGI/1.1 gateway: runs a program of server_cgi_dir for a request below /cgi-bin/,
 * describes the request to it in its environment, streams the POST body to it and relays its
 * output to the client. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "boundf.h"
#include "syscalls.h"
#include "tarnweb_private.h"

namespace tarnweb {

namespace {

const char cgi_prefix[] = "/cgi-bin/";
const size_t cgi_prefix_length = sizeof cgi_prefix - 1;
const int max_args = 10;
const int max_env = 50;
const size_t arg_size = 255;  /* each argument text; at most 253 characters */
const size_t env_size = 1024; /* each environment text; at most 1,022 characters */
const size_t relay_size = 8192;
const size_t body_piece = 4096;

struct interpreter_row {
    const char *extension;
    const char *interpreter;
};

/* Programs with these extensions (exact, case-sensitive) are run through an interpreter. */
const interpreter_row cgi_types[] = {
    {".php", "/usr/bin/php"},
    {".pl", "/usr/bin/perl"},
};

bool is_cgi_request(const CONNDATA *dat)
{
    return strncmp(dat->in_RequestURI, cgi_prefix, cgi_prefix_length) == 0;
}

bool is_post(int sid)
{
    return strcasecmp(conn[sid].dat->in_RequestMethod, "POST") == 0;
}

char *new_text(size_t size)
{
    return static_cast<char *>(tw_sys.calloc(1, size));
}

void free_texts(char *list[], int count)
{
    for (int i = 0; i < count; i++) {
        free(list[i]);
        list[i] = nullptr;
    }
}

bool put_text(char *value, size_t size, const char *text)
{
    boundf(value, size, "%s", text);
    return true;
}

bool put_number(char *value, size_t size, long number)
{
    boundf(value, size, "%ld", number);
    return true;
}

/* Writes a variable's value into `value`; false leaves the variable out. */
typedef bool (*cgi_value)(int sid, char *const args[], char *value, size_t size);

struct cgi_variable {
    const char *name;
    cgi_value value;
};

/* The program's whole environment, in this order; nothing else of the server's own
 * environment is passed on. */
const cgi_variable cgi_variables[] = {
    {"CONTENT_LENGTH",
     [](int sid, char *const *, char *v, size_t n) {
         return is_post(sid) && put_number(v, n, conn[sid].dat->in_ContentLength);
     }},
    {"CONTENT_TYPE",
     [](int sid, char *const *, char *v, size_t n) {
         return is_post(sid) && put_text(v, n, conn[sid].dat->in_ContentType);
     }},
    {"DOCUMENT_ROOT",
     [](int, char *const *, char *v, size_t n) { return put_text(v, n, config.server_htdocs_dir); }},
    {"GATEWAY_INTERFACE",
     [](int, char *const *, char *v, size_t n) { return put_text(v, n, "CGI/1.1"); }},
    {"HTTP_CONNECTION", [](int sid, char *const *, char *v,
                           size_t n) { return put_text(v, n, conn[sid].dat->in_Connection); }},
    {"HTTP_COOKIE", [](int sid, char *const *, char *v,
                       size_t n) { return put_text(v, n, conn[sid].dat->in_Cookie); }},
    {"HTTP_HOST",
     [](int sid, char *const *, char *v, size_t n) {
         put_text(v, n, conn[sid].dat->in_Host);
         v[strcspn(v, ":")] = '\0';
         return true;
     }},
    {"HTTP_USER_AGENT", [](int sid, char *const *, char *v,
                           size_t n) { return put_text(v, n, conn[sid].dat->in_UserAgent); }},
    {"PATH",
     [](int, char *const *, char *v, size_t n) {
         const char *path = getenv("PATH");
         return path != nullptr && put_text(v, n, path);
     }},
    {"PATH_INFO", [](int, char *const *args, char *v,
                     size_t n) { return args[2] != nullptr && put_text(v, n, args[2]); }},
    {"QUERY_STRING", [](int, char *const *args, char *v,
                        size_t n) { return put_text(v, n, args[1] ? args[1] : ""); }},
    {"REMOTE_ADDR", [](int sid, char *const *, char *v,
                       size_t n) { return put_text(v, n, conn[sid].dat->in_RemoteAddr); }},
    {"REMOTE_PORT", [](int sid, char *const *, char *v,
                       size_t n) { return put_number(v, n, ntohs(conn[sid].ClientAddr.sin_port)); }},
    {"REQUEST_METHOD", [](int sid, char *const *, char *v,
                          size_t n) { return put_text(v, n, conn[sid].dat->in_RequestMethod); }},
    {"REQUEST_URI", [](int sid, char *const *, char *v,
                       size_t n) { return put_text(v, n, conn[sid].dat->in_RequestURI); }},
    {"SCRIPT_FILENAME", [](int, char *const *args, char *v,
                           size_t n) { return put_text(v, n, args[0] ? args[0] : ""); }},
    {"SCRIPT_NAME",
     [](int sid, char *const *, char *v, size_t n) {
         put_text(v, n, conn[sid].dat->in_RequestURI);
         v[strcspn(v, "?")] = '\0';
         char *extra = strchr(v + cgi_prefix_length, '/');
         if (extra != nullptr) {
             *extra = '\0';
         }
         return true;
     }},
    {"SERVER_NAME",
     [](int, char *const *, char *v, size_t n) { return put_text(v, n, config.server_hostname); }},
    {"SERVER_PORT", [](int, char *const *, char *v,
                       size_t n) { return put_number(v, n, (unsigned short)config.server_port); }},
    {"SERVER_PROTOCOL",
     [](int, char *const *, char *v, size_t n) { return put_text(v, n, "HTTP/1.1"); }},
    {"SERVER_SIGNATURE",
     [](int, char *const *, char *v, size_t n) {
         return put_text(v, n, "<ADDRESS>" TARNWEB_SERVER_STRING "</ADDRESS>");
     }},
    {"SERVER_SOFTWARE",
     [](int, char *const *, char *v, size_t n) { return put_text(v, n, TARNWEB_SERVER_STRING); }},
};

/* cgi_makeargs; false when a text could not be allocated. */
bool fill_args(int sid, char *args[])
{
    const CONNDATA *dat = conn[sid].dat;
    if (!is_cgi_request(dat)) {
        return true;
    }
    args[0] = new_text(arg_size);
    if (args[0] == nullptr) {
        return false;
    }
    char progname[arg_size];
    boundf(progname, arg_size - 1, "%s", dat->in_RequestURI + cgi_prefix_length);
    char *query = strchr(progname, '?');
    if (query != nullptr) {
        args[1] = new_text(arg_size);
        if (args[1] == nullptr) {
            return false;
        }
        boundf(args[1], arg_size - 1, "%s", query + 1);
        *query = '\0';
    }
    char *extra = strchr(progname, '/');
    if (extra != nullptr) {
        args[2] = new_text(arg_size);
        if (args[2] == nullptr) {
            return false;
        }
        boundf(args[2], arg_size - 1, "%s", extra);
        *extra = '\0';
    }
    boundf(args[0], arg_size - 1, "%s/%s", config.server_cgi_dir, progname);
    fixslashes(args[0]);
    return true;
}

/* cgi_makeenv; false when a text could not be allocated. */
bool fill_env(int sid, char *env[], char *args[])
{
    if (!is_cgi_request(conn[sid].dat)) {
        return true;
    }
    bool complete = true;
    int count = 0;
    for (const cgi_variable &variable : cgi_variables) {
        char value[env_size] = "";
        if (!variable.value(sid, args, value, sizeof value)) {
            continue;
        }
        env[count] = new_text(env_size);
        if (env[count] == nullptr) {
            complete = false;
            break;
        }
        boundf(env[count], env_size - 1, "%s=%s", variable.name, value);
        count++;
    }
    free(args[1]);
    args[1] = nullptr;
    free(args[2]);
    args[2] = nullptr;
    return complete;
}

/* The part of the request path between "/cgi-bin/" and the first "/" or "?". */
bool program_name_has_parent(const CONNDATA *dat)
{
    char name[arg_size];
    boundf(name, sizeof name, "%s", dat->in_RequestURI + cgi_prefix_length);
    name[strcspn(name, "/?")] = '\0';
    return strstr(name, "..") != nullptr;
}

const char *interpreter_for(const char *program)
{
    const char *extension = strrchr(program, '.');
    if (extension == nullptr) {
        return nullptr;
    }
    for (const interpreter_row &row : cgi_types) {
        if (strcmp(extension, row.extension) == 0) {
            return row.interpreter;
        }
    }
    return nullptr;
}

void close_pair(int pair[2])
{
    for (int i = 0; i < 2; i++) {
        if (pair[i] >= 0) {
            close(pair[i]);
            pair[i] = -1;
        }
    }
}

/* Closes every descriptor from 3 up except `keep` (none when it is below 3); a loop up to
 * `limit` where the kernel lacks close_range. */
void close_descriptors(int keep, long limit)
{
    if (keep < 3) {
        keep = 2;
    }
    if (keep > 3 && close_range(3, keep - 1, 0) != 0) {
        for (int fd = 3; fd < keep; fd++) {
            close(fd);
        }
    }
    if (close_range(keep + 1, ~0U, 0) != 0) {
        for (long fd = keep + 1; fd < limit; fd++) {
            close((int)fd);
        }
    }
}

/* The child between fork and exec. The server has other threads, whose locks the child's
 * copy of memory may hold, so only async-signal-safe calls are made here: everything the
 * program needs was built before the fork. Every server descriptor (the listening socket,
 * the clients' sockets, other programs' pipes) is closed, so that the program inherits only
 * its standard input, output and error. A failure is reported to the parent as the errno
 * value through `status`, which closes by itself when the exec succeeds. */
[[noreturn]] void run_child(int input, int output, int status, char *const args[],
                            char *const env[], long limit)
{
    /* Moved above 2 first, so that neither dup2 below can overwrite another of them. */
    int report = fcntl(status, F_DUPFD_CLOEXEC, 3);
    if (report < 0 && status > 2) {
        report = status;
    }
    int in = fcntl(input, F_DUPFD_CLOEXEC, 3);
    int out = fcntl(output, F_DUPFD_CLOEXEC, 3);
    if (in >= 0 && out >= 0 && dup2(in, 0) == 0 && dup2(out, 1) == 1) {
        close_descriptors(report, limit);
        /* Ignored signals stay ignored across exec; the program gets the defaults that the
         * server replaced for itself. */
        struct sigaction standard = {};
        standard.sa_handler = SIG_DFL;
        sigemptyset(&standard.sa_mask);
        sigaction(SIGPIPE, &standard, nullptr);
        sigaction(SIGCHLD, &standard, nullptr);
        execve(args[0], args, env);
    }
    int error = errno;
    if (report >= 0) {
        ssize_t ignored = write(report, &error, sizeof error);
        (void)ignored;
    }
    _exit(0);
}

/* Feeds the request's body from the connection to the program while the
 * program's output goes to the client, so that a program that writes much
 * before it reads cannot make both sides wait for each other. The body passes
 * through a small buffer and is never held whole. The program's input is
 * closed as soon as the body is written, or when the client stops sending it
 * (it left, or sends too slowly), so that a program reading up to the end of
 * its input finishes. Writing to a program that closed its input fails with
 * EPIPE, as the server ignores SIGPIPE. */
void relay(int sid, int from_program, int to_program)
{
    char body[body_piece];
    size_t pending = 0;
    size_t written = 0;
    if (conn[sid].body_left <= 0) {
        close(to_program);
        to_program = -1;
    } else {
        fcntl(to_program, F_SETFL, fcntl(to_program, F_GETFL) | O_NONBLOCK);
    }
    char szBuffer[relay_size];
    for (;;) {
        /* The next piece of the body, taken when the last one is written and
         * the client has sent more (or its time is up, which read_body tells). */
        bool take_body = to_program >= 0 && written == pending;
        if (take_body && (input_buffered(sid) > 0 || monotonic_ms() >= body_due_ms(sid))) {
            long n = read_body(sid, body, sizeof body);
            if (n <= 0) {
                close(to_program);
                to_program = -1;
                continue;
            }
            pending = (size_t)n;
            written = 0;
            continue;
        }
        struct pollfd watched[2] = {{from_program, POLLIN, 0}, {-1, 0, 0}};
        int timeout = -1;
        if (take_body) {
            watched[1] = {conn[sid].socket, POLLIN, 0};
            long long left = body_due_ms(sid) - monotonic_ms();
            timeout = left < 0 ? 0 : left > INT_MAX ? INT_MAX : (int)left;
        } else if (to_program >= 0) {
            watched[1] = {to_program, POLLOUT, 0};
        }
        int ready = poll(watched, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (ready == 0 || (take_body && watched[1].revents != 0)) {
            /* The client sent more, left, or ran out of time: read_body says which. */
            long n = read_body(sid, body, sizeof body);
            if (n <= 0) {
                close(to_program);
                to_program = -1;
            } else {
                pending = (size_t)n;
                written = 0;
            }
        } else if (!take_body && to_program >= 0 && watched[1].revents != 0) {
            ssize_t n = write(to_program, body + written, pending - written);
            if (n > 0) {
                written += (size_t)n;
            }
            bool body_done = written == pending && conn[sid].body_left == 0;
            if (body_done || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                close(to_program);
                to_program = -1;
            }
        }
        if (watched[0].revents != 0) {
            ssize_t n = read(from_program, szBuffer, sizeof szBuffer - 1);
            if (n > 0) {
                send_body(sid, szBuffer, (size_t)n);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                break;
            }
        }
    }
    if (to_program >= 0) {
        close(to_program);
    }
}

}  // namespace

void cgi_makeargs(int sid, char *args[])
{
    fill_args(sid, args);
}

void cgi_makeenv(int sid, char *env[], char *args[])
{
    fill_env(sid, env, args);
}

int cgi_main()
{
    int sid = tarnweb_getsid();
    if (sid < 0) {
        return -1;
    }
    CONNECTION *slot = &conn[sid];
    CONNDATA *dat = slot->dat;
    /* The program's output is relayed whole, its header lines and body as one
     * stream, so there is no header to answer a HEAD with. */
    if (dat->in_HeadRequest) {
        error_reply(sid, 405, "Method Not Allowed", "That method is not allowed here.",
                    "Allow: GET, POST");
    }

    char *args[max_args] = {};
    char *env[max_env] = {};
    bool built = fill_args(sid, args);
    built = fill_env(sid, env, args) && built;
    if (!built) {
        logerror("Memory allocation error while preparing CGI.");
    }
    if (!built || args[0] == nullptr || program_name_has_parent(dat)) {
        free_texts(args, max_args);
        free_texts(env, max_env);
        return -1;
    }

    char cgifilename[arg_size];
    boundf(cgifilename, arg_size - 1, "%s", args[0]);
    free_texts(args, max_args);
    const char *interpreter = interpreter_for(cgifilename);
    args[0] = new_text(arg_size);
    if (interpreter != nullptr) {
        args[1] = new_text(arg_size);
    }
    if (args[0] == nullptr || (interpreter != nullptr && args[1] == nullptr)) {
        logerror("Memory allocation error while preparing CGI.");
        free_texts(args, max_args);
        free_texts(env, max_env);
        return -1;
    }
    if (interpreter != nullptr) {
        boundf(args[0], arg_size - 1, "%s", interpreter);
        boundf(args[1], arg_size - 1, "%s", cgifilename);
    } else {
        boundf(args[0], arg_size - 1, "%s", cgifilename);
    }

    /* Close-on-exec, so that no other program started meanwhile inherits them. */
    int local[2] = {-1, -1};
    int remote[2] = {-1, -1};
    int status[2] = {-1, -1};
    if (pipe2(local, O_CLOEXEC) != 0 || pipe2(remote, O_CLOEXEC) != 0 ||
        pipe2(status, O_CLOEXEC) != 0) {
        free_texts(args, max_args);
        free_texts(env, max_env);
        close_pair(local);
        close_pair(remote);
        close_pair(status);
        logerror("pipe() error");
        printerror(sid, 500, "Internal Server Error", "Unable to create pipe.");
    }

    const char *script = args[1] ? args[1] : "";
    logaccess(1, "Executing CGI [%s %s]", args[0], script);
    long limit = sysconf(_SC_OPEN_MAX);
    pid_t child = fork();
    if (child < 0) {
        logerror("fork() error");
        free_texts(args, max_args);
        free_texts(env, max_env);
        close_pair(local);
        close_pair(remote);
        close_pair(status);
        return -1;
    }
    if (child == 0) {
        run_child(remote[0], local[1], status[1], args, env, limit);
    }
    close(remote[0]);
    close(local[1]);
    close(status[1]);

    /* End of file: the program runs; an errno value: it could not be executed. */
    int error = 0;
    ssize_t got;
    do {
        got = read(status[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == (ssize_t)sizeof error) {
        logerror("execve() error [%s][%s]", args[0], script);
    }
    close(status[0]);

    dat->out_headdone = 1;
    dat->out_status = 200;
    boundf(dat->out_Protocol, sizeof dat->out_Protocol, "%s",
           strcasestr(dat->in_Protocol, "HTTP/1.1") != nullptr ? "HTTP/1.1" : "HTTP/1.0");
    boundf(dat->out_Connection, sizeof dat->out_Connection, "%s", "close");
    prints("%s %d OK\r\n", dat->out_Protocol, dat->out_status);
    prints("Connection: %s\r\n", dat->out_Connection);
    flushbuffer(sid);

    relay(sid, local[0], remote[1]);

    flushbuffer(sid);
    free_texts(args, max_args);
    free_texts(env, max_env);
    close(local[0]);
    dat->out_bodydone = 1;
    flushbuffer(sid);
    closeconnect(sid, 1);
    return 0;
}

}  // namespace tarnweb
