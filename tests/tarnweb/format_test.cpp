// The server's pure text helpers and the status table, without a server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tarnweb_private.h"

using namespace tarnweb;

namespace {

std::string edited(std::string text, void (*edit)(char *))
{
    text.push_back('\0');
    edit(&text[0]);
    return text.c_str();
}

TEST(SwapChar, ReplacesEveryOccurrenceUpToTheTerminator)
{
    char text[] = "a-b-c\0-d";
    swapchar(text, '-', '+');
    EXPECT_STREQ("a+b+c", text);
    EXPECT_EQ('-', text[6]);
}

TEST(FixSlashes, TurnsBackslashesIntoSlashes)
{
    EXPECT_EQ("C:/httpd/etc/", edited("C:\\httpd\\etc\\", fixslashes));
    EXPECT_EQ("/usr/local/httpd", edited("/usr/local/httpd", fixslashes));
    EXPECT_EQ("", edited("", fixslashes));
}

struct StripCase {
    const char *in, *out;
};

TEST(StripRN, RemovesOnlyTrailingCarriageReturnsAndLineFeeds)
{
    const StripCase cases[] = {
        {"GET / HTTP/1.1\r\n", "GET / HTTP/1.1"},
        {"abc\n\r\n\r", "abc"},
        {"\r\n", ""},
        {"", ""},
        {"a\rb\nc", "a\rb\nc"},
        {"a\r\nb\n", "a\r\nb"},
        {"plain", "plain"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.out, edited(c.in, striprn)) << "input: " << c.in;
}

struct SearchCase {
    std::string src, query;
    long offset;  // -1: not found
};

TEST(TarnwebStrcasestr, FindsTheFirstCaseInsensitiveMatchInsideItsBounds)
{
    const SearchCase cases[] = {
        {"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)", "msie", 25},
        {"HTTP/1.1", "http/1.1", 0},
        {"keep-alive, Close", "close", 12},
        {"Keep-Alive", "close", -1},
        {"", "x", -1},
        {"", "", -1},
        {"abc", "", 0},
        {std::string(8187, 'a') + "MSIE", "msie", 8187},  // ends at the 8,191st character
        {std::string(8188, 'a') + "MSIE", "msie", -1},    // reaches beyond it
        {std::string(63, 'b') + "c", std::string(63, 'b') + "X", 0},  // query cut to 63 characters
        {"\xe9t\xc9", "\xe9T", 0},  // bytes beyond ASCII compare as they are
    };
    for (const auto &c : cases) {
        char *found = tarnweb::strcasestr(c.src.c_str(), c.query.c_str());
        long offset = found ? found - c.src.c_str() : -1;
        EXPECT_EQ(c.offset, offset)
            << "query: " << c.query.substr(0, 20) << " in: " << c.src.substr(0, 40);
    }
}

TEST(TarnwebStrcasestr, LeavesTheCLibraryFunctionOfTheSameNameInPlace)
{
    // The C library's search has no length bound, so it finds what the server's cannot.
    std::string long_text = std::string(9000, 'a') + "MSIE";
    EXPECT_EQ(nullptr, tarnweb::strcasestr(long_text.c_str(), "msie"));
    const char *libc_found = ::strcasestr(long_text.c_str(), "msie");
    ASSERT_NE(nullptr, libc_found);
    EXPECT_EQ(9000, libc_found - long_text.c_str());
    // And an empty text holds the empty query for the C library, not for the server.
    EXPECT_NE(nullptr, ::strcasestr("", ""));
}

TEST(Hex2Int, ReadsTwoHexadecimalDigitsOfEitherCase)
{
    EXPECT_EQ(0, hex2int("00"));
    EXPECT_EQ(255, hex2int("ff"));
    EXPECT_EQ(255, hex2int("FF"));
    EXPECT_EQ(0x7a, hex2int("7a"));
    EXPECT_EQ(0xE9, hex2int("E9x"));
    EXPECT_EQ('g' * 16 + 1, hex2int("g1"));  // a non-digit counts with its own code
}

struct DecodeCase {
    std::string in, out;
};

TEST(DecodeUrl, DecodesPlusAndPercentFormsInPlace)
{
    const DecodeCase cases[] = {
        {"a+b%20c", "a b c"},
        {"100%", "100"},
        {"%zz", "zz"},
        {"%%41", "A"},
        {"%2B", "+"},
        {"%41%42", "AB"},
        {"%4", "4"},
        {"%e9", "\xe9"},
        {"a%00b", "a"},
        {"", ""},
        {"/a%2e%2E/b", "/a../b"},
        {"no+%7e+here", "no ~ here"},
    };
    for (const auto &c : cases) {
        std::string text = c.in + '\0';
        decodeurl(&text[0]);
        EXPECT_EQ(c.out, std::string(text.c_str())) << "input: " << c.in;
    }
}

TEST(Strcatf, AppendsFormattedTextAndReturnsTheDestination)
{
    char dest[2048] = "ab";
    EXPECT_EQ(dest, strcatf(dest, "%d-%s", 5, "x"));
    EXPECT_STREQ("ab5-x", dest);

    dest[0] = '\0';
    strcatf(dest, "%s", std::string(1500, 'q').c_str());
    EXPECT_EQ(1022u, strlen(dest));
}

struct ReasonCase {
    int status;
    const char *phrase;
};

TEST(HttpReason, GivesTheStandardPhraseOfEachCode)
{
    const ReasonCase cases[] = {
        {200, "OK"},
        {304, "Not Modified"},
        {400, "Bad Request"},
        {404, "Not Found"},
        {413, "Content Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {503, "Service Unavailable"},
        {299, "OK"},  // unknown codes read as their class's x00 code
        {499, "Bad Request"},
        {599, "Internal Server Error"},
        {42, "Unknown"},
        {600, "Unknown"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.phrase, http_reason(c.status)) << c.status;
}

TEST(ThreadsWithoutSlot, GetNoSlotAndCannotPrint)
{
    // No server runs in this program: the table is empty and no thread owns a slot.
    config.server_maxconn = 0;
    EXPECT_EQ(-1, tarnweb_getsid());
    EXPECT_EQ(-1, prints("%s", "nowhere"));
    char line[16] = "untouched";
    EXPECT_EQ(-1, sgets(line, 10, 0));
    EXPECT_STREQ("untouched", line);
}

}  // namespace
