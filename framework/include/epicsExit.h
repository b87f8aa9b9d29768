/* Exit handlers of the IOC. */
#ifndef EPICSEXIT_H
#define EPICSEXIT_H

typedef void (*epicsExitFunc)(void *arg);

/* Registers func(arg) to run at IOC exit. Handlers run once each, the latest
 * registered first. Returns 0. */
int epicsAtExit(epicsExitFunc func, void *arg);

/* Runs every registered exit handler that has not run yet (latest first). */
void epicsExitCallAtExits(void);

/* Runs the exit handlers, flushes standard output and error and ends the
 * process with the status. A second caller (for example a signal arriving
 * during `exit`) waits for the first one to end the process. */
void epicsExit(int status);

#endif
