/*
 * Looks a parameter up by name and then calls the port's own read or write method, so that a
 * driver's overrides run as they would for a real client. Every call builds a fresh Client, whose
 * asynUser carries the index found, and holds the port lock only around the method itself. Writes
 * hand back the status, reads only the value.
 */
#include "paramByName.h"

namespace {

// errorMessage points into the object itself, so a copy of a Client would still write to the first
// one's buffer.
struct Client {
    Client(asynPortDriver *port, const char *name) : user(*port->pasynUserSelf)
    {
        message[0] = '\0';
        user.errorMessage = message;
        user.errorMessageSize = sizeof message;
        user.addr = 0;
        // Not a valid parameter index; findParam replaces it when the name exists.
        user.reason = -1;
        port->findParam(name, &user.reason);
    }
    asynUser user;
    char message[256];
};

}  // namespace

asynStatus writeIntParam(asynPortDriver *port, const char *name, epicsInt32 value)
{
    Client client(port, name);
    port->lock();
    asynStatus status = port->writeInt32(&client.user, value);
    port->unlock();
    return status;
}

asynStatus writeDoubleParam(asynPortDriver *port, const char *name, epicsFloat64 value)
{
    Client client(port, name);
    port->lock();
    asynStatus status = port->writeFloat64(&client.user, value);
    port->unlock();
    return status;
}

asynStatus writeStringParam(asynPortDriver *port, const char *name, const std::string &value)
{
    Client client(port, name);
    size_t nActual = 0;
    port->lock();
    asynStatus status = port->writeOctet(&client.user, value.c_str(), value.size(), &nActual);
    port->unlock();
    return status;
}

epicsInt32 readIntParam(asynPortDriver *port, const char *name)
{
    Client client(port, name);
    // Returned when the read stores nothing, as its status is dropped.
    epicsInt32 value = -12345;
    port->lock();
    port->readInt32(&client.user, &value);
    port->unlock();
    return value;
}

epicsFloat64 readDoubleParam(asynPortDriver *port, const char *name)
{
    Client client(port, name);
    epicsFloat64 value = -12345;
    port->lock();
    port->readFloat64(&client.user, &value);
    port->unlock();
    return value;
}

std::string readStringParam(asynPortDriver *port, const char *name)
{
    Client client(port, name);
    char buffer[1024] = "";
    size_t nActual = 0;
    int eom = 0;
    port->lock();
    port->readOctet(&client.user, buffer, sizeof buffer, &nActual, &eom);
    port->unlock();
    return buffer;
}
