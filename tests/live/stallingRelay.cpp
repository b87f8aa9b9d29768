/*
 * Forwards bytes both ways between one client and one loopback server on a background thread,
 * until told to leave the client's data unread. The constructor opens the listener and starts the
 * thread, whose accept loop hands each connection to the forwarding loop and takes no other until
 * it ends. The caller's thread steers both loops through atomic flags, which they test at least
 * every 100 ms while idle.
 */
#include "stallingRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback.h"

namespace {

const int smallBuffer = 16 * 1024;

/* Sends all of data; false when the peer is gone. */
bool sendAll(int fd, const char *data, ssize_t size)
{
    // A send may take only part of the data, so the rest is offered again. MSG_NOSIGNAL turns a
    // vanished peer into an error return instead of a SIGPIPE that would end the test process.
    while (size > 0) {
        ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= sent;
    }
    return true;
}

}  // namespace

StallingRelay::StallingRelay(int serverPort) : serverPort_(serverPort)
{
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    /* Accepted connections inherit the small buffer. */
    setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &smallBuffer, sizeof smallBuffer);
    // The port stays 0, so bind picks a free one and getsockname reads it back. If any step fails,
    // port_ remains -1.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        listen(listener_, 4) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
}

StallingRelay::~StallingRelay()
{
    // The flag must precede the join, or run() would never return. The listener is closed last
    // because the thread still polls it.
    stopping_ = true;
    thread_.join();
    close(listener_);
}

void StallingRelay::run()
{
    while (!stopping_) {
        struct pollfd p = {listener_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        int client = accept(listener_, nullptr, nullptr);
        if (client >= 0)
            relay(client);
    }
}

/* Relays one connection until either side closes or the relay stops; one
 * connection at a time is all the tests need. */
void StallingRelay::relay(int client)
{
    int server = connectLoopback(serverPort_);
    char buffer[4096];
    while (server >= 0 && !stopping_) {
        // Built anew on each pass so that a stall takes effect. With events 0, unread client data
        // no longer wakes poll, but a hangup or error is still reported.
        struct pollfd p[2] = {{client, static_cast<short>(stalled_ ? 0 : POLLIN), 0},
                              {server, POLLIN, 0}};
        if (poll(p, 2, 100) <= 0)
            continue;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t got = recv(client, buffer, sizeof buffer, 0);
            if (got <= 0 || !sendAll(server, buffer, got))
                break;
            relayed_ += got;
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t got = recv(server, buffer, sizeof buffer, 0);
            if (got <= 0 || !sendAll(client, buffer, got))
                break;
        }
    }
    if (server >= 0)
        close(server);
    close(client);
}
