// A loopback HTTP client that sees the raw bytes: every read has a deadline,
// so a server that does not answer fails the test instead of hanging it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testkit {

class Client {
public:
    // receive_buffer > 0 shrinks the socket's receive buffer before connecting.
    explicit Client(int port, int receive_buffer = 0);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    void send(const std::string &bytes);
    void shutdown_write();
    void close();

    // Bytes until the peer ends the stream (or resets it) or the time is up.
    std::string read_all(double seconds = 10);
    // Exactly n bytes, or fewer when the stream ends or the time is up.
    std::string read_exact(size_t n, double seconds = 10);
    // Bytes up to and including marker, or what came before the stream ended.
    std::string read_until(const std::string &marker, double seconds = 10);
    // True when some byte or the end of the stream arrives within the time.
    bool readable_within(double seconds);
    // True when the end of the stream arrives within the time; bytes that come
    // before it are appended to *before when given.
    bool ends_within(double seconds, std::string *before = nullptr);

private:
    // One receive after waiting up to seconds: the count, 0 at the end of the
    // stream (or a reset), -1 when the time is up.
    long receive_some(char *buffer, size_t size, double seconds);

    int fd_ = -1;
    bool connected_ = false;
};

struct Response {
    std::string head;         // status line and header lines, blank line included
    std::string status_line;  // without its line end
    std::vector<std::string> header_lines;
    std::string body;
    bool has_length = false;
    long length = -1;
};

// Reads one reply: the head up to the blank line, then Content-Length bytes
// when the head announces a length, otherwise everything up to the end of the stream.
Response read_response(Client &client, double seconds = 10);

// Reads only the head of a reply; the body stays in the socket.
Response read_head(Client &client, double seconds = 10);

// The value of the first header line with this name, or "" when there is none.
std::string header_value(const Response &response, const std::string &name);

// Connects, sends the request bytes and reads one reply.
Response fetch(int port, const std::string &request, double seconds = 10);

// Seconds since the epoch of an HTTP date such as "Sun, 09 Sep 2001 01:46:40 GMT",
// or -1 when the text is not in that form.
long parse_http_date(const std::string &text);

// Splits "key=value" lines into the value for key ("" when missing).
std::string field(const std::string &body, const std::string &key);

}  // namespace testkit
