/* File sending and directory listing, end to end over loopback through the test dispatcher. */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "route_harness.h"

namespace {

using route_harness::directories;
using route_harness::Reply;
using route_harness::Routed;
using route_harness::write_file;

// Requests files and directories from a live server and compares replies with expected page
// fragments, headers and send sizes. The suite setup builds a tree below the document directory
// and puts secret files outside it, and some tests add entries of their own. Requests go through
// get, and the harness's record of the last routed request then gives the handler's result and the
// sends it made. That record describes the latest request only, so it has to be read before the
// next one is sent.
const char page_top[] = "<CENTER>\n<TABLE BORDER=1 CELLPADDING=2 CELLSPACING=0 WIDTH=90%>\n"
                        "<TR BGCOLOR=#00A5D0><TH COLSPAN=4>Index of %PATH%</TH></TR>\n"
                        "<TR BGCOLOR=#E0E0E0><TH width=20%>Filename</TH><TH width=10%>Size</TH>"
                        "<TH width=10%>Date</TH><TH width=60%>Description</TH></TR>\n";
const char page_end[] = "</TABLE>\n</CENTER>\n</BODY></HTML>\n";
const char parent_row[] = "<TR BGCOLOR=#F0F0F0><TD COLSPAN=4><IMG SRC=/images/foldero.gif><A "
                          "HREF=../> Parent Directory</A></TD>\n";
const char entry_row_start[] = "<TR BGCOLOR=#F0F0F0>";
const char unknown_size_and_date[] =
    "<TD ALIGN=right NOWRAP>&nbsp;</TD>\n<TD ALIGN=right NOWRAP>&nbsp;</TD>\n";

// Replaces the six characters of %PATH%. The path is inserted as it is, so a caller expecting
// markup passes it already escaped.
std::string top_of_page(const std::string &path)
{
    std::string top = page_top;
    return top.replace(top.find("%PATH%"), 6, path);
}

size_t count_of(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        count++;
    }
    return count;
}

// The letters repeat every 23 bytes, which does not divide 2048: 89 rounds make 2047, so the
// second block starts with 'b'. A block sent twice or left out therefore shows up as a difference.
std::string patterned(size_t size)
{
    std::string content(size, '\0');
    for (size_t i = 0; i < size; i++) {
        content[i] = (char)('a' + i % 23);
    }
    return content;
}

// Growing an empty file with truncate sets the size without writing the data. A failed ASSERT
// leaves only this function, and the caller carries on.
void make_sized_file(const std::string &path, off_t size)
{
    write_file(path, "");
    ASSERT_EQ(truncate(path.c_str(), size), 0);
}

// Formats in the local time zone, so the expected date follows the zone the tests run in. In UTC,
// fixed_time gives "Mar 07 2020 14:05".
std::string local_time_text(time_t when)
{
    struct tm local;
    localtime_r(&when, &local);
    char text[100];
    strftime(text, sizeof text, "%b %d %Y %H:%M", &local);
    return text;
}

/* Acts as the user "nobody" while `action` runs when the tests run as root, whom no file
 * mode keeps out. */
template <class Action>
void as_unprivileged_user(Action action)
{
    // Only the effective user changes, so the real user stays root and the second call may switch
    // back. With glibc the change applies to every thread of the process, and not just to the
    // calling one.
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(seteuid(65534), 0);
    }
    action();
    if (root) {
        ASSERT_EQ(seteuid(0), 0);
    }
}

class FilesTest : public ::testing::Test {
protected:
    // Builds the tree once for the whole class. The row counts of the listing tests depend on
    // files/list holding exactly these four entries.
    static void SetUpTestSuite()
    {
        route_harness::start_server();
        const std::string files = directories().htdocs + "/files";
        std::filesystem::create_directories(files + "/list/sub");
        // The two sizes lie on either side of the change of unit: 1048576 bytes is shown as 1024.0
        // K, and one byte more as 1.0 M.
        make_sized_file(files + "/list/k.bin", 1048576);
        make_sized_file(files + "/list/m.bin", 1048577);
        // The name combines the characters <, >, & and a double quote, which link and visible text
        // have to treat differently.
        write_file(files + "/list/<b>x&y\".txt", "markup");
        // Sets access and modification time alike, so that the date column of k.bin can be
        // predicted.
        struct timeval when[2] = {{fixed_time, 0}, {fixed_time, 0}};
        utimes((files + "/list/k.bin").c_str(), when);

        write_file(directories().root + "/secret.txt", "top secret");
        // The name begins like the document directory's, so a prefix comparison that ignored the
        // separator would let this secret through.
        std::filesystem::create_directories(directories().root + "/htdocs-old");
        write_file(directories().root + "/htdocs-old/secret.txt", "top secret");
        write_file(files + "/inner.txt", "inner");
    }

    // Puts the path into the request line unchanged, so each test decides for itself what is
    // percent-encoded.
    static Reply get(const std::string &path)
    {
        return route_harness::request("GET " + path + " HTTP/1.0\r\n\r\n");
    }

    static constexpr time_t fixed_time = 1583589909; /* March 2020 */
};

TEST_F(FilesTest, sends_a_file_in_sends_of_2048_bytes_the_last_one_shorter)
{
    struct Case {
        size_t size;
        std::vector<size_t> sends;
    };
    // An empty file needs no send, and an exact multiple must not be followed by an empty one.
    // 5000 bytes split into 2048, 2048 and 904.
    const Case cases[] = {
        {0, {}},
        {2048, {2048}},
        {2049, {2048, 1}},
        {5000, {2048, 2048, 904}},
    };
    for (const Case &c : cases) {
        const std::string name = "sized-" + std::to_string(c.size) + ".bin";
        const std::string content = patterned(c.size);
        write_file(directories().htdocs + "/files/" + name, content);

        Reply reply = get("/files/" + name);
        Routed routed = route_harness::last_routed();

        EXPECT_EQ(reply.head().rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply.head();
        EXPECT_NE(reply.head().find("Content-Length: " + std::to_string(c.size) + "\r\n"),
                  std::string::npos);
        EXPECT_NE(reply.head().find("Content-Type: application/octet-stream\r\n"),
                  std::string::npos);
        EXPECT_NE(reply.head().find("Cache-Control: public\r\n"), std::string::npos);
        EXPECT_NE(reply.head().find("Last-Modified: "), std::string::npos);
        // Compares the content over the file's length; the list of sends below settles how many
        // body bytes the handler sent.
        EXPECT_EQ(reply.body().substr(0, c.size), content);
        EXPECT_TRUE(routed.returned);
        EXPECT_EQ(routed.result, 0);
        EXPECT_EQ(routed.body_sends(), c.sends) << "file of " << c.size << " bytes";
    }
}

TEST_F(FilesTest, sendfile_serves_a_path_below_the_document_directory_with_its_mime_type)
{
    // The directory is an absolute path, so the request holds two slashes after "send".
    Reply reply = get("/send/" + directories().htdocs + "/files/inner.txt");
    EXPECT_NE(reply.head().find("Content-Type: text/plain\r\n"), std::string::npos);
    EXPECT_NE(reply.head().find("Content-Length: 5\r\n"), std::string::npos);
    EXPECT_EQ(reply.body().substr(0, 5), "inner");
    EXPECT_EQ(route_harness::last_routed().result, 0);
}

TEST_F(FilesTest, refuses_every_path_that_leaves_the_document_directory_and_sends_nothing)
{
    const std::string root = directories().root;
    const std::string htdocs = directories().htdocs;
    // The cases climb out with "..", spell separators as %2F, %5C or a backslash, or name an
    // absolute path outside. Three are refused for other reasons: /files%2Finner.txt names an
    // existing file through an encoded separator, one names a directory, and the last is relative.
    const std::string requests[] = {
        "/files/../../secret.txt",
        "/files/%2E%2E/%2E%2E/secret.txt",
        "/files/%2e%2e/%2e%2e/secret.txt",
        "/files/..%2F..%2Fsecret.txt",
        "/files/%2F..%2F..%2Fsecret.txt",
        "/files/..\\..\\secret.txt",
        "/files/%5C..%5C..%5Csecret.txt",
        "/files/%5c..%5c..%5csecret.txt",
        "/files%2Finner.txt",
        "/send/" + root + "/secret.txt",
        "/send/" + root + "/htdocs-old/secret.txt",
        "/send/%2F" + root.substr(1) + "/secret.txt",
        "/send/" + htdocs + "/%2E%2E/secret.txt",
        "/send/" + htdocs + "/files/..%5C..%5Csecret.txt",
        "/send/" + htdocs + "/files",
        "/send/files/inner.txt",
    };
    for (const std::string &path : requests) {
        Reply reply = get(path);
        Routed routed = route_harness::last_routed();
        EXPECT_NE(reply.body().find("<H1>404 Not Found</H1>"), std::string::npos) << path;
        EXPECT_EQ(reply.text.find("top secret"), std::string::npos) << path;
        EXPECT_TRUE(routed.returned) << path;
        EXPECT_EQ(routed.result, -1) << path;
        // The handler itself must have sent nothing; otherwise the error page would follow a reply
        // already begun.
        EXPECT_TRUE(routed.sends.empty()) << path;
    }
}

TEST_F(FilesTest, lists_a_directory_with_header_rows_entries_and_closing_lines)
{
    Reply reply = get("/files/list/");
    const std::string body = reply.body();

    EXPECT_NE(reply.head().find("Content-Type: text/html\r\n"), std::string::npos);
    EXPECT_NE(reply.head().find("Cache-Control: no-store\r\n"), std::string::npos);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // page begins with the header.
    EXPECT_EQ(body.rfind(top_of_page("/files/list/"), 0), 0u) << body;
    EXPECT_NE(body.find(parent_row), std::string::npos);
    EXPECT_NE(
        body.find("<TR BGCOLOR=#F0F0F0><TD ALIGN=left NOWRAP><IMG SRC=/images/folder.gif>&nbsp;"
                  "<A HREF=sub/>sub/</A></TD>"),
        std::string::npos);
    // The size is padded on the left to a fixed width, and the date is the one the setup gave
    // k.bin.
    EXPECT_NE(
        body.find("<TR BGCOLOR=#F0F0F0><TD ALIGN=left NOWRAP><IMG SRC=/images/default.gif>&nbsp;"
                  "<A HREF=k.bin>k.bin</A></TD><TD ALIGN=right NOWRAP>    1024.0 K</TD>\n"
                  "<TD ALIGN=right NOWRAP>" +
                  local_time_text(fixed_time) +
                  "</TD>\n"
                  "<TD ALIGN=left NOWRAP>&nbsp;</TD></TR>\n"),
        std::string::npos)
        << body;
    EXPECT_NE(body.find("<A HREF=m.bin>m.bin</A></TD><TD ALIGN=right NOWRAP>       1.0 M</TD>\n"),
              std::string::npos);
    // The directory's own "." entry must not be listed. The parent row's HREF=../ does not contain
    // this text.
    EXPECT_EQ(body.find("HREF=./"), std::string::npos);
    EXPECT_EQ(count_of(body, entry_row_start), 5u); /* parent, sub, k.bin, m.bin, the markup name */
    EXPECT_NE(body.find(page_end), std::string::npos);
    EXPECT_EQ(route_harness::last_routed().result, 0);
}

TEST_F(FilesTest, writes_a_file_name_holding_markup_escaped_and_its_link_percent_encoded)
{
    const std::string body = get("/files/list/").body();
    // The link encodes < and > as %3C and %3E but keeps & and the quote, while the visible text
    // writes all four as entities.
    EXPECT_NE(body.find("<A HREF=%3Cb%3Ex&y\".txt>&lt;b&gt;x&amp;y&quot;.txt</A></TD>"),
              std::string::npos)
        << body;
    EXPECT_EQ(body.find("<b>"), std::string::npos);
}

TEST_F(FilesTest, writes_a_request_path_holding_markup_escaped)
{
    // The directory really exists, so the reply is a listing with the path in its heading and not
    // an error page.
    std::filesystem::create_directories(directories().htdocs + "/files/<i>x");
    const std::string body = get("/files/<i>x/").body();
    EXPECT_EQ(body.rfind(top_of_page("/files/&lt;i&gt;x/"), 0), 0u) << body;
    EXPECT_EQ(body.find("<i>"), std::string::npos);
}

TEST_F(FilesTest, leaves_out_the_parent_row_for_the_files_root_only)
{
    const std::string body = get("/files/").body();
    EXPECT_EQ(body.rfind(top_of_page("/files/"), 0), 0u) << body;
    EXPECT_EQ(body.find("Parent Directory"), std::string::npos);
    EXPECT_NE(body.find("<A HREF=list/>list/</A>"), std::string::npos);
    // One level further down the parent row has to be there, which shows that only the root leaves
    // it out.
    EXPECT_NE(get("/files/list/sub/").body().find(parent_row), std::string::npos);
}

TEST_F(FilesTest, serves_the_index_html_of_a_directory_instead_of_a_listing)
{
    std::filesystem::create_directories(directories().htdocs + "/files/site");
    write_file(directories().htdocs + "/files/site/index.html", "<p>home</p>\n");
    // A second file that a listing would name, next to the index page.
    write_file(directories().htdocs + "/files/site/other.txt", "other");

    Reply reply = get("/files/site/");
    EXPECT_NE(reply.head().find("Content-Type: text/html\r\n"), std::string::npos);
    // "<p>home</p>" is 11 bytes and the newline makes 12.
    EXPECT_NE(reply.head().find("Content-Length: 12\r\n"), std::string::npos);
    EXPECT_EQ(reply.body().substr(0, 12), "<p>home</p>\n");
    EXPECT_EQ(reply.body().find("Index of"), std::string::npos);
    EXPECT_EQ(route_harness::last_routed().result, 0);
}

TEST_F(FilesTest, shows_entries_whose_status_cannot_be_read_without_size_and_date)
{
    /* Without the trailing "/" the entry names are joined to the wrong path. */
    const std::string body = get("/files/list").body();
    EXPECT_EQ(body.rfind(top_of_page("/files/list"), 0), 0u) << body;
    EXPECT_EQ(count_of(body, entry_row_start), 5u);
    // There is one row fewer here than in the count above, because the parent row has no size and
    // date cells. The four real entries each fall back to blanks.
    EXPECT_EQ(count_of(body, unknown_size_and_date), 4u) << body;
    EXPECT_NE(body.find("<A HREF=k.bin>k.bin</A></TD>" + std::string(unknown_size_and_date)),
              std::string::npos);
    EXPECT_EQ(body.find(" K</TD>"), std::string::npos);
    EXPECT_EQ(body.find(" M</TD>"), std::string::npos);
}

TEST_F(FilesTest, decodes_the_request_path_and_percent_encodes_spaces_and_high_bytes_in_links)
{
    std::filesystem::create_directories(directories().htdocs + "/files/with space");
    write_file(directories().htdocs + "/files/with space/two.bin", patterned(2048));
    // \xE9 is a single byte above 127. The link has to write it as %E9, while the visible name
    // keeps the raw byte.
    write_file(directories().htdocs + "/files/with space/x y\xE9.txt", "accent");
    write_file(directories().htdocs + "/files/a b.txt", "spaced");

    Reply file = get("/files/a%20b.txt");
    EXPECT_EQ(file.body().substr(0, 6), "spaced");

    const std::string listing = get("/files/with%20space/").body();
    // A size of 2.0 K for 2048 bytes appears only if the entry was looked up below the decoded
    // directory name.
    EXPECT_NE(
        listing.find("<A HREF=two.bin>two.bin</A></TD><TD ALIGN=right NOWRAP>       2.0 K</TD>\n"),
        std::string::npos)
        << listing;
    EXPECT_NE(listing.find("<A HREF=x%20y%E9.txt>x y\xE9.txt</A>"), std::string::npos) << listing;
}

TEST_F(FilesTest, refuses_a_missing_path)
{
    Reply reply = get("/files/missing/");
    EXPECT_NE(reply.body().find("<H1>404 Not Found</H1>"), std::string::npos);
    EXPECT_EQ(route_harness::last_routed().result, -1);
}

TEST_F(FilesTest, refuses_a_file_that_cannot_be_opened_before_any_header_is_sent)
{
    // With mode 0000 the file exists and its status can be read, but opening it fails. The refusal
    // therefore has to happen before a header is built from that status.
    write_file(directories().htdocs + "/files/locked.txt", "locked", 0000);
    Reply reply;
    as_unprivileged_user([&] { reply = get("/files/locked.txt"); });
    Routed routed = route_harness::last_routed();
    EXPECT_EQ(routed.result, -1);
    EXPECT_TRUE(routed.sends.empty());
    /* One status line only: the error page's, with no file header ahead of it. */
    EXPECT_EQ(count_of(reply.text, "HTTP/1.0 "), 1u) << reply.text;
    // "locked" is six bytes long, so this would be the length line of the file's own header.
    EXPECT_EQ(reply.text.find("Content-Length: 6\r\n"), std::string::npos);
    EXPECT_NE(reply.body().find("<H1>404 Not Found</H1>"), std::string::npos);
}

TEST_F(FilesTest, lists_a_directory_that_cannot_be_read_with_no_entries)
{
    const std::string closed = directories().htdocs + "/files/closed";
    std::filesystem::create_directories(closed);
    write_file(closed + "/hidden.txt", "hidden");
    // Mode 0311 takes read permission from everyone and leaves execute permission, so the
    // directory can be entered but its names cannot be read. The owner loses read permission too,
    // so the test also works without root.
    chmod(closed.c_str(), 0311);
    Reply reply;
    as_unprivileged_user([&] { reply = get("/files/closed/"); });
    const std::string body = reply.body();
    EXPECT_EQ(body.rfind(top_of_page("/files/closed/"), 0), 0u) << body;
    // Even the parent row is missing, although this is not the files root.
    EXPECT_EQ(count_of(body, entry_row_start), 0u);
    EXPECT_NE(body.find(page_end), std::string::npos);
    // An unreadable directory still counts as served: the page has its top and its end, and the
    // handler reports success.
    EXPECT_EQ(route_harness::last_routed().result, 0);
}

}  // namespace
