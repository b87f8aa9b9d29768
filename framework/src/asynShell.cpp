/* Shell commands of the asyn stand-in: trace control, reports, and parameter
 * access by name (paramSet, paramGet, paramList). Registered by asynRegister. */
#include <string.h>

#include <string>

#include "asynPortDriver.h"
#include "epicsExport.h"
#include "iocsh.h"
#include "textToNumber.h"

namespace {

// Turns words typed at the shell into calls on a port. The registered entry functions unpack the
// arguments and pass them to the command proper, which looks up the port and then, if needed, the
// parameter's index and type. Values are read and written through the port's client methods with
// an asynUser made for that one call, while the port lock is held. Results go to standard output
// and complaints to standard error, and a failed lookup ends the command before the port is
// touched.
asynPortDriver *findPort(const char *command, const char *portName)
{
    if (!portName || !*portName) {
        fprintf(stderr, "%s: missing port name\n", command);
        return nullptr;
    }
    asynPortDriver *port = findAsynPortDriver(portName);
    if (!port)
        fprintf(stderr, "%s: port %s not found\n", command, portName);
    return port;
}

/* Finds the parameter NAME of the port (list 0) with its type. */
bool findNamedParam(const char *command, asynPortDriver *port, const char *name, int *index,
                    asynParamType *type)
{
    // A null and an empty name are treated alike. On any false return *type is unset and must not
    // be used.
    if (!name || !*name) {
        fprintf(stderr, "%s: missing parameter name\n", command);
        return false;
    }
    if (port->findParam(name, index) != asynSuccess) {
        fprintf(stderr, "%s: port %s has no parameter %s\n", command, port->portName, name);
        return false;
    }
    // The status needs no check, because findParam has just supplied a valid index.
    port->getParamType(*index, type);
    return true;
}

/* A client of the port: an asynUser of its own aimed at one parameter. */
struct Client {
    // Starts as a copy of the port's own asynUser, so trace port and timeout carry over; then the
    // message buffer is replaced, so an error here doesn't overwrite the port's text.
    Client(asynPortDriver *port, int index) : user(*port->pasynUserSelf)
    {
        // Starts empty so that paramSet can tell whether the write left a message.
        message[0] = '\0';
        user.errorMessage = message;
        user.errorMessageSize = sizeof message;
        user.reason = index;
        user.addr = 0;
    }
    // user.errorMessage points into this object's message array; a copied Client would still point
    // at the buffer of the first.
    Client(const Client &) = delete;
    asynUser user;
    char message[256];
};

/* Reads a parameter through the port's read methods, as text. */
bool readParam(asynPortDriver *port, int index, asynParamType type, std::string &text)
{
    Client client(port, index);
    asynUser &user = client.user;
    asynStatus status = asynError;
    // Holds the text form of any type; a string longer than 4095 characters is shown cut.
    char buffer[4096];
    switch (type) {
    case asynParamInt32: {
        // Initialised because the value is formatted before the status is checked.
        epicsInt32 value = 0;
        status = port->readInt32(&user, &value);
        snprintf(buffer, sizeof buffer, "%d", value);
        break;
    }
    case asynParamFloat64: {
        epicsFloat64 value = 0;
        status = port->readFloat64(&user, &value);
        // Fifteen digits keep decimal input readable: 0.1 prints as 0.1, where 17 digits would
        // give 0.10000000000000001.
        snprintf(buffer, sizeof buffer, "%.15g", value);
        break;
    }
    case asynParamOctet: {
        size_t nActual = 0;
        int eomReason = 0;
        buffer[0] = '\0';
        status = port->readOctet(&user, buffer, sizeof buffer, &nActual, &eomReason);
        break;
    }
    default: return false;
    }
    // text is left as it was unless the read succeeds.
    if (status != asynSuccess)
        return false;
    text = buffer;
    return true;
}

// Checks everything that can be checked before taking the port lock, so input of the wrong form
// changes nothing.
void paramSet(const char *portName, const char *name, const char *value)
{
    asynPortDriver *port = findPort("paramSet", portName);
    int index;
    asynParamType type;
    // The order matters: without a port there is nothing to search, and index and type are set
    // only if both lookups succeed.
    if (!port || !findNamedParam("paramSet", port, name, &index, &type))
        return;
    // Only a missing value is refused here; an empty one goes on, and a string parameter can be
    // set to empty this way.
    if (!value) {
        fprintf(stderr, "paramSet: missing value for %s %s\n", portName, name);
        return;
    }
    epicsInt32 ival = 0;
    epicsFloat64 dval = 0;
    // Text is converted by the parameter's type, not by how it looks: "12" is a number for an
    // Int32 parameter but stays text for an Octet one.
    if (type == asynParamInt32 && !textToInt(value, &ival)) {
        fprintf(stderr, "paramSet: %s %s takes an integer, not \"%s\"\n", portName, name, value);
        return;
    }
    if (type == asynParamFloat64 && !textToDouble(value, &dval)) {
        fprintf(stderr, "paramSet: %s %s takes a number, not \"%s\"\n", portName, name, value);
        return;
    }
    // Leaves out generic pointers, so the final else of the write below can only mean Octet.
    if (type != asynParamInt32 && type != asynParamFloat64 && type != asynParamOctet) {
        fprintf(stderr, "paramSet: %s %s has no value that can be set\n", portName, name);
        return;
    }
    Client client(port, index);
    asynUser &user = client.user;
    size_t nActual = 0;
    // Held over the write and the callbacks, so no other holder of the port lock gets in between.
    port->lock();
    asynStatus status;
    if (type == asynParamInt32)
        status = port->writeInt32(&user, ival);
    else if (type == asynParamFloat64)
        status = port->writeFloat64(&user, dval);
    else
        status = port->writeOctet(&user, value, strlen(value), &nActual);
    // Delivers list 0 changes that the write method left marked. If it has already delivered them,
    // nothing is marked and this does nothing.
    port->callParamCallbacks();
    port->unlock();
    // Printed after unlocking, so the terminal doesn't hold up the port. The colon appears only if
    // the write left a message.
    if (status != asynSuccess)
        fprintf(stderr, "paramSet: %s %s = %s refused (status %d)%s%s\n", portName, name, value,
                static_cast<int>(status), user.errorMessage[0] ? ": " : "", user.errorMessage);
}

// Only the read is done under the port lock; text is a copy, so printing can follow the unlock.
void printParam(asynPortDriver *port, int index, const char *name, asynParamType type)
{
    std::string text;
    port->lock();
    bool ok = readParam(port, index, type, text);
    port->unlock();
    if (ok)
        printf("%s %s = %s\n", port->portName, name, text.c_str());
    else
        fprintf(stderr, "paramGet: %s %s cannot be read\n", port->portName, name);
}

void paramGet(const char *portName, const char *name)
{
    asynPortDriver *port = findPort("paramGet", portName);
    int index;
    asynParamType type;
    if (!port || !findNamedParam("paramGet", port, name, &index, &type))
        return;
    printParam(port, index, name, type);
}

// Lists the values of list 0, locking the port anew for each parameter, so the lines are not one
// joint snapshot.
void paramList(const char *portName)
{
    asynPortDriver *port = findPort("paramList", portName);
    if (!port)
        return;
    int n = port->getNumParams();
    for (int i = 0; i < n; i++) {
        const char *name = "";
        asynParamType type = asynParamNotDefined;
        port->getParamName(i, &name);
        port->getParamType(i, &type);
        /* Generic pointers (array callbacks) carry no value to show. */
        if (type == asynParamInt32 || type == asynParamFloat64 || type == asynParamOctet)
            printParam(port, i, name, type);
    }
}

// The mask belongs to the port as a whole, so addr is accepted but has no effect.
void asynSetTraceMask(const char *portName, int addr, int mask)
{
    (void)addr;
    asynPortDriver *port = findPort("asynSetTraceMask", portName);
    if (port)
        pasynTrace->setTraceMask(port->pasynUserSelf, mask);
}

void asynReport(int level, const char *portName)
{
    if (portName && *portName) {
        asynPortDriver *port = findPort("asynReport", portName);
        if (port)
            port->report(stdout, level);
        // Returns even if the port wasn't found, so a mistyped name doesn't produce a report on
        // all ports.
        return;
    }
    // The reports run inside asynForEachPort, with the port registry locked throughout.
    asynForEachPort([level](asynPortDriver *port) { port->report(stdout, level); });
}

// Argument descriptions shared by several commands. The entry functions read args by position, so
// each array's order and the count in its definition must match the indexes used there.
const iocshArg portArg = {"port", iocshArgString};
const iocshArg nameArg = {"parameter name", iocshArgString};
const iocshArg valueArg = {"value", iocshArgString};

const iocshArg *const paramSetArgs[] = {&portArg, &nameArg, &valueArg};
const iocshFuncDef paramSetDef = {
    "paramSet", 3, paramSetArgs,
    "Converts value to the parameter's type and writes it as a client of the port would.\n"};
void paramSetCall(const iocshArgBuf *args)
{
    paramSet(args[0].sval, args[1].sval, args[2].sval);
}

const iocshArg *const paramGetArgs[] = {&portArg, &nameArg};
const iocshFuncDef paramGetDef = {"paramGet", 2, paramGetArgs,
                                  "Prints one line: PORT NAME = VALUE.\n"};
void paramGetCall(const iocshArgBuf *args)
{
    paramGet(args[0].sval, args[1].sval);
}

const iocshArg *const paramListArgs[] = {&portArg};
const iocshFuncDef paramListDef = {"paramList", 1, paramListArgs,
                                   "Prints every parameter of the port, one a line.\n"};
void paramListCall(const iocshArgBuf *args)
{
    paramList(args[0].sval);
}

const iocshArg addrArg = {"addr", iocshArgInt};
const iocshArg maskArg = {"mask", iocshArgInt};
const iocshArg *const traceMaskArgs[] = {&portArg, &addrArg, &maskArg};
const iocshFuncDef traceMaskDef = {
    "asynSetTraceMask", 3, traceMaskArgs,
    "Sets the trace classes of the port: 0x1 error, 0x2 device, 0x4 filter, 0x8 driver,\n"
    "0x10 flow, 0x20 warning.\n"};
void traceMaskCall(const iocshArgBuf *args)
{
    asynSetTraceMask(args[0].sval, args[1].ival, args[2].ival);
}

// Here the level comes before the port, unlike in the other commands, so the port can be left out
// to report on all.
const iocshArg levelArg = {"level", iocshArgInt};
const iocshArg *const reportArgs[] = {&levelArg, &portArg};
const iocshFuncDef reportDef = {
    "asynReport", 2, reportArgs,
    "Describes every port, or the one named; level 1 adds parameters and array pool.\n"};
void reportCall(const iocshArgBuf *args)
{
    asynReport(args[0].ival, args[1].sval);
}

}  // namespace

// Makes the commands known to the shell. The definitions are passed by address and have static
// storage, so they last as long as the process.
extern "C" void asynRegister(void)
{
    iocshRegister(&traceMaskDef, traceMaskCall);
    iocshRegister(&reportDef, reportCall);
    iocshRegister(&paramSetDef, paramSetCall);
    iocshRegister(&paramGetDef, paramGetCall);
    iocshRegister(&paramListDef, paramListCall);
}
// Exports the function under its name so that an IOC can call it as a registrar at startup.
epicsExportRegistrar(asynRegister);
