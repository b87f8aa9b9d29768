/* The test dispatcher of the file and CGI tests, on the test kit's server (one per test
 * program, on a free port, below a temporary directory that also holds the document and
 * CGI directories). The dispatcher reads the request and routes /send/<path> to sendfile
 * with <path> as it was sent, /cgi-bin/... to cgi_main and every other path to dirlist;
 * a refusal (-1) is answered with the 404 error page. It records the result of the
 * routine and every send that the routine made on the connection. */
#ifndef ROUTE_HARNESS_H
#define ROUTE_HARNESS_H

#include <memory>
#include <string>
#include <vector>

#include "client.h"

namespace route_harness {

struct Directories {
    std::string root;   /* parent of the others; not served */
    std::string htdocs; /* server_htdocs_dir, with a subdirectory "files" */
    std::string cgi;    /* server_cgi_dir */
    std::string etc;    /* server_etc_dir: access.log and error.log */
};

/* Starts the server on the first call and makes the directories. */
void start_server();
const Directories &directories();
int port();

struct Reply {
    std::string text;         /* everything received until the server ended the stream */
    bool timed_out = false;   /* the stream had not ended when the time was up */
    int local_port = 0;       /* the client's own port */
    std::string head() const; /* up to and including the blank line */
    std::string body() const;
};

/* Connects, sends `raw` and reads until the server ends the stream. */
Reply request(const std::string &raw, double timeout_seconds = 30);

/* A connected client that sends nothing. */
std::unique_ptr<testkit::Client> connect_idle_client();

struct Routed {
    bool returned = false; /* the routine returned to the dispatcher */
    int result = 0;
    std::vector<size_t> sends; /* sizes of the sends made while the routine ran */
    std::string sent;          /* their bytes, in order */

    /* The sizes of the sends after the header's blank line. */
    std::vector<size_t> body_sends() const;
};

/* What the latest routed request did. */
Routed last_routed();

void write_file(const std::string &path, const std::string &content, unsigned mode = 0644);
std::string read_file(const std::string &path);

}  // namespace route_harness

#endif
