/* asynPortDriver: port registry, port lock and parameter library. */
#include "asynPortDriver.h"

#include <string.h>

#include <algorithm>

#include "asynInterruptHub.h"
#include "asynTracePort.h"

namespace {

// Keeps a process-wide list of ports and gives each port a table of typed values. Names and types
// are stored once, while each address list has its own values. A setter stores a value and marks
// it changed if it differs; callParamCallbacks later gathers the marked values of one list, clears
// the marks and hands copies to the listeners. The write methods do both steps in one call, and
// the read methods return what is stored. The table and listeners share one mutex, the port list
// has another, and lock() takes a third that the table methods leave alone.
const char *driverName = "asynPortDriver";

// Ports stay in order of registration, and no two entries have the same name, because the
// constructor compares names and appends under the same hold of the mutex.
struct PortRegistry {
    std::mutex mutex;
    std::vector<asynPortDriver *> ports;
};

/* Never destroyed: ports created by shell commands live until the process ends. */
PortRegistry &portRegistry()
{
    // Built on first use, so a port constructed during static initialisation finds it ready; the
    // language makes a simultaneous first call from two threads wait for one construction.
    static PortRegistry *registry = new PortRegistry;
    return *registry;
}

const char *paramTypeName(asynParamType type)
{
    switch (type) {
    case asynParamInt32: return "Int32";
    case asynParamFloat64: return "Float64";
    case asynParamOctet: return "Octet";
    case asynParamGenericPointer: return "GenericPointer";
    // Also reached for asynParamNotDefined, the value report() starts from before it asks for the
    // type.
    default: return "unsupported";
    }
}

// Size of the buffer behind pasynUserSelf->errorMessage, terminating null included.
const size_t errorMessageSize = 256;

}  // namespace

// A parameter's index is its position in names, in types and in every inner vector of lists, so
// all of them must grow together. A value is addressed as lists[list][index].
struct asynPortDriver::ParamTable {
    // Holds a slot for each kind of value; the parameter's type decides which one is used. A
    // generic pointer parameter uses none of them.
    struct Value {
        epicsInt32 ival = 0;
        epicsFloat64 dval = 0.0;
        std::string sval;
        // Set when a setter stores a different value, cleared when callParamCallbacks collects it.
        bool changed = false;
    };
    std::vector<std::string> names;
    std::vector<asynParamType> types;
    std::vector<std::vector<Value>> lists;
};

// A maxAddr below 1 is raised to 1, so list 0 exists in every port. A null name becomes an empty
// one.
asynPortDriver::asynPortDriver(const char *portName, int maxAddr, int interfaceMask,
                               int interruptMask, int asynFlags, int autoConnect, int priority,
                               int stackSize)
    : portName(nullptr),
      maxAddr(maxAddr < 1 ? 1 : maxAddr),
      interfaceMask(interfaceMask),
      interruptMask(interruptMask),
      asynFlags(asynFlags),
      autoConnect(autoConnect),
      priority(priority),
      stackSize(stackSize),
      pasynUserSelf(nullptr),
      params_(new ParamTable),
      interruptHub_(std::make_shared<asynInterruptHub>()),
      portNameStorage_(portName ? portName : "")
{
    // Points at the port's own copy, so the caller's string may go away after construction. The
    // parameter hides the member of the same name, hence this->.
    this->portName = portNameStorage_.c_str();
    tracePort_.reset(new asynTracePort(this->portName));
    // Sized before its address is taken below; resizing it later could leave errorMessage
    // dangling.
    errorMessageStorage_.assign(errorMessageSize, '\0');
    pasynUserSelf = new asynUser();
    pasynUserSelf->errorMessage = errorMessageStorage_.data();
    pasynUserSelf->errorMessageSize = static_cast<int>(errorMessageSize);
    pasynUserSelf->timeout = 1.0;
    pasynUserSelf->userPvt = this;
    pasynUserSelf->tracePort = tracePort_.get();

    // Uses the member, not the argument: with an argument of 0 the member is 1 and one list is
    // made.
    params_->lists.resize(this->maxAddr);

    PortRegistry &registry = portRegistry();
    // Held from the search to the append, so two threads can't both register the same name.
    // pasynUserSelf is complete by now, because the message below prints through it.
    std::lock_guard<std::mutex> guard(registry.mutex);
    for (asynPortDriver *port : registry.ports) {
        if (portNameStorage_ == port->portName) {
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                      "%s:%s: port %s already exists; this one cannot be found by name\n",
                      driverName, "asynPortDriver", this->portName);
            // The object stays usable through its pointer, but registered_ is not set, so the
            // destructor leaves the list alone.
            return;
        }
    }
    registry.ports.push_back(this);
    registered_ = true;
}

// The unnamed third argument is ignored: the table has no fixed size and grows with each
// createParam.
asynPortDriver::asynPortDriver(const char *portName, int maxAddr, int, int interfaceMask,
                               int interruptMask, int asynFlags, int autoConnect, int priority,
                               int stackSize)
    : asynPortDriver(portName, maxAddr, interfaceMask, interruptMask, asynFlags, autoConnect,
                     priority, stackSize)
{
}

asynPortDriver::~asynPortDriver()
{
    if (registered_) {
        PortRegistry &registry = portRegistry();
        std::lock_guard<std::mutex> guard(registry.mutex);
        registry.ports.erase(std::remove(registry.ports.begin(), registry.ports.end(), this),
                             registry.ports.end());
    }
    // The hub is held by a shared_ptr and may outlive the port if someone else holds it too, so it
    // is closed here explicitly.
    interruptHub_->close();
    delete pasynUserSelf;
}

// Lets a caller keep several calls on the port together, as the shell does with a write and its
// callbacks. It doesn't protect the parameter table, which has paramMutex_.
asynStatus asynPortDriver::lock()
{
    mutex_.lock();
    return asynSuccess;
}

asynStatus asynPortDriver::unlock()
{
    mutex_.unlock();
    return asynSuccess;
}

/* Calls f(value) on the parameter's value in the list, under the parameter lock,
 * after checking list, index and (unless asynParamNotDefined) type. */
template <typename F>
asynStatus asynPortDriver::withParam(int list, int index, asynParamType type, F f)
{
    // paramMutex_ is not recursive: f must not call any method that takes it, such as a getter or
    // setter, or the thread would block on itself.
    std::lock_guard<std::mutex> guard(paramMutex_);
    // With maxAddr 2 and three parameters, list 0 to 1 and index 0 to 2 pass. The bounds are
    // tested first because the type lookup below uses index.
    if (list < 0 || list >= maxAddr || index < 0 || index >= static_cast<int>(params_->names.size()))
        return asynParamBadIndex;
    if (type != asynParamNotDefined && params_->types[index] != type)
        return asynParamWrongType;
    f(params_->lists[list][index]);
    return asynSuccess;
}

asynStatus asynPortDriver::createParam(const char *name, asynParamType type, int *index)
{
    return createParam(0, name, type, index);
}

// The list is only checked for range; the parameter is created in all lists whatever its value.
asynStatus asynPortDriver::createParam(int list, const char *name, asynParamType type, int *index)
{
    if (!name || !index || list < 0 || list >= maxAddr)
        return asynError;
    if (type != asynParamInt32 && type != asynParamFloat64 && type != asynParamOctet &&
        type != asynParamGenericPointer) {
        // Reported before paramMutex_ is taken, so no output happens under it.
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s:%s: port %s: parameter %s: type %d not supported\n", driverName,
                  "createParam", portName, name, static_cast<int>(type));
        return asynError;
    }
    std::lock_guard<std::mutex> guard(paramMutex_);
    auto &names = params_->names;
    auto it = std::find(names.begin(), names.end(), name);
    if (it != names.end()) {
        *index = static_cast<int>(it - names.begin());
        // The caller still gets a usable index, but the existing parameter keeps its type even if
        // another was asked for.
        return asynParamAlreadyExists;
    }
    *index = static_cast<int>(names.size());
    // The new index is the old size: with two parameters present, the next one gets 2 in names,
    // types and each list.
    names.push_back(name);
    params_->types.push_back(type);
    /* Parameters exist in every list, under the same index. */
    for (auto &values : params_->lists)
        values.emplace_back();
    return asynSuccess;
}

asynStatus asynPortDriver::findParam(const char *name, int *index)
{
    return findParam(0, name, index);
}

// A linear search by exact, case-sensitive name. The list is only checked, since an index is the
// same in all lists; *index is left untouched on failure.
asynStatus asynPortDriver::findParam(int list, const char *name, int *index)
{
    if (!name || !index || list < 0 || list >= maxAddr)
        return asynParamNotFound;
    std::lock_guard<std::mutex> guard(paramMutex_);
    auto &names = params_->names;
    auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end())
        return asynParamNotFound;
    *index = static_cast<int>(it - names.begin());
    return asynSuccess;
}

asynStatus asynPortDriver::getParamName(int index, const char **name)
{
    return getParamName(0, index, name);
}

asynStatus asynPortDriver::getParamName(int list, int index, const char **name)
{
    const std::string *found = nullptr;
    asynStatus status = withParam(list, index, asynParamNotDefined,
                                  [&](ParamTable::Value &) { found = &params_->names[index]; });
    /* Names are never removed or changed, so the text stays valid. */
    if (status == asynSuccess && name)
        *name = found->c_str();
    return status;
}

asynStatus asynPortDriver::getParamType(int index, asynParamType *type)
{
    return getParamType(0, index, type);
}

// Passes asynParamNotDefined so that a parameter of any type is accepted. A null type turns the
// call into a check of list and index.
asynStatus asynPortDriver::getParamType(int list, int index, asynParamType *type)
{
    return withParam(list, index, asynParamNotDefined, [&](ParamTable::Value &) {
        if (type)
            *type = params_->types[index];
    });
}

int asynPortDriver::getNumParams()
{
    std::lock_guard<std::mutex> guard(paramMutex_);
    return static_cast<int>(params_->names.size());
}

asynStatus asynPortDriver::setIntegerParam(int index, int value)
{
    return setIntegerParam(0, index, value);
}

// Storing an equal value marks nothing. The mark compares with the last stored value, not the last
// one delivered: going from 0 to 5 and back to 0 before the callbacks leaves the mark set, and
// listeners are told 0.
asynStatus asynPortDriver::setIntegerParam(int list, int index, int value)
{
    return withParam(list, index, asynParamInt32, [&](ParamTable::Value &v) {
        if (v.ival != value) {
            v.ival = value;
            v.changed = true;
        }
    });
}

asynStatus asynPortDriver::setDoubleParam(int index, double value)
{
    return setDoubleParam(0, index, value);
}

asynStatus asynPortDriver::setDoubleParam(int list, int index, double value)
{
    return withParam(list, index, asynParamFloat64, [&](ParamTable::Value &v) {
        // NaN differs from itself, so storing NaN marks the parameter each time, even if it
        // already held NaN.
        if (v.dval != value) {
            v.dval = value;
            v.changed = true;
        }
    });
}

asynStatus asynPortDriver::setStringParam(int index, const char *value)
{
    return setStringParam(0, index, value);
}

asynStatus asynPortDriver::setStringParam(int list, int index, const char *value)
{
    // A null pointer is stored as an empty string. The explicit std::string selects the other
    // overload; passing the pointer on would call this method again without end.
    return setStringParam(list, index, std::string(value ? value : ""));
}

asynStatus asynPortDriver::setStringParam(int index, const std::string &value)
{
    return setStringParam(0, index, value);
}

asynStatus asynPortDriver::setStringParam(int list, int index, const std::string &value)
{
    return withParam(list, index, asynParamOctet, [&](ParamTable::Value &v) {
        if (v.sval != value) {
            v.sval = value;
            v.changed = true;
        }
    });
}

asynStatus asynPortDriver::getIntegerParam(int index, epicsInt32 *value)
{
    return getIntegerParam(0, index, value);
}

asynStatus asynPortDriver::getIntegerParam(int list, int index, epicsInt32 *value)
{
    return withParam(list, index, asynParamInt32, [&](ParamTable::Value &v) {
        if (value)
            *value = v.ival;
    });
}

asynStatus asynPortDriver::getDoubleParam(int index, double *value)
{
    return getDoubleParam(0, index, value);
}

asynStatus asynPortDriver::getDoubleParam(int list, int index, double *value)
{
    return withParam(list, index, asynParamFloat64, [&](ParamTable::Value &v) {
        if (value)
            *value = v.dval;
    });
}

asynStatus asynPortDriver::getStringParam(int index, int maxChars, char *value)
{
    return getStringParam(0, index, maxChars, value);
}

// Text that doesn't fit is cut and the call still succeeds.
asynStatus asynPortDriver::getStringParam(int list, int index, int maxChars, char *value)
{
    // At least one character of room is needed for the terminating null, and maxChars - 1 below
    // would go negative for 0.
    if (!value || maxChars <= 0)
        return asynError;
    return withParam(list, index, asynParamOctet, [&](ParamTable::Value &v) {
        // For "hello" and maxChars 4, n is 3 and the caller gets "hel" plus the null.
        size_t n = std::min(v.sval.size(), static_cast<size_t>(maxChars - 1));
        memcpy(value, v.sval.data(), n);
        value[n] = '\0';
    });
}

asynStatus asynPortDriver::getStringParam(int index, std::string &value)
{
    return getStringParam(0, index, value);
}

// Copies the whole text under the lock, with no length limit.
asynStatus asynPortDriver::getStringParam(int list, int index, std::string &value)
{
    return withParam(list, index, asynParamOctet, [&](ParamTable::Value &v) { value = v.sval; });
}

asynStatus asynPortDriver::callParamCallbacks()
{
    // Covers list 0 only; changes in other lists stay marked until their own list is called.
    return callParamCallbacks(0, 0);
}

asynStatus asynPortDriver::callParamCallbacks(int addr)
{
    return callParamCallbacks(addr, addr);
}

// list selects the values to collect, while addr is merely passed on to the listeners. Works in
// two steps: a snapshot under the lock, then the calls without it.
asynStatus asynPortDriver::callParamCallbacks(int list, int addr)
{
    struct Update {
        int index;
        asynParamType type;
        ParamTable::Value value;
    };
    std::vector<Update> updates;
    std::vector<asynParamListener> listeners;
    {
        // The lock must be released before the listeners run, because getParamName below takes it
        // again and a listener may want to read or set parameters.
        std::lock_guard<std::mutex> guard(paramMutex_);
        if (list < 0 || list >= maxAddr)
            return asynParamBadIndex;
        auto &values = params_->lists[list];
        for (size_t i = 0; i < values.size(); i++) {
            if (!values[i].changed)
                continue;
            // Cleared under the same lock as the copy, so a value set while listeners run is
            // marked anew and goes out with the next call. The mark is cleared even if there are
            // no listeners, so one added later isn't told of it.
            values[i].changed = false;
            updates.push_back(Update{static_cast<int>(i), params_->types[i], values[i]});
        }
        // Listeners are copied too, so one may add or remove listeners while it runs. A listener
        // removed after this point can still be called from this snapshot.
        for (auto &entry : listeners_)
            listeners.push_back(entry.second);
    }
    // Updates go out in index order, each to all listeners before the next update starts.
    for (const Update &u : updates) {
        asynParamUpdate update;
        update.list = list;
        update.addr = addr;
        update.index = u.index;
        getParamName(list, u.index, &update.name);
        update.type = u.type;
        update.ival = u.value.ival;
        update.dval = u.value.dval;
        // Points into the snapshot, so a listener that needs the text after it returns must copy
        // it.
        update.sval = u.value.sval.c_str();
        for (auto &listener : listeners)
            listener(update);
    }
    return asynSuccess;
}

// The id is the handle for removeParamListener; the counter only goes up, so a removed listener's
// id isn't handed out again right away.
int asynPortDriver::addParamListener(asynParamListener listener)
{
    std::lock_guard<std::mutex> guard(paramMutex_);
    int id = nextListenerId_++;
    listeners_.emplace_back(id, std::move(listener));
    return id;
}

// An unknown id changes nothing.
void asynPortDriver::removeParamListener(int id)
{
    std::lock_guard<std::mutex> guard(paramMutex_);
    listeners_.erase(
        std::remove_if(listeners_.begin(), listeners_.end(),
                       [id](const std::pair<int, asynParamListener> &e) { return e.first == id; }),
        listeners_.end());
}

// Bypasses the parameter table: the pointer goes straight to the hub, nothing is stored or marked,
// and reason isn't checked against the parameters.
asynStatus asynPortDriver::doCallbacksGenericPointer(void *pointer, int reason, int addr)
{
    interruptHub_->deliver(pointer, reason, addr);
    return asynSuccess;
}

/* Stores the value as the client asked, with a message for a wrong target. */
#define CHECK_WRITE(status, function)                                                          \
    if ((status) != asynSuccess) {                                                             \
        snprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,                         \
                 "%s:%s: port %s: no such parameter of this type (index %d, status %d)",       \
                 driverName, function, portName, pasynUser->reason, static_cast<int>(status)); \
        return (status);                                                                       \
    }

// In these client methods addr selects the list and reason is the parameter index.
asynStatus asynPortDriver::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    asynStatus status = setIntegerParam(pasynUser->addr, pasynUser->reason, value);
    CHECK_WRITE(status, "writeInt32");
    // Reached only after a successful store, as CHECK_WRITE returns otherwise. Delivers everything
    // marked in this list, including changes made earlier by plain setters.
    return callParamCallbacks(pasynUser->addr, pasynUser->addr);
}

asynStatus asynPortDriver::readInt32(asynUser *pasynUser, epicsInt32 *value)
{
    return getIntegerParam(pasynUser->addr, pasynUser->reason, value);
}

asynStatus asynPortDriver::writeFloat64(asynUser *pasynUser, epicsFloat64 value)
{
    asynStatus status = setDoubleParam(pasynUser->addr, pasynUser->reason, value);
    CHECK_WRITE(status, "writeFloat64");
    return callParamCallbacks(pasynUser->addr, pasynUser->addr);
}

asynStatus asynPortDriver::readFloat64(asynUser *pasynUser, epicsFloat64 *value)
{
    return getDoubleParam(pasynUser->addr, pasynUser->reason, value);
}

asynStatus asynPortDriver::writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                                      size_t *nActual)
{
    // Stops at maxChars or the first null, whichever comes first, so the text needs no terminator:
    // "abcd" with maxChars 2 is stored as "ab" and *nActual becomes 2.
    std::string text(value ? value : "", value ? strnlen(value, maxChars) : 0);
    asynStatus status = setStringParam(pasynUser->addr, pasynUser->reason, text);
    CHECK_WRITE(status, "writeOctet");
    if (nActual)
        *nActual = text.size();
    return callParamCallbacks(pasynUser->addr, pasynUser->addr);
}

asynStatus asynPortDriver::readOctet(asynUser *pasynUser, char *value, size_t maxChars,
                                     size_t *nActual, int *eomReason)
{
    asynStatus status = getStringParam(pasynUser->addr, pasynUser->reason,
                                       static_cast<int>(maxChars), value);
    // On failure value may not have been written, so its length is taken only after success. The
    // terminator isn't counted: "hel" gives 3.
    if (nActual)
        *nActual = status == asynSuccess ? strlen(value) : 0;
    if (eomReason)
        *eomReason = 0;
    return status;
}

void asynPortDriver::report(FILE *fp, int details)
{
    fprintf(fp, "Port: %s\n", portName);
    if (details < 1)
        return;
    fprintf(fp, "  addresses: %d, trace mask: 0x%x\n", maxAddr,
            pasynTrace->getTraceMask(pasynUserSelf));
    // Parameters are not removed, so the indexes below this count stay valid though the lock is
    // taken afresh for each getter. One created meanwhile is left out.
    int n = getNumParams();
    for (int list = 0; list < maxAddr; list++) {
        for (int i = 0; i < n; i++) {
            const char *name = "";
            asynParamType type = asynParamNotDefined;
            getParamName(list, i, &name);
            getParamType(list, i, &type);
            // A generic pointer parameter gets just this part, without a value.
            fprintf(fp, "  [%d] %d %s (%s)", list, i, name, paramTypeName(type));
            epicsInt32 ival;
            double dval;
            std::string sval;
            if (type == asynParamInt32 && getIntegerParam(list, i, &ival) == asynSuccess)
                fprintf(fp, " = %d", ival);
            else if (type == asynParamFloat64 && getDoubleParam(list, i, &dval) == asynSuccess)
                fprintf(fp, " = %.15g", dval);
            else if (type == asynParamOctet && getStringParam(list, i, sval) == asynSuccess)
                fprintf(fp, " = \"%s\"", sval.c_str());
            fprintf(fp, "\n");
        }
    }
}

// Compares the exact name and returns null for a null or unknown one. The pointer doesn't keep the
// port alive.
asynPortDriver *findAsynPortDriver(const char *portName)
{
    if (!portName)
        return nullptr;
    PortRegistry &registry = portRegistry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    for (asynPortDriver *port : registry.ports)
        if (strcmp(port->portName, portName) == 0)
            return port;
    return nullptr;
}

// f runs with the registry mutex held, so it must not call findAsynPortDriver or create or destroy
// a registered port: that would lock the same mutex twice.
void asynForEachPort(const std::function<void(asynPortDriver *)> &f)
{
    PortRegistry &registry = portRegistry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    for (asynPortDriver *port : registry.ports)
        f(port);
}
