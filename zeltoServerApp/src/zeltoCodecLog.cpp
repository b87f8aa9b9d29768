/* av_log's callback: each message goes, a whole line at a time, into the asyn
 * trace of the plug-in on whose thread the library speaks. */
#include "zeltoCodecLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace {

thread_local asynUser *scopeUser = nullptr;
thread_local const char *scopeDriver = nullptr;
thread_local zeltoLibraryErrors *errorsCollector = nullptr;

/* The library may write one line in several calls (without the line end
 * until the last); the pieces are collected per thread. */
struct PendingLine {
    char text[1024];
    size_t length;
    int reason;
    char context[64];
};
thread_local PendingLine pending = {{0}, 0, 0, {0}};

/* For threads without a scope: no port, so the default trace mask applies. */
asynUser portlessUser = {};

int reasonFor(int level)
{
    if (level <= AV_LOG_WARNING)
        return ASYN_TRACE_WARNING;
    if (level <= AV_LOG_VERBOSE)
        return ASYN_TRACE_FLOW;
    return 0;
}

const char *contextName(void *avcl)
{
    if (!avcl)
        return "libav";
    const AVClass *avc = *static_cast<const AVClass **>(avcl);
    if (!avc)
        return "libav";
    return avc->item_name ? avc->item_name(avcl) : avc->class_name;
}

void flushPending(asynUser *user, const char *driver)
{
    if (pending.length == 0)
        return;
    pasynTrace->print(user, pending.reason, "%s:libav: %s: %s\n", driver, pending.context,
                      pending.text);
    pending.length = 0;
    pending.text[0] = '\0';
}

void codecLog(void *avcl, int level, const char *format, va_list args)
{
    if (errorsCollector && level <= AV_LOG_ERROR) {
        char line[512];
        va_list copy;
        va_copy(copy, args);
        vsnprintf(line, sizeof(line), format, copy);
        va_end(copy);
        errorsCollector->note(line);
    }
    int reason = reasonFor(level);
    if (reason == 0)
        return;
    asynUser *user = scopeUser ? scopeUser : &portlessUser;
    const char *driver = scopeDriver ? scopeDriver : "zelto";
    /* Formatting costs more than the test: only what the mask lets through. */
    if (!(pasynTrace->getTraceMask(user) & reason))
        return;
    if (pending.length == 0) {
        snprintf(pending.context, sizeof(pending.context), "%s", contextName(avcl));
        pending.reason = reason;
    } else if (reason == ASYN_TRACE_WARNING) {
        pending.reason = reason;
    }
    size_t room = sizeof(pending.text) - pending.length;
    int n = vsnprintf(pending.text + pending.length, room, format, args);
    if (n < 0)
        return;
    pending.length += (size_t)n < room ? (size_t)n : room - 1;
    if (pending.length > 0 && pending.text[pending.length - 1] == '\n') {
        pending.text[--pending.length] = '\0';
        flushPending(user, driver);
    } else if (pending.length == sizeof(pending.text) - 1) {
        flushPending(user, driver);
    }
}

}  // namespace

void zeltoRouteCodecLog()
{
    static std::once_flag routed;
    std::call_once(routed, [] { av_log_set_callback(codecLog); });
}

zeltoCodecLogScope::zeltoCodecLogScope(asynUser *pasynUser, const char *driverName)
    : savedUser_(scopeUser),
      savedDriver_(scopeDriver)
{
    scopeUser = pasynUser;
    scopeDriver = driverName;
}

zeltoCodecLogScope::~zeltoCodecLogScope()
{
    /* A line the library left unfinished still belongs to this scope. */
    if (scopeUser)
        flushPending(scopeUser, scopeDriver);
    scopeUser = savedUser_;
    scopeDriver = savedDriver_;
}

zeltoLibraryErrors::zeltoLibraryErrors() : outer_(errorsCollector)
{
    errorsCollector = this;
}

zeltoLibraryErrors::~zeltoLibraryErrors()
{
    errorsCollector = outer_;
}

void zeltoLibraryErrors::note(const char *line)
{
    size_t length = strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
        length--;
    if (length > 0)
        last_.assign(line, length);
}

std::string zeltoLibraryErrors::reasonOr(const std::string &fallback) const
{
    return last_.empty() ? fallback : last_;
}
