/* A TCP relay on loopback between a client and a server that can stop taking
 * the client's data, as a server does whose link or process has hung: the
 * client's sends then block once the socket buffers are full. Its receive
 * buffer is small, so that this happens within a few hundred kilobytes. */
#ifndef STALLING_RELAY_H
#define STALLING_RELAY_H

#include <atomic>
#include <thread>

class StallingRelay {
public:
    /* Listens on a free loopback port and relays each connection to serverPort. */
    explicit StallingRelay(int serverPort);
    ~StallingRelay();
    StallingRelay(const StallingRelay &) = delete;
    StallingRelay &operator=(const StallingRelay &) = delete;

    int port() const { return port_; }
    /* From now on, nothing more is read from the clients. */
    void stall() { stalled_ = true; }
    /* Bytes relayed from clients to the server so far. */
    long relayed() const { return relayed_; }

private:
    void run();
    void relay(int client);

    int serverPort_;
    int listener_ = -1;
    int port_ = -1;
    std::atomic<bool> stalled_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<long> relayed_{0};
    std::thread thread_;
};

#endif
