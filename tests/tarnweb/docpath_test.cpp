/* The path check that sendfile and dirlist make before they touch a file. */
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "tarnweb_private.h"

using namespace tarnweb;

namespace {

// Checks decode_docpath, which decodes a path in place and returns 0 to accept it or -1 to refuse
// it. Each test sets the document directory in the global config, passes paths through check, and
// compares the result and, where it matters, the decoded text.
class DocpathTest : public ::testing::Test {
protected:
    // Runs before each test, so a directory changed by one test does not carry over to the next.
    void SetUp() override { set_docroot("/srv/htdocs"); }

    static void set_docroot(const char *dir)
    {
        snprintf(config.server_htdocs_dir, sizeof config.server_htdocs_dir, "%s", dir);
    }

    /* The result, and the path as the check left it. */
    static std::pair<int, std::string> check(const std::string &path)
    {
        // decode_docpath writes into its argument, so it gets a copy and the caller's string stays
        // intact.
        char buffer[1024];
        snprintf(buffer, sizeof buffer, "%s", path.c_str());
        int result = decode_docpath(buffer);
        return {result, buffer};
    }
};

TEST_F(DocpathTest, accepts_and_decodes_paths_below_the_document_directory)
{
    // Decoding happens exactly once: %252F becomes %2F and stays that way.
    const std::pair<const char *, const char *> cases[] = {
        {"/srv/htdocs/files/a.txt", "/srv/htdocs/files/a.txt"},
        {"/srv/htdocs/files/a%20b+c.txt", "/srv/htdocs/files/a b c.txt"},
        {"/srv/htdocs/files\\sub\\a.txt", "/srv/htdocs/files/sub/a.txt"},
        {"/srv/htdocs", "/srv/htdocs"},
        {"/srv/htdocs/", "/srv/htdocs/"},
        {"/srv/htdocs//files/a.txt", "/srv/htdocs//files/a.txt"},
        {"/srv/htdocs/files/.hidden", "/srv/htdocs/files/.hidden"},
        {"/srv/htdocs/files/a%252Fb", "/srv/htdocs/files/a%2Fb"},
    };
    for (const auto &c : cases) {
        auto [result, decoded] = check(c.first);
        EXPECT_EQ(result, 0) << c.first;
        EXPECT_EQ(decoded, c.second) << c.first;
    }
}

TEST_F(DocpathTest, refuses_parents_encoded_separators_and_paths_outside)
{
    // Two dots are refused even inside a name such as a..b. /srv/htdocs2 shares the directory's
    // leading characters, so a match must end at a separator.
    const char *cases[] = {
        "/srv/htdocs/files/../../etc/passwd",
        "/srv/htdocs/files/%2E%2E/%2e%2e/etc/passwd",
        "/srv/htdocs/files/..\\..\\etc\\passwd",
        "/srv/htdocs/files/a..b",
        "/srv/htdocs/files%2F..%2F..%2Fetc",
        "/srv/htdocs/files/%2fetc",
        "/srv/htdocs/files/%5Cetc",
        "/srv/htdocs/files/%5cetc",
        "%2Fetc%2Fpasswd",
        "/etc/passwd",
        "/srv/htdocs2/index.html",
        "/srv/htdocsx",
        "/srv/htdoc",
        "srv/htdocs/index.html",
        "files/index.html",
        "",
    };
    for (const char *path : cases) {
        EXPECT_EQ(check(path).first, -1) << path;
    }
}

TEST_F(DocpathTest, refuses_on_the_second_decoding_what_a_double_encoding_hid)
{
    // The first pass turns %252E into %2E, which holds no dots yet; the second turns that into
    // "..".
    auto [first, once] = check("/srv/htdocs/files/%252E%252E/%252E%252E/etc");
    EXPECT_EQ(first, 0);
    EXPECT_EQ(once, "/srv/htdocs/files/%2E%2E/%2E%2E/etc");
    EXPECT_EQ(check(once).first, -1);
}

TEST_F(DocpathTest, compares_with_a_document_directory_written_with_a_trailing_slash)
{
    set_docroot("/srv/htdocs/");
    EXPECT_EQ(check("/srv/htdocs/a.txt").first, 0);
    EXPECT_EQ(check("/srv/htdocsx/a.txt").first, -1);
}

TEST_F(DocpathTest, refuses_everything_without_a_document_directory)
{
    // An empty directory is a prefix of every path, so it must refuse rather than match.
    set_docroot("");
    EXPECT_EQ(check("/srv/htdocs/a.txt").first, -1);
    EXPECT_EQ(check("/a.txt").first, -1);
}

}  // namespace
