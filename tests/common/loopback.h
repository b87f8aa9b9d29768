/* Loopback sockets for tests and benchmarks: a free port, and a connection. */
#ifndef LOOPBACK_H
#define LOOPBACK_H

/* A TCP port on the loopback interface that no socket holds at the moment:
 * binds a socket to port 0, reads the port the system chose and releases it.
 * -1 when no port could be had. */
int freePort();

/* A socket listening on a free port of every interface, which it holds until
 * it is closed: a port that another program has taken. The port goes to *port;
 * -1 when none could be had. */
int holdFreePort(int *port);

/* A socket connected to port on 127.0.0.1, or -1. With timeoutSeconds above 0
 * its receives and sends give up after that long; with receiveBuffer above 0
 * its receive buffer is that small (set before connecting, so that the peer
 * sees a small window: a client that reads slowly or not at all). */
int connectLoopback(int port, int timeoutSeconds = 0, int receiveBuffer = 0);

#endif
