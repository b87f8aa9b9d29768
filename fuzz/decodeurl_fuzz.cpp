/* Fuzz target of decodeurl: decodes the input (up to its first zero byte) in
 * place and compares the result with a plain reading of the rules: '+' is a
 * space, "%XY" with two hexadecimal digits is that byte, a '%' without them is
 * dropped. The decoder writes nothing beyond the text's terminator. */
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "tarnweb_private.h"

using namespace tarnweb;

static int hexValue(char c)
{
    return isdigit((unsigned char)c) ? c - '0' : toupper((unsigned char)c) - 'A' + 10;
}

static std::string reference(const std::string &in)
{
    std::string out;
    for (size_t i = 0; i < in.size();) {
        char c = in[i] == '+' ? ' ' : in[i];
        if (c != '%') {
            out += c;
            i++;
        } else if (i + 2 < in.size() && isxdigit((unsigned char)in[i + 1]) &&
                   isxdigit((unsigned char)in[i + 2])) {
            out += (char)(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
            i += 3;
        } else {
            i++;
        }
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();
    /* Exactly the text and its terminator, so that any read or write beyond is out of bounds. */
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    decodeurl(buffer.data());
    std::string expected = reference(text);
    FUZZ_CHECK(strlen(buffer.data()) <= text.size());
    /* A decoded zero byte ends the text early, as it does for every reader of the result. */
    FUZZ_CHECK(std::string(buffer.data()) == std::string(expected.c_str()));
    return 0;
}
