#include "client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace testkit {

namespace {

double seconds_left(std::chrono::steady_clock::time_point deadline)
{
    return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
}

std::chrono::steady_clock::time_point deadline_in(double seconds)
{
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(seconds));
}

}  // namespace

Client::Client(int port, int receive_buffer)
{
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The receive buffer must be set before connect, because the TCP window scale is agreed in the
    // handshake.
    if (receive_buffer > 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
}

Client::~Client()
{
    close();
}

void Client::send(const std::string &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // A signal that interrupts the call costs nothing, as sent marks where to resume. Other
        // errors end the loop silently; MSG_NOSIGNAL turns a write to a closed peer into such an
        // error instead of a SIGPIPE that would kill the test process.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

void Client::shutdown_write()
{
    ::shutdown(fd_, SHUT_WR);
}

void Client::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Makes a second call harmless, so the destructor can follow an explicit close without closing
    // a descriptor number that was handed out again.
    fd_ = -1;
}

long Client::receive_some(char *buffer, size_t size, double seconds)
{
    pollfd waiting{fd_, POLLIN, 0};
    // The cast rounds down, so 1 ms is added to avoid giving up before the deadline: 0.0125 s
    // becomes 13 ms. With no time left, a poll of 0 ms still picks up bytes that have already
    // arrived.
    int ms = seconds <= 0 ? 0 : static_cast<int>(seconds * 1000) + 1;
    int ready;
    do
        ready = poll(&waiting, 1, ms);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return -1;
    ssize_t n;
    do
        n = recv(fd_, buffer, size, 0);
    while (n < 0 && errno == EINTR);
    return n < 0 ? 0 : static_cast<long>(n);  // a reset ends the stream as well
}

std::string Client::read_all(double seconds)
{
    std::string bytes;
    ends_within(seconds, &bytes);
    return bytes;
}

bool Client::ends_within(double seconds, std::string *before)
{
    auto deadline = deadline_in(seconds);
    char buffer[65536];
    for (;;) {
        long n = receive_some(buffer, sizeof(buffer), seconds_left(deadline));
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        // Bytes are taken off the socket even when nobody wants them, since the end of the stream
        // shows only after them. They are kept on a timeout too, which is how read_all returns a
        // partial stream.
        if (before)
            before->append(buffer, static_cast<size_t>(n));
    }
}

std::string Client::read_exact(size_t n, double seconds)
{
    auto deadline = deadline_in(seconds);
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < n) {
        // Never asks for more than is missing, so bytes of a following reply stay in the socket.
        // For n = 70000 the first request is for 65536 bytes at most.
        size_t want = std::min(sizeof(buffer), n - bytes.size());
        long got = receive_some(buffer, want, seconds_left(deadline));
        if (got <= 0)
            break;
        bytes.append(buffer, static_cast<size_t>(got));
    }
    return bytes;
}

std::string Client::read_until(const std::string &marker, double seconds)
{
    auto deadline = deadline_in(seconds);
    std::string bytes;
    char byte;
    // Reads one byte at a time so that nothing behind the marker is consumed. The size test comes
    // first because the subtraction would wrap around on a shorter string.
    while (bytes.size() < marker.size() ||
           bytes.compare(bytes.size() - marker.size(), marker.size(), marker) != 0) {
        if (receive_some(&byte, 1, seconds_left(deadline)) <= 0)
            break;
        bytes.push_back(byte);
    }
    return bytes;
}

bool Client::readable_within(double seconds)
{
    pollfd waiting{fd_, POLLIN, 0};
    return poll(&waiting, 1, static_cast<int>(seconds * 1000)) > 0;
}

Response read_head(Client &client, double seconds)
{
    Response response;
    response.head = client.read_until("\r\n\r\n", seconds);
    size_t start = 0;
    for (;;) {
        // For "HTTP/1.0 200 OK\r\nA: b\r\n\r\n" the line ends are found at 15 and 21; the next
        // search starts at 23 and finds one right there, which is the blank line. A head cut off
        // in mid-line loses that last piece here but keeps it in head.
        size_t end = response.head.find("\r\n", start);
        if (end == std::string::npos || end == start)
            break;
        std::string line = response.head.substr(start, end - start);
        if (start == 0)
            response.status_line = line;
        else
            response.header_lines.push_back(line);
        start = end + 2;
    }
    return response;
}

Response read_response(Client &client, double seconds)
{
    // Head and body each get the full time, so a call can last about twice seconds.
    Response response = read_head(client, seconds);
    std::string length = header_value(response, "Content-Length");
    if (!length.empty()) {
        response.has_length = true;
        response.length = std::strtol(length.c_str(), nullptr, 10);
        response.body = client.read_exact(static_cast<size_t>(response.length), seconds);
    } else {
        response.body = client.read_all(seconds);
    }
    return response;
}

Response fetch(int port, const std::string &request, double seconds)
{
    Client client(port);
    client.send(request);
    return read_response(client, seconds);
}

long parse_http_date(const std::string &text)
{
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char day[4] = {0}, month[4] = {0}, zone[4] = {0};
    struct tm tm {};
    int consumed = 0;
    // %n is not counted among the 8 conversions; it gives the position reached, which must be the
    // end of the text. The fixed length of 29 rejects one-digit days and hours that sscanf would
    // accept.
    if (sscanf(text.c_str(), "%3s, %d %3s %d %d:%d:%d %3s%n", day, &tm.tm_mday, month, &tm.tm_year,
               &tm.tm_hour, &tm.tm_min, &tm.tm_sec, zone, &consumed) != 8 ||
        static_cast<size_t>(consumed) != text.size() || text.size() != 29 ||
        std::string(zone) != "GMT")
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon = -1;
    for (int m = 0; m < 12; m++)
        if (std::string(month) == months[m])
            tm.tm_mon = m;
    if (tm.tm_mon < 0)
        return -1;
    // timegm reads the fields as UTC, so the machine's time zone has no effect. The weekday is
    // then computed back from the result: 9 Sep 2001 gives 0, "Sun", and any other day name in the
    // text returns -1.
    time_t when = timegm(&tm);
    struct tm check;
    gmtime_r(&when, &check);
    if (std::string(day) != days[check.tm_wday])
        return -1;
    return static_cast<long>(when);
}

std::string header_value(const Response &response, const std::string &name)
{
    // The match is exact: same letter case, and one space after the colon.
    std::string prefix = name + ": ";
    for (const auto &line : response.header_lines)
        if (line.compare(0, prefix.size(), prefix) == 0)
            return line.substr(prefix.size());
    return "";
}

std::string field(const std::string &body, const std::string &key)
{
    std::string prefix = key + "=";
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos)
            end = body.size();
        // Matching only at a line start keeps "id=" from being found inside "sid=". In "a=1\nb=2"
        // key b matches at 4, and the value is 7 - 4 - 2 = 1 byte long.
        if (body.compare(start, prefix.size(), prefix) == 0)
            return body.substr(start + prefix.size(), end - start - prefix.size());
        start = end + 1;
    }
    return "";
}

}  // namespace testkit
