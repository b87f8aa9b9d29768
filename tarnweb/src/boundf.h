/* Bounded formatting into the server's fixed-size text buffers. Private to the server
 * library. */
#ifndef TARNWEB_BOUNDF_H
#define TARNWEB_BOUNDF_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

/* Formats into `dest` at most `bound` - 1 characters and the terminator; longer output is
 * cut, which is the intent wherever this is used (no truncation warning wanted). */
__attribute__((__format__(__printf__, 3, 4))) inline void boundf(char *dest, size_t bound,
                                                                 const char *format, ...)
{
    va_list values;
    va_start(values, format);
    vsnprintf(dest, bound, format, values);
    va_end(values);
}

#endif
