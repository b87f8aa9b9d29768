/* The codec libraries' own messages (av_log) in the asyn trace of the plug-in
 * that called into them, instead of on the console. */
#ifndef ZELTO_CODEC_LOG_H
#define ZELTO_CODEC_LOG_H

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

#endif
