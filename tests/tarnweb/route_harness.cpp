/*
 * Captures what a single routine sends by standing in for the server's send function and its
 * request handler. A request reaches route, which parses the header, switches recording on, runs
 * the chosen routine and switches it off before any error page goes out. Meanwhile recording_send
 * copies the bytes of that one thread and passes everything on to the real send. Connection
 * threads write the record and the test thread reads it through last_routed, so both sides take
 * record_lock.
 */
#include "route_harness.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "syscalls.h"
#include "tarnweb_private.h"
#include "test_server.h"

using namespace tarnweb;

namespace route_harness {
namespace {

// Guards the three variables that follow. real_send needs no lock, as it is set before the server
// starts.
std::mutex record_lock;
pthread_t recording_thread;
bool recording = false;
Routed routed;
ssize_t (*real_send)(int, const void *, size_t, int) = nullptr;

ssize_t recording_send(int fd, const void *buf, size_t len, int flags)
{
    {
        std::lock_guard<std::mutex> hold(record_lock);
        // Other connections may send at the same time, and the thread check keeps their bytes out
        // of the record.
        if (recording && pthread_equal(recording_thread, pthread_self())) {
            routed.sends.push_back(len);
            routed.sent.append(static_cast<const char *>(buf), len);
        }
    }
    // Called after the lock is released, so a send that blocks on a slow client does not hold up
    // last_routed or other connections.
    return real_send(fd, buf, len, flags);
}

void begin_recording()
{
    std::lock_guard<std::mutex> hold(record_lock);
    // There is one record for all connections, and a newly routed request replaces the previous
    // one.
    routed = Routed();
    recording_thread = pthread_self();
    recording = true;
}

void end_recording(int result)
{
    std::lock_guard<std::mutex> hold(record_lock);
    recording = false;
    routed.returned = true;
    routed.result = result;
}

Directories dirs;

// Declared early because start_server installs it, while its definition stands at the end.
void route(int sid);

/* The CGI gateway takes the bodies of POST requests. */
int cgi_takes_body(int sid)
{
    const CONNDATA *d = conn[sid].dat;
    return strcmp(d->in_RequestMethod, "POST") == 0 &&
           strncmp(d->in_RequestURI, "/cgi-bin/", 9) == 0;
}

}  // namespace

void start_server()
{
    static std::once_flag started;
    std::call_once(started, [] {
        // The real function has to be saved before it is replaced, or recording_send would call
        // itself.
        real_send = tw_sys.send;
        tw_sys.send = recording_send;
        testkit::ServerOptions options;
        options.loglevel = 1;
        options.handler = route;
        options.takes_body = cgi_takes_body;
        testkit::start_server(options);
        dirs.root = testkit::base_dir();
        dirs.htdocs = config.server_htdocs_dir;
        dirs.cgi = config.server_cgi_dir;
        dirs.etc = config.server_etc_dir;
        std::filesystem::create_directories(dirs.htdocs + "/files");
        std::filesystem::create_directories(dirs.cgi);
        /* Searchable by everyone, so that a test may act as another user. */
        for (const std::string &dir :
             {dirs.root, dirs.htdocs, dirs.htdocs + "/files", dirs.cgi, dirs.etc}) {
            chmod(dir.c_str(), 0755);
        }
    });
}

const Directories &directories()
{
    start_server();
    return dirs;
}

int port()
{
    return testkit::server_port();
}

std::string Reply::head() const
{
    size_t end = text.find("\r\n\r\n");
    return end == std::string::npos ? text : text.substr(0, end + 4);
}

std::string Reply::body() const
{
    size_t end = text.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : text.substr(end + 4);
}

Reply request(const std::string &raw, double timeout_seconds)
{
    start_server();
    Reply reply;
    testkit::Client client(port());
    sockaddr_in local = {};
    socklen_t length = sizeof local;
    getsockname(client.fd(), reinterpret_cast<sockaddr *>(&local), &length);
    // The port comes in network byte order.
    reply.local_port = ntohs(local.sin_port);
    client.send(raw);
    reply.timed_out = !client.ends_within(timeout_seconds, &reply.text);
    return reply;
}

std::unique_ptr<testkit::Client> connect_idle_client()
{
    start_server();
    return std::make_unique<testkit::Client>(port());
}

std::vector<size_t> Routed::body_sends() const
{
    std::vector<size_t> body;
    size_t end = sent.find("\r\n\r\n");
    // Without a blank line the header counts as empty, and all sends are body sends.
    size_t header = end == std::string::npos ? 0 : end + 4;
    size_t offset = 0;
    for (size_t size : sends) {
        if (offset >= header) {
            body.push_back(size);
        } else if (offset + size > header) {
            // A send that straddles the blank line counts with its body part. With a header of 100
            // bytes and sends of 60, 90 and 50, the second reaches 150 and adds 50, giving 50 and
            // 50.
            body.push_back(offset + size - header);
        }
        offset += size;
    }
    return body;
}

Routed last_routed()
{
    std::lock_guard<std::mutex> hold(record_lock);
    return routed;
}

void write_file(const std::string &path, const std::string &content, unsigned mode)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    // Set explicitly because the mode of a newly created file depends on the umask.
    chmod(path.c_str(), mode);
}

std::string read_file(const std::string &path)
{
    return testkit::read_file(path);
}

namespace {

void route(int sid)
{
    // Has to come first, since it fills in the URI that is examined next.
    read_header(sid);
    const char *path = conn[sid].dat->in_RequestURI;
    route_harness::begin_recording();
    int result;
    if (strncmp(path, "/send/", 6) == 0) {
        char file[1024];
        snprintf(file, sizeof file, "%s", path + 6);
        result = sendfile(sid, file);
    } else if (strncmp(path, "/cgi-bin/", 9) == 0) {
        result = cgi_main();
    } else {
        result = dirlist(sid);
    }
    // Recording stops before printerror, so the 404 page does not count as output of the routine.
    route_harness::end_recording(result);
    if (result != 0) {
        printerror(sid, 404, "Not Found", "The request was refused.");
    }
}

}  // namespace

}  // namespace route_harness
