/* Parameter access by name, as a client of a port does it. */
#ifndef PARAMBYNAME_H
#define PARAMBYNAME_H

#include <string>

#include "asynPortDriver.h"

/* Client access by parameter name (list 0), through the port's write and read
 * methods with the port locked, as the shell's paramSet and paramGet do. */
asynStatus writeIntParam(asynPortDriver *port, const char *name, epicsInt32 value);
asynStatus writeDoubleParam(asynPortDriver *port, const char *name, epicsFloat64 value);
asynStatus writeStringParam(asynPortDriver *port, const char *name, const std::string &value);
epicsInt32 readIntParam(asynPortDriver *port, const char *name);
epicsFloat64 readDoubleParam(asynPortDriver *port, const char *name);
std::string readStringParam(asynPortDriver *port, const char *name);

#endif
