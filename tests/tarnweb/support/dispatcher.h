// The test kit's request dispatcher, testkit::dispatch. It reads each request with the real
// reader and answers by path:
//   /header?c=&s=&l=&m=&x=&t=&b=&f=   send_header(c, s, l, m, extra x, mime t), body b, f=1 flushes early
//   /fileheader?c=&s=&l=&m=&x=&t=&b=  send_fileheader with the same arguments, then b sent raw
//   /fill?n=&chunk=                   a complete body of n bytes written in prints of chunk bytes
//   /long?n=                          one prints call formatting n characters
//   /nostatus                         body text without any header
//   /error?s=&t=&x=                   printerror(s, t, x)
//   /printhex?v=  /printht?v=         the decoded v through printhex or printht
//   /threadinfo                       stack size and detach state of the connection thread
//   /closeconnect0  /closeconnect1    closeconnect with exit flag 0 (observed, then 1) or 1
//   /wait?ms=                         waits on wait_route until it is woken (ms: deadline, -1 none),
//                                     then answers result=woken|timed_out
//   /body?piece=                      the only route that takes a body: read with read_body in
//                                     pieces of at most piece bytes, answered bodylen=, pieces=, body=
//   /lines?max=&count=                reads count lines after the head with sgets(max), answers
//                                     lineN=<result>:<text>| for each
//   /stream?size=&window=             an endless reply (begin_stream): "tick\n" every 50 ms, or
//                                     blocks of size bytes every 10 ms, with window=1 each in a
//                                     send window of its own
//   anything else                     an echo of the parsed request, one key=value line per field
// Parameter values are URL-decoded.
#pragma once

#include <pthread.h>

#include <atomic>

#include "tarnweb.h"

namespace testkit {

// What the /closeconnect routes saw on the connection thread.
struct CloseObservations {
    std::atomic<int> result{-99};                 // closeconnect(sid, 0)
    std::atomic<bool> slot_in_use{false};         // socket field still non-zero after it
    std::atomic<bool> descriptor_closed{false};   // the old descriptor no longer open
    std::atomic<bool> returned_from_exit{false};  // closeconnect(sid, 1) came back
};
extern CloseObservations close_observations;

// Connections in the /stream route now.
struct StreamObservations {
    std::atomic<int> streaming{0};
};
extern StreamObservations stream_observations;

// The test dispatcher's body rule: only /body takes a request body.
int takes_body(int sid);

// The event that /wait waits for: generation raised under mutex, then the list woken.
struct WaitRoute {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    long generation = 0;
    tarnweb::waitlist *list = tarnweb::waitlist_create();
    std::atomic<int> waiting{0};  // connections in the route now
    std::atomic<int> ended{0};    // waits that ended because the peer left
};
extern WaitRoute wait_route;
// Raises the generation and wakes every waiter.
void signal_wait_route();

}  // namespace testkit
