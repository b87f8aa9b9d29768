/* Delivery of generic pointers (image arrays) from a port to its subscribers.
 * A hub is shared by the port and its subscribers, so that either side may go
 * first. Delivery runs on the publishing thread without the hub's lock, so a
 * subscriber may unsubscribe (or subscribe elsewhere) from inside a callback or
 * while holding locks that the callback takes; a subscriber that must know that
 * no delivery is still running after unsubscribing keeps that count itself. */
#ifndef ASYNINTERRUPTHUB_H
#define ASYNINTERRUPTHUB_H

#include <functional>
#include <mutex>
#include <vector>

class asynInterruptHub {
public:
    typedef std::function<void(void *pointer)> Callback;

    int subscribe(int reason, int addr, Callback callback);
    void unsubscribe(int id);
    /* Calls every subscriber of (reason, addr). */
    void deliver(void *pointer, int reason, int addr);
    /* The port is gone: drops every subscription. */
    void close();

private:
    struct Subscription {
        int id;
        int reason;
        int addr;
        Callback callback;
    };
    std::mutex mutex_;
    std::vector<Subscription> subscriptions_;
    int nextId_ = 1;
    bool closed_ = false;
};

#endif
