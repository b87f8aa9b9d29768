/* The codec libraries' own messages (av_log) in the asyn trace of the plug-in
 * that called into them, instead of on the console. */
#ifndef ZELTO_CODEC_LOG_H
#define ZELTO_CODEC_LOG_H

#include <string>

#include <asynDriver.h>

/* Routes libavcodec, libavformat, libswscale and libavutil messages into the
 * asyn trace from now on; later calls do nothing. Errors and warnings become
 * ASYN_TRACE_WARNING, informational and verbose messages ASYN_TRACE_FLOW;
 * debugging chatter is dropped. A line reads "driverName:libav: context:
 * message", the context being the library's name for the object that spoke
 * ("mjpeg", "swscaler", "mp4"). */
void zeltoRouteCodecLog();

/* While it lives, the codec libraries' messages on this thread go to
 * pasynUser's trace under driverName. Scopes nest. Messages from a thread
 * without a scope (a library's own worker threads) go to a trace user without
 * a port, which has the default mask (errors only) and so prints none of them. */
class zeltoCodecLogScope {
public:
    zeltoCodecLogScope(asynUser *pasynUser, const char *driverName);
    ~zeltoCodecLogScope();
    zeltoCodecLogScope(const zeltoCodecLogScope &) = delete;
    zeltoCodecLogScope &operator=(const zeltoCodecLogScope &) = delete;

private:
    asynUser *savedUser_;
    const char *savedDriver_;
};

/* The libraries tell why a call failed only in their log ("Picture size
 * 100000x100000 is invalid"). While a zeltoLibraryErrors lives, the error
 * lines they log on its thread are also kept, whatever the trace mask, so that
 * the failure can be reported with the library's own reason. Scopes nest. */
class zeltoLibraryErrors {
public:
    zeltoLibraryErrors();
    ~zeltoLibraryErrors();
    zeltoLibraryErrors(const zeltoLibraryErrors &) = delete;
    zeltoLibraryErrors &operator=(const zeltoLibraryErrors &) = delete;

    /* The last error line logged on this thread since construction, without
     * its line end, else fallback. */
    std::string reasonOr(const std::string &fallback) const;
    void note(const char *line);

private:
    zeltoLibraryErrors *outer_;
    std::string last_;
};

#endif
