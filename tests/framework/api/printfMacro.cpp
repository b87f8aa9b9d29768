/* EPICS headers define printf as a macro (epicsStdio.h, included after the
 * system's headers); the module's headers must still compile after it, so
 * their format attributes say __printf__. The system headers come first, as
 * in an IOC, since C++'s <cstdio> takes such a macro back. */
#include <netinet/in.h>
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

int epicsStdoutPrintf(const char *format, ...);
#define printf epicsStdoutPrintf

#include "NDPluginFile.h"
#include "asynDriver.h"
#include "tarnweb.h"
#include "tarnweb_private.h"
#include "zeltoFile.h"
#include "zeltoServer.h"
