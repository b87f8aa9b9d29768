/* Fuzz target of the IOC shell's line handling: macro expansion, then the
 * split into words, as the shell runs every line it reads. Input: one line.
 * A line without "$" expands to itself; one whose expansion has no quotes or
 * backslashes splits into exactly the runs of non-separator characters up to a
 * word that begins with "#". */
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "iocshParse.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    /* Names the corpus uses; a value holding a reference stays as it is. */
    setenv("FZ_A", "alpha", 1);
    setenv("FZ_EMPTY", "", 1);
    setenv("FZ_SELF", "$(FZ_SELF)", 1);
    setenv("FZ_QUOTE", "\"(x, y)\"", 1);
    return 0;
}

static bool isSeparator(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '(' || c == ',' || c == ')';
}

static std::vector<std::string> plainWords(const std::string &line)
{
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i <= line.size(); i++) {
        if (i < line.size() && !isSeparator(line[i])) {
            if (word.empty() && line[i] == '#')
                break;
            word += line[i];
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    if (!word.empty())
        words.push_back(word);
    return words;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string line(reinterpret_cast<const char *>(data), size);
    line = line.c_str(); /* a line ends at its first zero byte */

    std::string expanded;
    std::vector<std::string> undefined;
    bool closed = iocshExpandMacros(line, expanded, undefined);
    if (line.find('$') == std::string::npos) {
        FUZZ_CHECK(closed);
        FUZZ_CHECK(expanded == line);
        FUZZ_CHECK(undefined.empty());
    }
    if (!closed)
        return 0;

    std::vector<std::string> words;
    std::string error;
    bool split = iocshSplitWords(expanded, words, error);
    FUZZ_CHECK(split || !error.empty());
    if (expanded.find_first_of("\"'\\") == std::string::npos) {
        FUZZ_CHECK(split);
        FUZZ_CHECK(words == plainWords(expanded));
    }
    size_t letters = 0;
    for (const std::string &w : words)
        letters += w.size();
    FUZZ_CHECK(letters <= expanded.size());
    return 0;
}
