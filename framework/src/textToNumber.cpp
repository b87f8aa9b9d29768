/*
 * Converts with strtol and strtod, then refuses leftovers such as the "x" in "12x"; *value changes
 * only on success.
 */
#include "textToNumber.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

bool textToInt(const char *text, int *value)
{
    if (!text || !*text)
        return false;
    // Cleared first because strtol leaves errno alone on success.
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 0);
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX)
        return false;
    *value = static_cast<int>(v);
    return true;
}

bool textToDouble(const char *text, double *value)
{
    if (!text || !*text)
        return false;
    errno = 0;
    char *end = nullptr;
    double v = strtod(text, &end);
    if (errno == ERANGE || *end != '\0')
        return false;
    *value = v;
    return true;
}
