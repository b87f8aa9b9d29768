/* Live figures of a stream: rates over a sliding window. */
#include "zeltoStatistics.h"

#include <chrono>

double zeltoNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void zeltoRate::forget(double now)
{
    while (!events_.empty() && events_.front().first <= now - ZELTO_RATE_WINDOW) {
        sum_ -= events_.front().second;
        events_.pop_front();
    }
    /* The running sum must not drift away from zero by rounding. */
    if (events_.empty())
        sum_ = 0;
}

void zeltoRate::note(double now, double amount)
{
    std::lock_guard<std::mutex> guard(mutex_);
    events_.emplace_back(now, amount);
    sum_ += amount;
    forget(now);
}

double zeltoRate::perSecond(double now)
{
    std::lock_guard<std::mutex> guard(mutex_);
    forget(now);
    return sum_ / ZELTO_RATE_WINDOW;
}
