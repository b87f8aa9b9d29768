/* Fuzz target of the dispatcher's URL handling: the split of a request URI into
 * stream name and extension and the lookup of the extension, as dorequest uses
 * them. Input: byte 0 chooses the size of the name buffer (0 to 300, the
 * dispatcher's is 256); the rest is the URI. */
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "zeltoServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t nameSize = (data[0] * 300u) / 255u;
    std::string uri(reinterpret_cast<const char *>(data + 1), size - 1);
    uri = uri.c_str(); /* the URI field ends at its first zero byte */

    /* Guard bytes after the buffers show a write beyond them even without a sanitizer. */
    std::vector<char> name(nameSize + 1, '\x5a');
    char extension[9];
    memset(extension, '\x5a', sizeof(extension));
    bool split = zeltoSplitStreamUrl(uri.c_str(), name.data(), nameSize, extension, 8);
    FUZZ_CHECK(name[nameSize] == '\x5a');
    FUZZ_CHECK(extension[8] == '\x5a');
    if (!split)
        return 0;
    /* Name and extension are the decoded path without its first character,
     * split at its last dot; the query plays no part. */
    char path[400];
    FUZZ_CHECK(zeltoDecodeUrlPath(uri.c_str(), path, sizeof(path)));
    size_t nameLength = strlen(name.data());
    FUZZ_CHECK(nameLength < nameSize);
    FUZZ_CHECK(strlen(extension) < 8 && strchr(extension, '.') == nullptr);
    FUZZ_CHECK(std::string(path + 1) == std::string(name.data()) + "." + extension);
    if (uri.find_first_of("%?") == std::string::npos)
        FUZZ_CHECK(uri == path);

    zeltoRequestKind kind = zeltoRequestKindOf(extension);
    static const struct {
        const char *extension;
        zeltoRequestKind kind;
    } known[] = {{"index", zeltoRequestIndex},
                 {"jpg", zeltoRequestSnapshot},
                 {"jpeg", zeltoRequestSnapshot},
                 {"mjpg", zeltoRequestStream},
                 {"mjpeg", zeltoRequestStream}};
    zeltoRequestKind expected = zeltoRequestNone;
    for (const auto &k : known)
        if (strcmp(extension, k.extension) == 0)
            expected = k.kind;
    FUZZ_CHECK(kind == expected);
    return 0;
}
