/* Calls in the forms of the framework API: each test compiles this file with
 * one of the macros below defined and expects it to compile, or to fail with a
 * given diagnostic (checkCompile.cmake). */
#include <stddef.h>

#include "NDPluginFile.h"
#include "asynNDArrayDriver.h"
#include "asynPortDriver.h"
#include "iocsh.h"

namespace {

#define MASK asynGenericPointerMask

#if defined(PLUGIN_TODAY)
/* Today's order: ..., maxAddr, maxBuffers, maxMemory, ..., stackSize, maxThreads. */
struct Plugin : NDPluginDriver {
    Plugin() : NDPluginDriver("P", 2, 0, "SRC", 0, 1, 10, size_t(0), MASK, MASK, 0, 1, 50, 0, 1) {}
    void processCallbacks(NDArray *pArray) override
    {
        beginProcessCallbacks(pArray);
        endProcessCallbacks(pArray, false, true);
    }
};
struct FilePlugin : NDPluginFile {
    FilePlugin()
        : NDPluginFile("F", 2, 0, "SRC", 0, 1, 2, size_t(-1), MASK, MASK, ASYN_CANBLOCK, 1, 50, 0,
                       1, false)
    {
    }
    asynStatus openFile(const char *, NDFileOpenMode_t, NDArray *) override { return asynError; }
    asynStatus readFile(NDArray **) override { return asynError; }
    asynStatus writeFile(NDArray *) override { return asynError; }
    asynStatus closeFile() override { return asynError; }
};
struct Port : asynPortDriver {
    Port() : asynPortDriver("A", 1, asynInt32Mask, asynInt32Mask, 0, 1, 0, 0) {}
};
struct Driver : asynNDArrayDriver {
    Driver() : asynNDArrayDriver("D", 1, 0, 0, MASK, MASK, 0, 1, 0, 0) {}
};
const iocshFuncDef withUsage = {"cmd", 0, nullptr, "what cmd does\n"};
asynStatus started(Plugin &p)
{
    return p.start();
}

#elif defined(PLUGIN_OLD_ORDER_SIZE_T_MEMORY)
/* The old order, numParams after maxAddr, maxMemory a size_t in its old place. */
struct Plugin : NDPluginDriver {
    Plugin() : NDPluginDriver("P", 2, 0, "SRC", 0, 1, 10, 50, size_t(0), MASK, MASK, 0, 1, 50, 0) {}
    void processCallbacks(NDArray *) override {}
};

#elif defined(PLUGIN_OLD_ORDER_INTS)
/* The old order with plain integers throughout. */
struct Plugin : NDPluginDriver {
    Plugin() : NDPluginDriver("P", 2, 0, "SRC", 0, 1, 10, 50, 0, MASK, MASK, 0, 1, 50, 0) {}
    void processCallbacks(NDArray *) override {}
};

#elif defined(FILE_PLUGIN_OLD_ORDER)
struct FilePlugin : NDPluginFile {
    FilePlugin()
        : NDPluginFile("F", 2, 0, "SRC", 0, 1, 4, 2, size_t(-1), MASK, MASK, ASYN_CANBLOCK, 1, 50, 0)
    {
    }
    asynStatus openFile(const char *, NDFileOpenMode_t, NDArray *) override { return asynError; }
    asynStatus readFile(NDArray **) override { return asynError; }
    asynStatus writeFile(NDArray *) override { return asynError; }
    asynStatus closeFile() override { return asynError; }
};

#elif defined(PLUGIN_WITHOUT_PROCESS_CALLBACKS)
/* processCallbacks is pure virtual: a plugin must provide it. */
struct Plugin : NDPluginDriver {
    Plugin() : NDPluginDriver("P", 2, 0, "SRC", 0, 1, 10, size_t(0), MASK, MASK, 0, 1, 50, 0, 1) {}
};
Plugin *made()
{
    return new Plugin;
}

#elif defined(PORT_OLD_ORDER)
/* With paramTableSize: deprecated. */
struct Port : asynPortDriver {
    Port() : asynPortDriver("A", 1, 10, asynInt32Mask, asynInt32Mask, 0, 1, 0, 0) {}
};

#elif defined(ARRAY_DRIVER_OLD_ORDER)
/* With numParams after maxAddr. */
struct Driver : asynNDArrayDriver {
    Driver() : asynNDArrayDriver("D", 1, 10, 0, 0, MASK, MASK, 0, 1, 0, 0) {}
};

#else
#error "no form chosen"
#endif

}  // namespace
