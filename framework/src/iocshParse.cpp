/*
 * Turns a raw shell line into words in two passes. The first substitutes environment values and
 * keeps all quotes and backslashes; the second interprets and removes them, so the passes must run
 * in that order. Neither keeps state between calls, but the results of the first depend on the
 * environment at that moment.
 */
#include "iocshParse.h"

#include <stdlib.h>

namespace {

// Parentheses and commas count as blanks, so cmd("a", 1) and cmd "a" 1 give the same words.
bool isSeparator(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '(' || c == ',' || c == ')';
}

/* Expands line[pos..] up to (not including) an unmatched closing character
 * `close`, or to the end when close is 0. On return pos is at that character. */
bool expandUntil(const std::string &line, size_t &pos, char close, std::string &out,
                 std::vector<std::string> &undefinedNames)
{
    bool inSingleQuotes = false;
    while (pos < line.size()) {
        char c = line[pos];
        if (c == '\'') {
            inSingleQuotes = !inSingleQuotes;
            // The quote is copied, because iocshSplitWords still needs it for grouping.
            out += c;
            pos++;
            continue;
        }
        if (!inSingleQuotes && close && c == close)
            return true;
        if (inSingleQuotes || c != '$' || pos + 1 >= line.size() ||
            (line[pos + 1] != '(' && line[pos + 1] != '{')) {
            out += c;
            pos++;
            continue;
        }
        char closing = line[pos + 1] == '(' ? ')' : '}';
        size_t start = pos;
        pos += 2;
        size_t nameStart = pos;
        while (pos < line.size() && line[pos] != '=' && line[pos] != closing)
            pos++;
        if (pos >= line.size())
            return false;
        std::string name = line.substr(nameStart, pos - nameStart);
        std::string defaultValue;
        bool hasDefault = line[pos] == '=';
        if (hasDefault) {
            pos++;
            // Recursion handles nested defaults. With A and B unset, $(A=$(B=x)) calls this for
            // "$(B=x)", which calls it again for "x"; each level stops at its own ')' and the
            // result is "x".
            if (!expandUntil(line, pos, closing, defaultValue, undefinedNames) || pos >= line.size())
                return false;
        }
        pos++; /* the closing character */
        const char *value = getenv(name.c_str());
        if (value) {
            // The value is not scanned again, so one that contains a reference to itself cannot
            // loop.
            out += value;
        } else if (hasDefault) {
            out += defaultValue;
        } else {
            out += line.substr(start, pos - start);
            undefinedNames.push_back(name);
        }
    }
    // Reaching the end is success only for the outermost call; a nested one still lacks its
    // closing character.
    return close == 0;
}

}  // namespace

bool iocshExpandMacros(const std::string &line, std::string &expanded,
                       std::vector<std::string> &undefinedNames)
{
    expanded.clear();
    size_t pos = 0;
    return expandUntil(line, pos, 0, expanded, undefinedNames);
}

bool iocshSplitWords(const std::string &line, std::vector<std::string> &words, std::string &error)
{
    words.clear();
    size_t pos = 0;
    const size_t n = line.size();
    for (;;) {
        while (pos < n && isSeparator(line[pos]))
            pos++;
        // Tested only where a word starts, so a#b stays one word.
        if (pos >= n || line[pos] == '#')
            return true;
        std::string word;
        char quote = 0;
        // Quotes may open and close inside a word: ab"c d"e gives the single word abc de.
        while (pos < n && (quote || !isSeparator(line[pos]))) {
            char c = line[pos++];
            if (quote == '\'') {
                if (c == '\'')
                    quote = 0;
                else
                    word += c;
            } else if (c == '\\' && pos < n) {
                // A backslash that ends the line has nothing to escape and is kept as an ordinary
                // character.
                word += line[pos++];
            } else if (quote == '"') {
                if (c == '"')
                    quote = 0;
                else
                    word += c;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else {
                word += c;
            }
        }
        if (quote) {
            error = std::string("unbalanced quote ") + quote;
            return false;
        }
        // Pushed even when empty, so "" passes an empty argument, whereas a,,b gives just two
        // words.
        words.push_back(word);
    }
}
