/* The registration step of the demo IOC: runs the registrar of every module
 * linked in, through the variable each module exports. */
#include "epicsExport.h"
#include "zeltoDemo.h"

epicsImportRegistrar(asynRegister);
epicsImportRegistrar(simDetectorRegister);
epicsImportRegistrar(zeltoServerRegister);
epicsImportRegistrar(zeltoFileRegister);

namespace {

/* A module joins the demo IOC by importing its registrar above, adding it to
 * this table and linking its library (zeltoDemoApp/CMakeLists.txt). */
REGISTRAR *const registrars[] = {
    &pvar_func_asynRegister,
    &pvar_func_simDetectorRegister,
    &pvar_func_zeltoServerRegister,
    &pvar_func_zeltoFileRegister,
};

}  // namespace

int zeltoDemo_registerRecordDeviceDriver(void)
{
    for (REGISTRAR *registrar : registrars)
        (*registrar)();
    return 0;
}
