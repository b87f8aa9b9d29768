/* How the demo IOC ends on SIGINT and SIGTERM.
 *
 * Both signals are blocked in the main thread before any other thread exists,
 * so every thread inherits the block, and one thread takes them with sigwait
 * and ends the IOC through epicsExit(0), which runs the exit handlers. A
 * blocked signal is never handed to a handler, so this holds also after a
 * module (the HTTP server) has installed handlers of its own for them. */
#ifndef STOPSIGNALS_H
#define STOPSIGNALS_H

/* Blocks SIGINT and SIGTERM in the calling thread. Call it first in main. */
void stopSignalsBlock(void);

/* Starts the thread that waits for them. False when it cannot be started. */
bool stopSignalsWatch(void);

#endif
