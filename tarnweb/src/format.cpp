/* Text helpers of the server: in-place character edits, the server's own
 * case-insensitive search, URL decoding and the escaping writers built on prints. */
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tarnweb_private.h"

namespace tarnweb {

void swapchar(char *string, char oldchar, char newchar)
{
    for (; *string; string++)
        if (*string == oldchar)
            *string = newchar;
}

void fixslashes(char *pOriginal)
{
    swapchar(pOriginal, '\\', '/');
}

void striprn(char *string)
{
    size_t len = strlen(string);
    while (len > 0 && (string[len - 1] == '\r' || string[len - 1] == '\n'))
        string[--len] = '\0';
}

/* Searches upper-cased copies of bounded length, so a match beyond the first
 * 8,191 characters of src is not found; the result points into src itself. */
char *strcasestr(const char *src, const char *query)
{
    if (src[0] == '\0')
        return nullptr;
    char haystack[8192] = {0};
    char needle[64] = {0};
    strncpy(haystack, src, sizeof(haystack) - 1);
    strncpy(needle, query, sizeof(needle) - 1);
    for (char *p = haystack; *p; p++)
        *p = (char)toupper((unsigned char)*p);
    for (char *p = needle; *p; p++)
        *p = (char)toupper((unsigned char)*p);
    const char *found = strstr(haystack, needle);
    if (found == nullptr)
        return nullptr;
    return const_cast<char *>(src) + (found - haystack);
}

/* A character that is no hexadecimal digit counts with its own code; callers
 * check the digits first. */
static int hexvalue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return (unsigned char)c;
}

int hex2int(const char *pChars)
{
    return hexvalue(pChars[0]) * 16 + hexvalue(pChars[1]);
}

void decodeurl(char *pEncoded)
{
    swapchar(pEncoded, '+', ' ');
    char *out = pEncoded;
    for (const char *in = pEncoded; *in;) {
        if (*in != '%') {
            *out++ = *in++;
        } else if (isxdigit((unsigned char)in[1]) && isxdigit((unsigned char)in[2])) {
            *out++ = (char)hex2int(in + 1);
            in += 3;
        } else {
            in++;
        }
    }
    *out = '\0';
}

/* The escaping writers and strcatf format into one bounded buffer first. */
enum { HELPER_BUFFER = 1024 };

int printhex(const char *format, ...)
{
    static const char digits[] = "0123456789ABCDEF";
    char buffer[HELPER_BUFFER];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buffer, sizeof(buffer) - 1, format, ap);
    va_end(ap);
    for (const unsigned char *p = (const unsigned char *)buffer; *p; p++) {
        if (*p <= 0x20 || *p >= 0x80 || *p == '<' || *p == '>')
            prints("%%%c%c", digits[*p >> 4], digits[*p & 0x0F]);
        else
            prints("%c", *p);
    }
    return 0;
}

int printht(const char *format, ...)
{
    char buffer[HELPER_BUFFER];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buffer, sizeof(buffer) - 1, format, ap);
    va_end(ap);
    for (const char *p = buffer; *p; p++) {
        switch (*p) {
        case '<': prints("&lt;"); break;
        case '>': prints("&gt;"); break;
        case '&': prints("&amp;"); break;
        case '"': prints("&quot;"); break;
        default: prints("%c", *p); break;
        }
    }
    return 0;
}

char *strcatf(char *dest, const char *format, ...)
{
    char buffer[HELPER_BUFFER] = {0};
    va_list ap;
    va_start(ap, format);
    vsnprintf(buffer, sizeof(buffer) - 1, format, ap);
    va_end(ap);
    strcat(dest, buffer);
    return dest;
}

}  // namespace tarnweb
