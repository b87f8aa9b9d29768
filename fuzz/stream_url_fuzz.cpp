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
    if (size < 1) return 0;
    size_t nameSize = (data[0] * 300u) / 255u;
    std::string uri(reinterpret_cast<const char *>(data + 1), size - 1);
    uri = uri.c_str();  /* the URI field ends at its first zero byte */

    /* A guard byte after the buffer shows a write beyond nameSize even without a sanitizer. */
    std::vector<char> name(nameSize + 1, '\x5a');
    const char *extension = nullptr;
    bool split = zeltoSplitStreamUrl(uri.c_str(), name.data(), nameSize, &extension);
    FUZZ_CHECK(name[nameSize] == '\x5a');
    if (!split) {
        FUZZ_CHECK(extension == nullptr);
        return 0;
    }
    /* Name and extension are the URI without its first character, split at its last dot. */
    size_t nameLength = strlen(name.data());
    FUZZ_CHECK(nameLength < nameSize);
    FUZZ_CHECK(extension >= uri.c_str() + 1 && extension <= uri.c_str() + uri.size());
    FUZZ_CHECK(extension[-1] == '.' && strchr(extension, '.') == nullptr);
    FUZZ_CHECK(uri.compare(1, nameLength, name.data()) == 0);
    FUZZ_CHECK(uri.c_str() + 1 + nameLength + 1 == extension);

    zeltoRequestKind kind = zeltoRequestKindOf(extension);
    static const struct {
        const char *extension;
        zeltoRequestKind kind;
    } known[] = {{"index", zeltoRequestIndex}, {"jpg", zeltoRequestSnapshot}, {"jpeg", zeltoRequestSnapshot},
                 {"mjpg", zeltoRequestStream}, {"mjpeg", zeltoRequestStream}};
    zeltoRequestKind expected = zeltoRequestNone;
    for (const auto &k : known)
        if (strcmp(extension, k.extension) == 0) expected = k.kind;
    FUZZ_CHECK(kind == expected);
    return 0;
}
