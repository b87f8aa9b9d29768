/* The CGI argument and environment builders on a hand-filled connection slot. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "seam.h"
#include "syscalls.h"
#include "tarnweb_private.h"

using namespace tarnweb;

namespace {

// N is deduced from the array, so the bound always fits the field. Longer text is cut to N - 1
// characters and terminated.
template <size_t N>
void set_text(char (&field)[N], const std::string &text)
{
    snprintf(field, N, "%s", text.c_str());
}

// Keeps a null pointer apart from an empty string and lets EXPECT_EQ compare contents rather than
// addresses.
std::optional<std::string> text_of(const char *text)
{
    return text ? std::optional<std::string>(text) : std::nullopt;
}

/* Keeps the server's own PATH as it was. */
class SavedPath {
public:
    SavedPath() : saved_(text_of(getenv("PATH"))) {}
    ~SavedPath()
    {
        // An unset PATH is restored as unset, not as an empty value, which would be a different
        // environment.
        if (saved_) {
            setenv("PATH", saved_->c_str(), 1);
        } else {
            unsetenv("PATH");
        }
    }

private:
    // A copy, because the pointer from getenv may no longer be valid once setenv changes the
    // variable.
    std::optional<std::string> saved_;
};

// Points the server's globals conn and config at a small, known request, so the builders run
// without a socket or a server loop. A test changes single fields first and then calls build().
// The strings left in args_ and env_ belong to the fixture, which frees them after the test.
class CgiBuildersTest : public ::testing::Test {
protected:
    static constexpr int sid = 1; /* not the first slot */

    void SetUp() override
    {
        // Zeroed first, so that whatever a test does not set reads as 0 or null.
        memset(slots_, 0, sizeof slots_);
        dat_ = static_cast<CONNDATA *>(calloc(1, sizeof(CONNDATA)));
        slots_[sid].dat = dat_;
        slots_[sid].socket = 7;
        slots_[sid].ClientAddr.sin_family = AF_INET;
        slots_[sid].ClientAddr.sin_port = htons(54321);
        conn = slots_;
        config.server_maxconn = 2;
        set_text(config.server_cgi_dir, "/srv/cgi-bin");
        set_text(config.server_htdocs_dir, "/srv/htdocs");
        set_text(config.server_hostname, "any");
        config.server_port = 8080;

        set_text(dat_->in_RequestMethod, "GET");
        set_text(dat_->in_Connection, "keep-alive");
        set_text(dat_->in_Cookie, "a=b; c=d");
        set_text(dat_->in_Host, "example.org:8080");
        set_text(dat_->in_UserAgent, "Mozilla/5.0");
        set_text(dat_->in_RemoteAddr, "127.0.0.1");
        set_text(dat_->in_Protocol, "HTTP/1.1");
    }

    void TearDown() override
    {
        // Entries the builders left or set to null are harmless here, since free ignores null. The
        // loop variable is a reference to the array's own element.
        for (char *&text : args_) {
            free(text);
        }
        for (char *&text : env_) {
            free(text);
        }
        free(dat_);
        conn = nullptr;
    }

    void set_uri(const std::string &uri) { set_text(dat_->in_RequestURI, uri); }

    /* Builds the arguments and the environment for `uri`; the environment as a list. */
    std::vector<std::string> build(const std::string &uri)
    {
        set_uri(uri);
        // The order matters: the environment is made from the program, query and extra path that
        // cgi_makeargs stores in args_. Afterwards only the program path is left there, so a test
        // that wants the query or extra path must call cgi_makeargs alone.
        cgi_makeargs(sid, args_);
        cgi_makeenv(sid, env_, args_);
        return environment();
    }

    std::vector<std::string> environment() const
    {
        std::vector<std::string> list;
        // The list ends at the first null entry; the bound of 50 keeps the loop inside env_ if
        // there is none.
        for (int i = 0; i < 50 && env_[i] != nullptr; i++) {
            list.push_back(env_[i]);
        }
        return list;
    }

    CONNECTION slots_[2];
    CONNDATA *dat_ = nullptr;
    char *args_[10] = {};
    char *env_[50] = {};
};

TEST_F(CgiBuildersTest, splits_the_request_path_into_program_query_and_extra_path)
{
    struct Case {
        const char *uri;
        const char *program;
        const char *query;
        const char *extra;
    };
    // The first question mark ends the path: in prog?q=a/b?c the later slash and question mark
    // stay in the query. A slash after the program name starts the extra path, even when nothing
    // follows it, whereas a backslash becomes a slash within the program path. Percent escapes
    // stay as they are.
    const Case cases[] = {
        {"/cgi-bin/prog/a/b?x=1", "/srv/cgi-bin/prog", "x=1", "/a/b"},
        {"/cgi-bin/test.pl?x=1", "/srv/cgi-bin/test.pl", "x=1", nullptr},
        {"/cgi-bin/prog", "/srv/cgi-bin/prog", nullptr, nullptr},
        {"/cgi-bin/prog?q=a/b?c", "/srv/cgi-bin/prog", "q=a/b?c", nullptr},
        {"/cgi-bin/prog/", "/srv/cgi-bin/prog", nullptr, "/"},
        {"/cgi-bin/sub\\prog", "/srv/cgi-bin/sub/prog", nullptr, nullptr},
        {"/cgi-bin/a%20b", "/srv/cgi-bin/a%20b", nullptr, nullptr},
        {"/cgi-bin/", "/srv/cgi-bin/", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        // A fresh array for each case, freed at the end of the pass, because cgi_makeenv does not
        // run here to release the query and extra path.
        char *args[10] = {};
        set_uri(c.uri);
        cgi_makeargs(sid, args);
        EXPECT_EQ(text_of(args[0]), text_of(c.program)) << c.uri;
        EXPECT_EQ(text_of(args[1]), text_of(c.query)) << c.uri;
        EXPECT_EQ(text_of(args[2]), text_of(c.extra)) << c.uri;
        for (int i = 3; i < 10; i++) {
            EXPECT_EQ(args[i], nullptr);
        }
        for (char *text : args) {
            free(text);
        }
    }
}

TEST_F(CgiBuildersTest, builds_the_whole_environment_in_its_order)
{
    SavedPath saved;
    setenv("PATH", "/usr/bin:/bin", 1);
    // A variable that must not reach the program. It has no entry in the expected list, so passing
    // it on would fail the comparison.
    setenv("SECRET_OF_THE_SERVER", "x", 1);
    // Compared as a whole, so order, extra entries and missing entries all count. HTTP_HOST loses
    // its port: example.org:8080 becomes example.org. PATH_INFO and QUERY_STRING come from the
    // split of the request URI, while REQUEST_URI keeps it complete.
    const std::vector<std::string> expected = {
        "DOCUMENT_ROOT=/srv/htdocs",
        "GATEWAY_INTERFACE=CGI/1.1",
        "HTTP_CONNECTION=keep-alive",
        "HTTP_COOKIE=a=b; c=d",
        "HTTP_HOST=example.org",
        "HTTP_USER_AGENT=Mozilla/5.0",
        "PATH=/usr/bin:/bin",
        "PATH_INFO=/a/b",
        "QUERY_STRING=x=1",
        "REMOTE_ADDR=127.0.0.1",
        "REMOTE_PORT=54321",
        "REQUEST_METHOD=GET",
        "REQUEST_URI=/cgi-bin/prog/a/b?x=1",
        "SCRIPT_FILENAME=/srv/cgi-bin/prog",
        "SCRIPT_NAME=/cgi-bin/prog",
        "SERVER_NAME=any",
        "SERVER_PORT=8080",
        "SERVER_PROTOCOL=HTTP/1.1",
        "SERVER_SIGNATURE=<ADDRESS>Tarnweb 0.5.1</ADDRESS>",
        "SERVER_SOFTWARE=Tarnweb 0.5.1",
    };
    EXPECT_EQ(build("/cgi-bin/prog/a/b?x=1"), expected);
    unsetenv("SECRET_OF_THE_SERVER");
}

TEST_F(CgiBuildersTest, puts_content_length_and_an_empty_content_type_first_for_a_post)
{
    set_text(dat_->in_RequestMethod, "POST");
    dat_->in_ContentLength = 11;
    std::vector<std::string> env = build("/cgi-bin/form.pl");
    // Stops the test before the indexing below could run past a short list.
    ASSERT_GE(env.size(), 3u);
    EXPECT_EQ(env[0], "CONTENT_LENGTH=11");
    EXPECT_EQ(env[1], "CONTENT_TYPE=");
    EXPECT_EQ(env[2], "DOCUMENT_ROOT=/srv/htdocs");
}

TEST_F(CgiBuildersTest, gives_a_get_without_query_an_empty_query_string_and_no_content_variables)
{
    // A length is set although the method is GET, to show that the method decides whether the
    // content variables appear.
    dat_->in_ContentLength = 5;
    std::vector<std::string> env = build("/cgi-bin/prog");
    EXPECT_NE(std::find(env.begin(), env.end(), "QUERY_STRING="), env.end());
    for (const std::string &entry : env) {
        // rfind with position 0 can match only at the start, so a result of 0 means the entry
        // begins with that prefix.
        EXPECT_NE(entry.rfind("CONTENT_", 0), 0u) << entry;
        EXPECT_NE(entry.rfind("PATH_INFO=", 0), 0u) << entry;
    }
}

TEST_F(CgiBuildersTest, leaves_out_path_when_the_server_has_none)
{
    SavedPath saved;
    unsetenv("PATH");
    for (const std::string &entry : build("/cgi-bin/prog")) {
        EXPECT_NE(entry.rfind("PATH=", 0), 0u) << entry;
    }
}

TEST_F(CgiBuildersTest, shows_ports_as_positive_numbers)
{
    // Does not fit a signed 16-bit short: 40000 is stored as -25536 and must be printed as
    // unsigned. The same holds for the client port 65535, which would read as -1.
    config.server_port = (short)40000;
    slots_[sid].ClientAddr.sin_port = htons(65535);
    std::vector<std::string> env = build("/cgi-bin/prog");
    EXPECT_NE(std::find(env.begin(), env.end(), "SERVER_PORT=40000"), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "REMOTE_PORT=65535"), env.end());
}

TEST_F(CgiBuildersTest, frees_query_and_extra_path_and_keeps_the_program_path)
{
    build("/cgi-bin/prog/a?x=1");
    EXPECT_EQ(text_of(args_[0]), std::string("/srv/cgi-bin/prog"));
    EXPECT_EQ(args_[1], nullptr);
    EXPECT_EQ(args_[2], nullptr);
}

TEST_F(CgiBuildersTest, cuts_long_texts_at_their_bounds)
{
    // With the 12 characters of HTTP_COOKIE= this makes 1035, over the limit of 1022, so 1010 of
    // the 1023 letters remain.
    set_text(dat_->in_Cookie, std::string(1023, 'c'));
    std::vector<std::string> env = build("/cgi-bin/" + std::string(400, 'p') + "?" +
                                         std::string(400, 'q'));
    EXPECT_EQ(text_of(args_[0])->size(), 253u);
    for (const std::string &entry : env) {
        EXPECT_LE(entry.size(), 1022u);
    }
    EXPECT_EQ(std::find_if(env.begin(), env.end(),
                           [](const std::string &e) { return e.rfind("HTTP_COOKIE=", 0) == 0; })
                  ->size(),
              1022u);
    /* The query shares the 253 characters of the copied request path with the name. */
    for (const std::string &entry : env) {
        // The path before the question mark has 9 + 400 = 409 characters. The copy ends at 253, so
        // the question mark is cut off with the query and the value is empty.
        if (entry.rfind("QUERY_STRING=", 0) == 0) {
            EXPECT_EQ(entry, "QUERY_STRING=");
        }
    }
}

TEST_F(CgiBuildersTest, does_nothing_for_a_path_outside_cgi_bin)
{
    // Without the prefix cgi_makeargs stores nothing, and cgi_makeenv, given those null arguments,
    // must add no variable either.
    EXPECT_TRUE(build("/files/prog").empty());
    for (char *text : args_) {
        EXPECT_EQ(text, nullptr);
    }
}

TEST_F(CgiBuildersTest, stops_cleanly_when_a_text_cannot_be_allocated)
{
    // Static because the replacement must convert to a plain function pointer, which a lambda with
    // captures cannot do. It is set separately so that a repeated run of the test starts from 5
    // again.
    static int allowed;
    allowed = 5;
    std::vector<std::string> env;
    {
        // The block limits the failing allocator to the build; the checks below run after the
        // guard is gone.
        testkit::SeamGuard failing(
            tw_sys.calloc, +[](size_t count, size_t size) -> void * {
                return allowed-- > 0 ? calloc(count, size) : nullptr;
            });
        env = build("/cgi-bin/prog/a?x=1");
    }
    /* Three argument texts, then two variables before the allocations fail. */
    EXPECT_EQ(env.size(), 2u);
    // The list must still end in null after a failure, since that is how its readers find the end.
    EXPECT_EQ(env_[2], nullptr);
    // The query and extra path are released on the failing path too, as they are after a full
    // build.
    EXPECT_EQ(args_[1], nullptr);
    EXPECT_EQ(args_[2], nullptr);
}

}  // namespace
