/* A plain thread-per-connection HTTP server, the reference of the snapshot
 * benchmark: one listener thread, one thread with a 64 KiB stack per
 * connection (as the embedded server has), requests read through a buffer of
 * the connection's own, every GET answered with the same file as image/jpeg.
 * HTTP/1.1 connections stay open unless the client sends "Connection: close";
 * HTTP/1.0 ones only with "Connection: keep-alive".
 *
 *   plainHttpServer port file      (listens on 127.0.0.1; ends on SIGTERM) */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string body;

/* Whether the header block holds a Connection header whose value is value. */
bool connectionIs(const char *headers, const char *value)
{
    for (const char *line = headers; line && *line; line = strstr(line, "\r\n")) {
        while (*line == '\r' || *line == '\n')
            line++;
        if (strncasecmp(line, "Connection:", 11) == 0) {
            const char *v = line + 11;
            while (*v == ' ')
                v++;
            return strncasecmp(v, value, strlen(value)) == 0;
        }
    }
    return false;
}

bool sendAll(int fd, struct iovec *iov, int count)
{
    while (count > 0) {
        ssize_t n = writev(fd, iov, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        while (count > 0 && (size_t)n >= iov->iov_len) {
            n -= (ssize_t)iov->iov_len;
            iov++;
            count--;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + n;
            iov->iov_len -= (size_t)n;
        }
    }
    return true;
}

/* Answers one request; false when the connection is to end. */
bool reply(int fd, const char *request)
{
    bool http11 = strstr(request, " HTTP/1.1\r\n") != nullptr;
    bool keep = http11 ? !connectionIs(request, "close") : connectionIs(request, "keep-alive");
    char date[64];
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    char header[512];
    int length = snprintf(header, sizeof(header),
                          "%s 200 OK\r\nServer: plainHttpServer\r\nDate: %s\r\n"
                          "Content-Type: image/jpeg\r\nContent-Length: %zu\r\n"
                          "Cache-Control: no-store\r\nConnection: %s\r\n\r\n",
                          http11 ? "HTTP/1.1" : "HTTP/1.0", date, body.size(),
                          keep ? "keep-alive" : "close");
    struct iovec iov[2] = {{header, (size_t)length}, {&body[0], body.size()}};
    return sendAll(fd, iov, 2) && keep;
}

void *serve(void *arg)
{
    int fd = (int)(long)arg;
    char buffer[8192];
    size_t used = 0;
    for (;;) {
        buffer[used] = 0;
        char *end = strstr(buffer, "\r\n\r\n");
        if (end) {
            end[2] = 0;
            if (!reply(fd, buffer))
                break;
            /* A pipelined next request stays in the buffer. */
            size_t taken = (size_t)(end + 4 - buffer);
            memmove(buffer, buffer + taken, used - taken);
            used -= taken;
            continue;
        }
        if (used == sizeof(buffer) - 1)
            break;
        ssize_t n = recv(fd, buffer + used, sizeof(buffer) - 1 - used, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += (size_t)n;
    }
    close(fd);
    return nullptr;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: plainHttpServer port file\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    body = content.str();
    if (!in || body.empty()) {
        fprintf(stderr, "plainHttpServer: cannot read %s\n", argv[2]);
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)atoi(argv[1]));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (sockaddr *)&address, sizeof(address)) != 0 || listen(listener, 50) != 0) {
        perror("plainHttpServer");
        return 1;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 65536);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            usleep(1000);
            continue;
        }
        pthread_t thread;
        if (pthread_create(&thread, &attr, serve, (void *)(long)fd) != 0)
            close(fd);
    }
}
