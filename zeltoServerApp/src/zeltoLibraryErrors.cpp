#include "zeltoLibraryErrors.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

/* The innermost collector of each thread. */
static thread_local zeltoLibraryErrors *current = nullptr;

/* Installed once for the process; every line still reaches libavutil's default
 * output. Lines of other threads, and those logged while no collector lives,
 * are only passed on. */
static void collectingLog(void *context, int level, const char *format, va_list args)
{
    if (current && level <= AV_LOG_ERROR) {
        char line[512];
        va_list copy;
        va_copy(copy, args);
        vsnprintf(line, sizeof line, format, copy);
        va_end(copy);
        current->note(line);
    }
    av_log_default_callback(context, level, format, args);
}

zeltoLibraryErrors::zeltoLibraryErrors() : outer_(current)
{
    static std::once_flag installed;
    std::call_once(installed, [] { av_log_set_callback(collectingLog); });
    current = this;
}

zeltoLibraryErrors::~zeltoLibraryErrors()
{
    current = outer_;
}

void zeltoLibraryErrors::note(const char *line)
{
    size_t length = strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) length--;
    if (length > 0) last_.assign(line, length);
}

std::string zeltoLibraryErrors::reasonOr(const std::string &fallback) const
{
    return last_.empty() ? fallback : last_;
}
