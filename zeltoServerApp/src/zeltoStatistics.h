/* Live figures of a stream: rates over a sliding window, on a monotonic clock. */
#ifndef ZELTO_STATISTICS_H
#define ZELTO_STATISTICS_H

#include <deque>
#include <mutex>
#include <utility>

/* Seconds on the monotonic clock. */
double zeltoNow();

/* Window of the rates, seconds. */
#define ZELTO_RATE_WINDOW 2.0
/* Shortest time between two updates of a stream's statistics parameters. */
#define ZELTO_STATISTICS_PERIOD 0.5

/* Amounts (images, bytes) noted at moments in time, as a rate per second over
 * the last ZELTO_RATE_WINDOW seconds. Any thread may note or ask. */
class zeltoRate {
public:
    void note(double now, double amount);
    double perSecond(double now);

private:
    void forget(double now);
    std::mutex mutex_;
    std::deque<std::pair<double, double>> events_;
    double sum_ = 0;
};

#endif
