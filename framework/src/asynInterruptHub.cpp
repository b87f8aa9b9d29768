/*
 * Keeps callbacks registered under a reason and an address, and hands a published pointer to those
 * that match both; closing empties the list and refuses newcomers.
 */
#include "asynInterruptHub.h"

#include <algorithm>

int asynInterruptHub::subscribe(int reason, int addr, Callback callback)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Ids start at 1, so 0 can tell the caller that nothing was registered.
    if (closed_)
        return 0;
    int id = nextId_++;
    subscriptions_.push_back(Subscription{id, reason, addr, std::move(callback)});
    return id;
}

void asynInterruptHub::unsubscribe(int id)
{
    std::lock_guard<std::mutex> guard(mutex_);
    subscriptions_.erase(std::remove_if(subscriptions_.begin(), subscriptions_.end(),
                                        [id](const Subscription &s) { return s.id == id; }),
                         subscriptions_.end());
}

void asynInterruptHub::deliver(void *pointer, int reason, int addr)
{
    // Callbacks are copied under the lock, so one unsubscribed after that still runs in this
    // delivery.
    std::vector<Callback> callbacks;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const Subscription &s : subscriptions_)
            if (s.reason == reason && s.addr == addr)
                callbacks.push_back(s.callback);
    }
    for (Callback &callback : callbacks)
        callback(pointer);
}

void asynInterruptHub::close()
{
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
    subscriptions_.clear();
}
