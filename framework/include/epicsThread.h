/* Threads of the IOC: creation with a stack size and priority, sleeping. */
#ifndef EPICSTHREAD_H
#define EPICSTHREAD_H

typedef struct epicsThreadOSD *epicsThreadId;
typedef void (*EPICSTHREADFUNC)(void *parm);

/* Priorities run from 0 to 99. Threads run under the normal scheduler here;
 * the priority is recorded but does not change scheduling. */
#define epicsThreadPriorityMax 99
#define epicsThreadPriorityMin 0
#define epicsThreadPriorityLow 10
#define epicsThreadPriorityMedium 50
#define epicsThreadPriorityHigh 90

typedef enum {
    epicsThreadStackSmall = 0,
    epicsThreadStackMedium = 1,
    epicsThreadStackBig = 2
} epicsThreadStackSizeClass;

/* Stack size in bytes of a size class: small < medium < big. */
unsigned int epicsThreadGetStackSize(epicsThreadStackSizeClass size);
/* The same for a class given by its number (0 small, 1 medium, 2 big);
 * numbers outside the range give the big size. */
unsigned int epicsThreadGetStackSize(int size);

/* Starts func(parm) on a new, detached thread with at least stackSize bytes of
 * stack (0: the small size). Returns null when the thread cannot be created;
 * the id of a detached thread only tells success (its record ends with it). */
epicsThreadId epicsThreadCreate(const char *name, unsigned int priority, unsigned int stackSize,
                                EPICSTHREADFUNC funptr, void *parm);

/* Thread options for epicsThreadCreateOpt. */
typedef struct epicsThreadOpts {
    unsigned int priority;
    unsigned int stackSize;
    unsigned int joinable; /* non-zero: the creator must call epicsThreadMustJoin */
} epicsThreadOpts;

/* Low priority, the small stack size, detached. */
#define EPICS_THREAD_OPTS_INIT       \
    {                                \
        epicsThreadPriorityLow, 0, 0 \
    }

epicsThreadId epicsThreadCreateOpt(const char *name, EPICSTHREADFUNC funptr, void *parm,
                                   const epicsThreadOpts *opts);
/* Waits for a joinable thread to end and frees its record. */
void epicsThreadMustJoin(epicsThreadId id);

/* Sleeps for the given number of seconds (negative: no sleep). */
void epicsThreadSleep(double seconds);

/* Name of the calling thread ("main" or the name given at creation). */
const char *epicsThreadGetNameSelf(void);

#endif
