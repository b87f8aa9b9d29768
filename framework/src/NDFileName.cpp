/*
 * Checks a printf template and builds file names from it. ndFileTemplateValid must accept a
 * template before ndFormatFileName uses it, because snprintf is handed two strings and an int
 * whatever the template says, and a mismatched conversion would misread them.
 */
#include "NDFileName.h"

#include <stdio.h>
#include <string.h>

#include <vector>

namespace {

/* Moves p past a run of decimal digits; returns how many there were. */
size_t skipDigits(const char *&p)
{
    size_t n = 0;
    while (*p >= '0' && *p <= '9') {
        p++;
        n++;
    }
    return n;
}

}  // namespace

bool ndFileTemplateValid(const char *fileTemplate, std::string *reason)
{
    // Indexed by the number of conversions seen so far: in %s%s_%3.3d the letters s, s and d are
    // checked against entries 0, 1 and 2.
    static const char *const expected[] = {"s", "s", "diuxXo"};
    static const char *const what[] = {"the path (%s)", "the name (%s)",
                                       "the number (an integer conversion such as %d)"};
    auto fail = [reason](const std::string &text) {
        if (reason)
            *reason = text;
        return false;
    };
    if (!fileTemplate)
        return fail("no template");
    int conversion = 0;
    for (const char *p = fileTemplate; *p; p++) {
        if (*p != '%')
            continue;
        p++;
        if (*p == '%')
            continue;
        while (*p && strchr("-+ #0", *p))
            p++;
        if (skipDigits(p) > NDFileFieldDigits)
            return fail(std::string("a field width has more than ") +
                        std::to_string(NDFileFieldDigits) + " digits");
        if (*p == '.') {
            p++;
            if (skipDigits(p) > NDFileFieldDigits)
                return fail(std::string("a precision has more than ") +
                            std::to_string(NDFileFieldDigits) + " digits");
        }
        // This test must come before the strchr below, which would also match the terminator and
        // accept an unfinished conversion.
        if (!*p)
            return fail("it ends inside a conversion");
        // Guards the index into expected, which has three entries.
        if (conversion >= 3)
            return fail("it has more than three conversions");
        // Length modifiers and * are refused here too, since neither is among the accepted
        // letters.
        if (!strchr(expected[conversion], *p))
            return fail(std::string("conversion ") + std::to_string(conversion + 1) + " must be " +
                        what[conversion]);
        conversion++;
    }
    return true;
}

std::string ndFormatFileName(const char *fileTemplate, const char *path, const char *name,
                             int number)
{
    /* The template was checked to take (string, string, int) at most. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int length = snprintf(nullptr, 0, fileTemplate, path, name, number);
    if (length < 0)
        return std::string();
    // The first snprintf call only measured the name, so the second has room for all of it plus
    // the terminator.
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    snprintf(buffer.data(), buffer.size(), fileTemplate, path, name, number);
#pragma GCC diagnostic pop
    return std::string(buffer.data(), static_cast<size_t>(length));
}
