/* Registrar export: a module publishes its registration function through a
 * variable named pvar_func_<function>, which the IOC's registration step
 * (for the demo IOC: zeltoDemo_registerRecordDeviceDriver) calls once at start-up.
 *
 *     static void myModuleRegister(void) { iocshRegister(&def, callFunc); }
 *     extern "C" { epicsExportRegistrar(myModuleRegister); }
 */
#ifndef EPICSEXPORT_H
#define EPICSEXPORT_H

typedef void (*REGISTRAR)(void);

#define EPICS_EXPORT_PFUNC(name) pvar_func_##name

/* Defines `extern "C" REGISTRAR pvar_func_<func>` pointing at func. */
#define epicsExportRegistrar(func)                           \
    extern "C" {                                             \
    REGISTRAR EPICS_EXPORT_PFUNC(func) = (REGISTRAR)(&func); \
    }

/* Declares a registrar variable exported by another module. */
#define epicsImportRegistrar(func) extern "C" REGISTRAR EPICS_EXPORT_PFUNC(func)

#endif
