/* The system calls through which the server reaches its sockets and allocates its
 * records. They go through this table so that a test can replace one of them to
 * inject a failure, a short send or a peer that leaves mid-stream, or watch the
 * attempts to bind the listening socket. Private to the server library and its
 * tests. */
#ifndef TARNWEB_SYSCALLS_H
#define TARNWEB_SYSCALLS_H

#include <sys/socket.h>
#include <sys/types.h>

namespace tarnweb {

struct syscall_table {
    ssize_t (*recv)(int fd, void *buf, size_t len, int flags);
    ssize_t (*send)(int fd, const void *buf, size_t len, int flags);
    int (*accept)(int fd, struct sockaddr *addr, socklen_t *len);
    void *(*calloc)(size_t count, size_t size);
    int (*bind)(int fd, const struct sockaddr *addr, socklen_t len);
};

/* Starts out pointing at the C library's functions. */
extern syscall_table tw_sys;

}  // namespace tarnweb

#endif
