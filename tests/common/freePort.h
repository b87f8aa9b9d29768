/* A TCP port on the loopback interface that no socket holds at the moment. */
#ifndef FREEPORT_H
#define FREEPORT_H

/* Binds a socket to port 0, reads the port the system chose and releases it.
 * -1 when no port could be had. */
int freePort();

#endif
