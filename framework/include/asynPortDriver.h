/* asynPortDriver: the base class of a port driver. A port has a name (ports are
 * found by name), a lock, and a parameter library: for each address (list) one
 * value per parameter, created by name with a type. Clients write parameters
 * through the virtual write methods; drivers set values and post the changed
 * ones to listeners with callParamCallbacks.
 * The parameter library is thread-safe by itself (an internal lock held only
 * for the access), so threads that do not hold the port lock, such as HTTP
 * connection threads, may read parameters; drivers still use it under the port
 * lock to keep related values consistent. */
#ifndef ASYNPORTDRIVER_H
#define ASYNPORTDRIVER_H

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "asynDriver.h"
#include "epicsTypes.h"

/* Results of the parameter library besides asynStatus. */
#define asynParamAlreadyExists (asynStatus)(asynDisabled + 1)
#define asynParamNotFound (asynStatus)(asynDisabled + 2)
#define asynParamWrongType (asynStatus)(asynDisabled + 3)
#define asynParamBadIndex (asynStatus)(asynDisabled + 4)
#define asynParamUndefined (asynStatus)(asynDisabled + 5)

typedef enum {
    asynParamNotDefined = 0,
    asynParamInt32 = 1,
    asynParamUInt32Digital = 2,
    asynParamFloat64 = 3,
    asynParamOctet = 4,
    asynParamInt8Array = 5,
    asynParamInt16Array = 6,
    asynParamInt32Array = 7,
    asynParamFloat32Array = 8,
    asynParamFloat64Array = 9,
    asynParamGenericPointer = 10
} asynParamType;

/* One changed value, as passed to parameter listeners. */
struct asynParamUpdate {
    int list;  /* parameter list */
    int addr;  /* address given to callParamCallbacks */
    int index; /* parameter index */
    const char *name;
    asynParamType type; /* asynParamInt32, asynParamFloat64 or asynParamOctet */
    epicsInt32 ival;
    epicsFloat64 dval;
    const char *sval; /* valid during the call only */
};
typedef std::function<void(const asynParamUpdate &)> asynParamListener;

/* Framework-internal: delivery of generic pointers (image arrays) to subscribers. */
class asynInterruptHub;

class asynPortDriver {
public:
    /* The parameter table grows as parameters are created. asynFlags,
     * autoConnect, priority and stackSize are recorded. */
    asynPortDriver(const char *portName, int maxAddr, int interfaceMask, int interruptMask,
                   int asynFlags, int autoConnect, int priority, int stackSize);
    /* The older form, whose paramTableSize is ignored. */
    [[deprecated("paramTableSize is no longer used: leave out the third argument")]] asynPortDriver(
        const char *portName, int maxAddr, int paramTableSize, int interfaceMask, int interruptMask,
        int asynFlags, int autoConnect, int priority, int stackSize);
    virtual ~asynPortDriver();
    asynPortDriver(const asynPortDriver &) = delete;
    asynPortDriver &operator=(const asynPortDriver &) = delete;

    /* The port lock (recursive). The parameter library is used under it. */
    virtual asynStatus lock();
    virtual asynStatus unlock();

    /* Client access. pasynUser->reason is the parameter index, pasynUser->addr
     * the list. The defaults store the value and post callbacks (writes) or
     * return the stored value (reads). Called with the port locked. */
    virtual asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value);
    virtual asynStatus readInt32(asynUser *pasynUser, epicsInt32 *value);
    virtual asynStatus writeFloat64(asynUser *pasynUser, epicsFloat64 value);
    virtual asynStatus readFloat64(asynUser *pasynUser, epicsFloat64 *value);
    virtual asynStatus writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                                  size_t *nActual);
    virtual asynStatus readOctet(asynUser *pasynUser, char *value, size_t maxChars, size_t *nActual,
                                 int *eomReason);

    /* Prints the port's state: its name, and with details >= 1 every parameter. */
    virtual void report(FILE *fp, int details);

    /* Parameter library. Parameters are created with initial values 0, 0.0 or ""
     * and share their index across all lists. */
    asynStatus createParam(const char *name, asynParamType type, int *index);
    asynStatus createParam(int list, const char *name, asynParamType type, int *index);
    asynStatus findParam(const char *name, int *index);
    asynStatus findParam(int list, const char *name, int *index);
    asynStatus getParamName(int index, const char **name);
    asynStatus getParamName(int list, int index, const char **name);
    asynStatus getParamType(int index, asynParamType *type);
    asynStatus getParamType(int list, int index, asynParamType *type);
    int getNumParams();

    /* A set marks the value changed when it differs from the stored one. */
    asynStatus setIntegerParam(int index, int value);
    asynStatus setIntegerParam(int list, int index, int value);
    asynStatus setDoubleParam(int index, double value);
    asynStatus setDoubleParam(int list, int index, double value);
    asynStatus setStringParam(int index, const char *value);
    asynStatus setStringParam(int list, int index, const char *value);
    asynStatus setStringParam(int index, const std::string &value);
    asynStatus setStringParam(int list, int index, const std::string &value);

    asynStatus getIntegerParam(int index, epicsInt32 *value);
    asynStatus getIntegerParam(int list, int index, epicsInt32 *value);
    asynStatus getDoubleParam(int index, double *value);
    asynStatus getDoubleParam(int list, int index, double *value);
    /* Copies at most maxChars - 1 characters and a terminator. */
    asynStatus getStringParam(int index, int maxChars, char *value);
    asynStatus getStringParam(int list, int index, int maxChars, char *value);
    asynStatus getStringParam(int index, std::string &value);
    asynStatus getStringParam(int list, int index, std::string &value);

    /* Passes every value changed since the last call to the listeners, then
     * clears the changed marks. () is list 0, address 0; (addr) is list addr. */
    asynStatus callParamCallbacks();
    asynStatus callParamCallbacks(int addr);
    asynStatus callParamCallbacks(int list, int addr);

    /* Listeners receive the changed values of callParamCallbacks, called with the
     * port locked. Returns an id for removeParamListener. */
    int addParamListener(asynParamListener listener);
    void removeParamListener(int id);

    /* Hands pointer to every client subscribed for (reason, addr), on the
     * calling thread. Call it without holding the port lock. */
    virtual asynStatus doCallbacksGenericPointer(void *pointer, int reason, int addr);

    /* Framework-internal: the subscription point for generic-pointer clients. */
    std::shared_ptr<asynInterruptHub> interruptHub() const { return interruptHub_; }

    const char *portName;
    int maxAddr;
    int interfaceMask;
    int interruptMask;
    int asynFlags;
    int autoConnect;
    int priority;
    int stackSize;
    asynUser *pasynUserSelf; /* the port's own user: target of its trace output */

private:
    struct ParamTable;
    template <typename F>
    asynStatus withParam(int list, int index, asynParamType type, F f);

    std::recursive_mutex mutex_; /* the port lock */
    std::mutex paramMutex_;      /* guards params_ and listeners_; held only briefly */
    std::unique_ptr<ParamTable> params_;
    std::vector<std::pair<int, asynParamListener>> listeners_;
    int nextListenerId_ = 1;
    std::shared_ptr<asynInterruptHub> interruptHub_;
    std::unique_ptr<asynTracePort> tracePort_;
    std::string portNameStorage_;
    std::vector<char> errorMessageStorage_;
    bool registered_ = false;
};

/* The port registered under portName, or null. */
asynPortDriver *findAsynPortDriver(const char *portName);

/* Calls f for each registered port, in the order of creation, with the port
 * registry locked (ports cannot come or go meanwhile). */
void asynForEachPort(const std::function<void(asynPortDriver *)> &f);

#endif
