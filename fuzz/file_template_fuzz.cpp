/* Fuzz target of the file plugins' FILE_TEMPLATE check and the file name it
 * makes. Input: the template, then FILE_PATH and FILE_NAME, separated by zero
 * bytes. The check must agree with a plain reading of the rule (in order at
 * most a string, a string and an integer conversion, each with flags and at
 * most 3 digits of width and of precision, besides text and "%%"); a template
 * it accepts must format without reading missing arguments and give a name of
 * bounded length. */
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>

#include "NDFileName.h"
#include "fuzz_check.h"

static bool reference(const std::string &t)
{
    static const std::regex conversion("%([-+ #0]*)([0-9]*)(\\.([0-9]*))?([\\s\\S]?)");
    static const char *const allowed[] = {"s", "s", "diuxXo"};
    int used = 0;
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i] != '%')
            continue;
        if (i + 1 < t.size() && t[i + 1] == '%') {
            i++;
            continue;
        }
        std::smatch m;
        std::string rest = t.substr(i);
        if (!std::regex_search(rest, m, conversion, std::regex_constants::match_continuous))
            return false;
        if (m[2].length() > 3 || m[4].length() > 3 || m[5].length() == 0)
            return false;
        if (used >= 3 || !strchr(allowed[used], m[5].str()[0]))
            return false;
        used++;
        i += (size_t)m.length(0) - 1;
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    std::string parts[3];
    size_t at = 0;
    for (int i = 0; i < 3 && at <= input.size(); i++) {
        size_t end = input.find('\0', at);
        if (end == std::string::npos)
            end = input.size();
        parts[i] = input.substr(at, end - at);
        at = end + 1;
    }
    const std::string &fileTemplate = parts[0], &path = parts[1], &name = parts[2];

    std::string reason;
    bool valid = ndFileTemplateValid(fileTemplate.c_str(), &reason);
    FUZZ_CHECK(valid == reference(fileTemplate));
    FUZZ_CHECK(valid || !reason.empty());
    if (!valid)
        return 0;

    std::string full = ndFormatFileName(fileTemplate.c_str(), path.c_str(), name.c_str(),
                                        -2147483647 - 1);
    /* Each of at most three conversions gives its argument or at most 999
     * characters of padding, plus a sign and digits. */
    FUZZ_CHECK(full.size() <= fileTemplate.size() + path.size() + name.size() + 3 * (999 + 12));
    return 0;
}
