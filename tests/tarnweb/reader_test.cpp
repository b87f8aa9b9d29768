// The request reader over loopback: what it makes of request lines, headers
// and POST bodies, what it refuses with which page, and hostile input.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "tarnweb_private.h"
#include "test_server.h"

using namespace tarnweb;

namespace {

using testkit::Client;
using testkit::field;
using testkit::Response;

// The tests share one server, so log files and their line counts carry over from one test to the
// next. What a test leaves behind on the connections must be gone before the next one starts.
class Reader : public ::testing::Test {
protected:
    static void SetUpTestSuite() { port_ = testkit::start_server(); }
    // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs while an earlier
    // one still holds a connection.
    void SetUp() override { ASSERT_TRUE(testkit::wait_until_idle()); }

    // Suits tests that need the response alone. Those that also watch how the connection ends, or
    // send in steps, make their own Client.
    static Response ask(const std::string &bytes) { return testkit::fetch(port_, bytes); }

    static int port_;
};
int Reader::port_ = 0;

struct ParseCase {
    const char *name;
    std::string request;
    // Fields not listed here are not compared, so a case names just what it is about.
    std::vector<std::pair<const char *, std::string>> fields;  // expected echo fields
};

TEST_F(Reader, RequestLinesAndHeadersFillTheirFields)
{
    // The expectations fix the parsing rules. A query starts after the first question mark, so
    // "/a?b?c" gives "b?c" while the URI field keeps the whole target. Of two Host lines the
    // second wins. "Content-Length:   12abc" counts as 12, exactly the length of "twelve bytes",
    // and a value without digits counts as 0.
    const ParseCase cases[] = {
        {"plain request",
         "GET /cam.jpg HTTP/1.1\r\n\r\n",
         {{"method", "GET"},
          {"uri", "/cam.jpg"},
          {"protocol", "HTTP/1.1"},
          {"query", ""},
          {"addr", "127.0.0.1"}}},
        {"lower-case method", "get /x HTTP/1.0\r\n\r\n", {{"method", "GET"}, {"uri", "/x"}}},
        {"query", "GET /a.jpg?t=5 HTTP/1.1\r\n\r\n", {{"uri", "/a.jpg?t=5"}, {"query", "t=5"}}},
        {"query after the first ?", "GET /a?b?c HTTP/1.1\r\n\r\n", {{"query", "b?c"}}},
        {"blank lines first", "\r\n\r\nGET /x HTTP/1.0\r\n\r\n", {{"uri", "/x"}}},
        {"bare line feeds", "GET /lf HTTP/1.0\nHost: h\n\n", {{"uri", "/lf"}, {"host", "h"}}},
        {"runs of white space",
         "GET \t /x   HTTP/1.0\r\n\r\n",
         {{"uri", "/x"}, {"protocol", "HTTP/1.0"}}},
        {"words after the third", "GET /x HTTP/1.0 and more\r\n\r\n", {{"protocol", "HTTP/1.0"}}},
        {"every header",
         "GET /x HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 0\r\nCookie: a=1; b=2\r\n"
         "Host: cam.local:8080\r\nIf-Modified-Since: Sun, 09 Sep 2001 01:46:40 GMT\r\nUser-Agent: "
         "tester/1\r\n"
         "Accept: */*\r\n\r\n",
         {{"connection", "keep-alive"},
          {"length", "0"},
          {"cookie", "a=1; b=2"},
          {"host", "cam.local:8080"},
          {"since", "Sun, 09 Sep 2001 01:46:40 GMT"},
          {"agent", "tester/1"}}},
        {"header names in any case",
         "GET /x HTTP/1.0\r\nhost: lower\r\nUSER-AGENT: upper\r\n\r\n",
         {{"host", "lower"}, {"agent", "upper"}}},
        {"no space after the colon", "GET /x HTTP/1.0\r\nHost:tight\r\n\r\n", {{"host", ""}}},
        {"the later of two",
         "GET /x HTTP/1.0\r\nHost: first\r\nHost: second\r\n\r\n",
         {{"host", "second"}}},
        {"length read like atoi",
         "POST /body HTTP/1.0\r\nContent-Length:   12abc\r\n\r\ntwelve bytes",
         {{"bodylen", "12"}, {"body", "twelve bytes"}}},
        {"length without digits", "GET /x HTTP/1.0\r\nContent-Length: abc\r\n\r\n", {{"length", "0"}}},
    };
    for (const auto &c : cases) {
        Response r = ask(c.request);
        // The first 7 characters leave out the minor version, because the cases mix HTTP/1.0 and
        // HTTP/1.1.
        EXPECT_EQ("HTTP/1.", r.status_line.substr(0, 7)) << c.name;
        for (const auto &expected : c.fields)
            EXPECT_EQ(expected.second, field(r.body, expected.first))
                << c.name << ": " << expected.first;
    }
}

struct BoundCase {
    const char *header;
    const char *key;
    // Number of characters the field keeps, without a terminator.
    size_t capacity;
};

TEST_F(Reader, OverlongValuesAreCutToTheirFields)
{
    const BoundCase cases[] = {
        {"Connection", "connection", 127},  {"Cookie", "cookie", 1023},   {"Host", "host", 63},
        {"If-Modified-Since", "since", 63}, {"User-Agent", "agent", 127},
    };
    for (const auto &c : cases) {
        // 1500 is above the largest capacity, 1023, yet even with the longest header name the line
        // stays well below the 2047 characters at which it would be refused. So the value is cut
        // and the request still served.
        std::string value(1500, 'v');
        Response r = ask("GET /x HTTP/1.0\r\n" + std::string(c.header) + ": " + value + "\r\n\r\n");
        EXPECT_EQ(std::string(c.capacity, 'v'), field(r.body, c.key)) << c.header;
    }
}

TEST_F(Reader, OverlongRequestWordsAreCutWithoutSpillingIntoTheNextWord)
{
    // The request line comes to 1514 characters, which the line buffer holds, so just the URI
    // field overflows. It keeps the slash and 1022 of the letters.
    std::string uri = "/" + std::string(1500, 'u');
    Response r = ask("GET " + uri + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(uri.substr(0, 1023), field(r.body, "uri"));
    // The protocol is the word after the cut one. It arrives intact only if the surplus of the URI
    // is skipped and not taken for the next word.
    EXPECT_EQ("HTTP/1.1", field(r.body, "protocol"));

    // The method begins with GET, so a comparison of the first three letters, or a cut down to
    // them, would serve this request instead of answering 501.
    Response m = ask("GETTINGLONG " + uri + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ("HTTP/1.1 501 Not Implemented", m.status_line);

    Response q = ask("GET /q?" + std::string(1500, 'q') + " HTTP/1.1\r\n\r\n");
    // The URI field holds 1023 characters and "/q?" takes 3 of them, which leaves 1020 for the
    // query.
    EXPECT_EQ(std::string(1020, 'q'), field(q.body, "query"));  // what the URI field kept after "/q?"
}

struct LongLineCase {
    const char *name;
    std::string request;
    const char *status_line;  // "" when the request is served
};

TEST_F(Reader, LinesUpToTheLineBufferAreReadWholeAndLongerOnesAreRefused)
{
    // The request line and each header line may hold 2047 characters before
    // their line end, which may be CR LF or a bare LF.
    auto request_line = [](size_t length) {
        // The fixed parts are 7 characters in front and 9 behind, so a length of 2047 gets 2031
        // letters of filling. Lengths below 16 would wrap around in the unsigned subtraction.
        std::string line = "GET /x?";
        return line + std::string(length - line.size() - 9, 'q') + " HTTP/1.0";
    };
    // "Cookie: " is 8 characters long, so a line of 2047 carries a value of 2039.
    auto header_line = [](size_t length) { return "Cookie: " + std::string(length - 8, 'c'); };
    const LongLineCase cases[] = {
        {"request line of 2046", request_line(2046) + "\r\n\r\n", ""},
        {"request line of 2047", request_line(2047) + "\r\n\r\n", ""},
        {"request line of 2047 with a bare LF", request_line(2047) + "\n\n", ""},
        {"request line of 2048", request_line(2048) + "\r\n\r\n", "HTTP/1.0 414 URI Too Long"},
        {"request line of 2048 with a bare LF", request_line(2048) + "\n\n",
         "HTTP/1.0 414 URI Too Long"},
        {"request line of 3000", request_line(3000) + "\r\nHost: overflow\r\n\r\n",
         "HTTP/1.0 414 URI Too Long"},
        {"header line of 2047", "GET /x HTTP/1.1\r\n" + header_line(2047) + "\r\nHost: h\r\n\r\n",
         ""},
        {"header line of 2048", "GET /x HTTP/1.1\r\n" + header_line(2048) + "\r\nHost: h\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        // What a proxy sees as one header must not become two: the length
        // hidden behind the padding is never taken for a header.
        {"length hidden after padding",
         "GET /x HTTP/1.1\r\nX-Pad: " + std::string(2042, 'p') + "Content-Length: 100\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const auto &c : cases) {
        Client client(port_);
        client.send(c.request);
        Response r = testkit::read_response(client);
        // An empty status line marks the cases that are served. They are recognised by the echoed
        // URI, whose first two characters are compared because the long request lines carry a
        // query behind "/x".
        if (c.status_line[0] == '\0') {
            EXPECT_EQ("/x", field(r.body, "uri").substr(0, 2)) << c.name;
            // Served cases skip the check for the end of the stream, since the HTTP/1.1 one among
            // them keeps its connection open.
            continue;
        }
        EXPECT_EQ(c.status_line, r.status_line) << c.name;
        // After a refusal the rest of the input must not be read as further headers or as another
        // request, so the connection has to end.
        EXPECT_TRUE(client.ends_within(10)) << c.name;
    }
    // Two limits apply in turn: the line of 2047 is accepted whole, then its 2039-character value
    // is cut to the 1023 that the cookie field keeps.
    EXPECT_EQ(std::string(2047 - 8, 'c').substr(0, 1023),
              field(ask("GET /x HTTP/1.0\r\n" + header_line(2047) + "\r\n\r\n").body, "cookie"));
    // At least one line is asked for, not an exact number, because several cases above are refused
    // for the same reason and each may log it.
    EXPECT_LE(1, testkit::count_log_lines(
                     testkit::error_log_path(),
                     "127.0.0.1 - Request line longer than 2047 characters refused"));
    EXPECT_LE(
        1, testkit::count_log_lines(testkit::error_log_path(),
                                    "127.0.0.1 - Header line longer than 2047 characters refused"));
}

TEST_F(Reader, BytesBeyondAsciiPassThroughAndNulBytesEndTheText)
{
    // The NUL is added as a std::string of length 1. Inside the literal it would end the text at
    // the conversion from a C string, and "cd" would not be sent.
    Response r = ask(
        std::string("GET /\xe9\xff\x80 HTTP/1.0\r\nUser-Agent: \x80\xfe\x01\r\nHost: ab") +
        std::string(1, '\0') + "cd\r\n\r\n");
    EXPECT_EQ("/\xe9\xff\x80", field(r.body, "uri"));
    EXPECT_EQ("\x80\xfe\x01", field(r.body, "agent"));
    // "cd" was sent behind the NUL and is dropped from the value, but the header line as a whole
    // is still accepted.
    EXPECT_EQ("ab", field(r.body, "host"));
}

struct RefusalCase {
    const char *name;
    std::string request;
    int status;
    const char *status_line;
    // Kept apart from the reason in the status line because the two can differ: a body over the
    // limit gets the status "413 Content Too Large" and a page headed "413 Bad Request".
    const char *title;
    const char *text;
};

TEST_F(Reader, RefusedRequestsGetTheErrorPageWithTheirOwnStatusAndAreClosed)
{
    // The order of the checks shows in the results. A line needs three words before its method is
    // judged, so the tab case ends in an extra "x": "GET\t/x" counts as one word, and without the
    // "x" there would be two words and a 400 instead of the 501. The length 1048577 is one more
    // than the largest body accepted, and a route that takes no body refuses even 5 bytes.
    const RefusalCase cases[] = {
        {"two words", "GET /\r\n\r\n", 400, "HTTP/1.0 400 Bad Request", "Bad Request",
         "Can't Parse Request."},
        {"leading space", " GET / HTTP/1.0\r\n\r\n", 400, "HTTP/1.0 400 Bad Request", "Bad Request",
         "Can't Parse Request."},
        {"NUL in the request line", std::string("GET /a") + '\0' + "b HTTP/1.0\r\n\r\n", 400,
         "HTTP/1.0 400 Bad Request", "Bad Request", "Can't Parse Request."},
        {"method HTTP defines", "PUT / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405,
         "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed", "That method is not allowed here."},
        {"method HTTP defines, lower case", "delete / HTTP/1.1\r\n\r\n", 405,
         "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed", "That method is not allowed here."},
        {"twelve-letter method", "ABCDEFGHIJKL / HTTP/1.1\r\n\r\n", 501,
         "HTTP/1.1 501 Not Implemented", "Not Implemented", "That method is not implemented."},
        {"tab inside the method", "GET\t/x HTTP/1.0 x\r\n\r\n", 501, "HTTP/1.0 501 Not Implemented",
         "Not Implemented", "That method is not implemented."},
        {"relative URI", "GET index.html HTTP/1.0\r\n\r\n", 400, "HTTP/1.0 400 Bad Request",
         "Bad Request", "Bad filename."},
        {"relative URI of a POST", "POST index.html HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", 400,
         "HTTP/1.0 400 Bad Request", "Bad Request", "Bad filename."},
        {"body one byte above the limit", "POST /body HTTP/1.0\r\nContent-Length: 1048577\r\n\r\n",
         413, "HTTP/1.0 413 Content Too Large", "Bad Request", "Request entity too large."},
        {"body of a huge length", "POST /body HTTP/1.0\r\nContent-Length: 99999999999999\r\n\r\n",
         413, "HTTP/1.0 413 Content Too Large", "Bad Request", "Request entity too large."},
        {"POST to a route that takes no body",
         "POST / HTTP/1.0\r\nContent-Length: 33554431\r\n\r\n", 413,
         "HTTP/1.0 413 Content Too Large", "Content Too Large", "This URL takes no request body."},
        {"GET with a body", "GET /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 413,
         "HTTP/1.1 413 Content Too Large", "Content Too Large", "This URL takes no request body."},
        {"chunked body where none is taken",
         "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 413,
         "HTTP/1.1 413 Content Too Large", "Content Too Large", "This URL takes no request body."},
        {"chunked body where a length is needed",
         "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411,
         "HTTP/1.1 411 Length Required", "Length Required", "A request body needs a Content-Length."},
    };
    for (const auto &c : cases) {
        Client client(port_);
        client.send(c.request);
        Response r = testkit::read_response(client);
        EXPECT_EQ(c.status_line, r.status_line) << c.name;
        EXPECT_EQ("close", testkit::header_value(r, "Connection")) << c.name;
        // Allow belongs to the 405 answers. For the other refusals the expected empty string means
        // that the header is not there.
        EXPECT_EQ(c.status == 405 ? "GET, HEAD, POST" : "", testkit::header_value(r, "Allow"))
            << c.name;
        // The page shows this text twice, in its title and in its H1 heading.
        std::string heading = std::to_string(c.status) + " " + c.title;
        // The page is compared byte for byte, so a change to its markup or to the version in the
        // address line has to be made here as well.
        EXPECT_EQ(
            "<HTML><HEAD><TITLE>" + heading +
                "</TITLE></HEAD>\n"
                "<BODY BGCOLOR=#F0F0F0 TEXT=#000000 LINK=#0000FF ALINK=#0000FF VLINK=#0000FF>\n"
                "<H1>" +
                heading + "</H1>\n" + c.text +
                "\n"
                "<HR>\n<ADDRESS>Tarnweb 0.5.1</ADDRESS>\n</BODY></HTML>\n",
            r.body)
            << c.name;
        // Several cases leave a body unread behind the head, such as "hello" after the GET. If the
        // server went on to parse it as a request, a second answer would turn up here.
        std::string after;
        EXPECT_TRUE(client.ends_within(10, &after)) << c.name;
        EXPECT_EQ("", after) << c.name;
    }
}

TEST_F(Reader, RefusalReachesAClientThatSentMoreThanWasRead)
{
    // The server closes with input still unread; closing then must not reset the
    // connection while the page is still on its way. Repeated, as whether a reset
    // catches the page depends on timing.
    for (int round = 0; round < 200; round++) {
        Client client(port_);
        // The 3000 extra bytes follow a complete head, so the 400 is decided by the first line and
        // does not depend on them.
        client.send("GET /\r\n\r\n" + std::string(3000, 'j'));
        Response r = testkit::read_response(client);
        EXPECT_EQ("HTTP/1.0 400 Bad Request", r.status_line) << round;
        // A page cut short by a reset would hold fewer bytes than its announced length.
        EXPECT_EQ(static_cast<size_t>(r.length), r.body.size()) << round;
        // ASSERT ends the test at the first lost page instead of repeating the failure for the
        // remaining rounds.
        ASSERT_NE(std::string::npos, r.body.find("Can't Parse Request.")) << round;
    }
}

TEST_F(Reader, RefusedBodiesAreLoggedWithTheLimitOrTheRoute)
{
    const std::string large = "127.0.0.1 - Large POST (>1048576 bytes) disallowed";
    const std::string none = "127.0.0.1 - Request body refused: POST /up takes none";
    // Other tests in this suite also send bodies that are too large, so the log may hold such
    // lines already and the increase is what counts.
    int large_before = testkit::count_log_lines(testkit::error_log_path(), large);
    int none_before = testkit::count_log_lines(testkit::error_log_path(), none);
    // Both requests announce the same length, so the route alone decides the message: /body takes
    // bodies and runs into the limit, while /up is turned down whatever the length.
    ask("POST /body HTTP/1.0\r\nContent-Length: 40000000\r\n\r\n");
    ask("POST /up HTTP/1.0\r\nContent-Length: 40000000\r\n\r\n");
    EXPECT_EQ(large_before + 1, testkit::count_log_lines(testkit::error_log_path(), large));
    EXPECT_EQ(none_before + 1, testkit::count_log_lines(testkit::error_log_path(), none));
}

TEST_F(Reader, NegativeContentLengthIsLoggedAndCountsAsZero)
{
    Response r = ask("GET /x HTTP/1.0\r\nContent-Length: -5\r\n\r\n");
    EXPECT_EQ("0", field(r.body, "length"));
    // The value lies below the range of a 32-bit int and is logged as the smallest one,
    // -2147483648. Counted as zero, it also passes on a route that takes no body.
    Response huge = ask("POST /x HTTP/1.0\r\nContent-Length: -99999999999\r\n\r\n");
    EXPECT_EQ("0", field(huge.body, "length"));
    std::string log = testkit::error_log_path();
    // An exact count works without a count beforehand because no other test in this suite sends a
    // negative length. A new test that reuses one of these two values would break it.
    EXPECT_EQ(1, testkit::count_log_lines(
                     log, "ERROR: negative Content-Length of -5 provided by client."));
    EXPECT_EQ(1, testkit::count_log_lines(
                     log, "ERROR: negative Content-Length of -2147483648 provided by client."));
}

TEST_F(Reader, BodyOfARouteThatTakesOneIsReadInPiecesUpToItsLength)
{
    struct BodyCase {
        const char *name;
        std::string request;
        // The numbers are strings because they are compared with the text of the echo page. The
        // second one tells how many reads it took to fetch the body.
        const char *bodylen, *pieces, *body;
    };
    // With piece=4 the 10 bytes arrive as 4, 4 and 2, hence 3 pieces, and an empty body takes no
    // read at all. In the last case the reader must stop after 5 bytes although the next request
    // is already waiting behind them.
    const BodyCase cases[] = {
        {"short body", "POST /body HTTP/1.0\r\nContent-Length: 11\r\n\r\nhello world", "11", "1",
         "hello world"},
        {"no body", "POST /body HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "0", "0", ""},
        {"pieces of 4", "POST /body?piece=4 HTTP/1.0\r\nContent-Length: 10\r\n\r\n0123456789", "10",
         "3", "0123456789"},
        {"bytes after the body stay out of it",
         "POST /body HTTP/1.0\r\nContent-Length: 5\r\n\r\nabcdeGET /next HTTP/1.0\r\n\r\n", "5",
         "1", "abcde"},
    };
    for (const auto &c : cases) {
        Response r = ask(c.request);
        EXPECT_EQ(c.bodylen, field(r.body, "bodylen")) << c.name;
        EXPECT_EQ(c.pieces, field(r.body, "pieces")) << c.name;
        EXPECT_EQ(c.body, field(r.body, "body")) << c.name;
    }
}

TEST_F(Reader, BodyOfTheLargestAcceptedLengthIsRead)
{
    // The limit itself is accepted. One byte more is refused with 413 in the test of the error
    // pages.
    const size_t largest = 1048576;
    Client client(port_);
    client.send("POST /body HTTP/1.0\r\nContent-Length: " + std::to_string(largest) + "\r\n\r\n");
    client.send(std::string(largest, 'p'));
    // A longer wait than by default, as a whole mebibyte has to cross the connection before the
    // answer comes.
    Response r = testkit::read_response(client, 30);
    EXPECT_EQ(std::to_string(largest), field(r.body, "bodylen"));
}

TEST_F(Reader, PipelinedRequestsWaitInTheBufferAndAreEachAnswered)
{
    // HTTP/1.1 keeps the connection; all three requests in one send, the
    // body of the second right before the third.
    Client client(port_);
    client.send("GET /echo?one HTTP/1.1\r\n\r\n"
                "POST /body HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
                "GET /echo?three HTTP/1.1\r\nHost: last\r\nConnection: close\r\n\r\n");
    // The answers must come in the order of the requests. Reading more than 3 bytes for the second
    // one's body would eat into the third request line, and its query would come out wrong.
    Response first = testkit::read_response(client);
    EXPECT_EQ("one", field(first.body, "query"));
    Response second = testkit::read_response(client);
    EXPECT_EQ("abc", field(second.body, "body"));
    Response third = testkit::read_response(client);
    EXPECT_EQ("three", field(third.body, "query"));
    EXPECT_EQ("last", field(third.body, "host"));
    // The third request asked for "Connection: close", which is what ends the stream here.
    EXPECT_TRUE(client.ends_within(10));
}

struct CutLineCase {
    const char *name;
    std::vector<std::string> pieces;  // sent one after another, 20 ms apart
    // Limit on the bytes per read, line end included. It and the count are strings because they
    // are pasted into the query.
    const char *max;
    const char *count;
    std::vector<std::string> lines;  // "result:text" for each line read
};

TEST_F(Reader, LinesAreCutAtTheReadersLimitAndAcrossReceivesAsBefore)
{
    const std::string head = "GET /lines?max=";
    // With max=5, "abcdefgh\n" comes back as 5 bytes "abcde" and then 4 bytes "fgh\n", while
    // "abcd\n" is exactly 5 and stays whole. A CR and its LF may come in separate receives and
    // still end one line of 6 bytes. If the stream ends after "tail", the result is the negated
    // count, -4, and the next read gives 0.
    const CutLineCase cases[] = {
        {"whole lines", {"ab\ncd\r\n"}, "10", "2", {"3:ab\n", "4:cd\r\n"}},
        {"a line cut at max, the rest read next", {"abcdefgh\n"}, "5", "2", {"5:abcde", "4:fgh\n"}},
        {"a line of exactly max with its feed", {"abcd\n"}, "5", "1", {"5:abcd\n"}},
        {"a line split across receives",
         {"ab", "c", "d\r", "\nnext\n"},
         "10",
         "2",
         {"6:abcd\r\n", "5:next\n"}},
        {"the end of the stream mid-line", {"tail"}, "10", "2", {"-4:tail", "0:"}},
    };
    for (const auto &c : cases) {
        Client client(port_);
        client.send(head + c.max + "&count=" + c.count + " HTTP/1.0\r\n\r\n");
        for (const auto &piece : c.pieces) {
            // The pause makes it likely that the server receives the pieces one by one. Sent back
            // to back, they could be joined into one receive and the split would go untested.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            client.send(piece);
        }
        // The name of the case decides this, so renaming it would leave the stream open and the
        // reader waiting for more input.
        if (std::string(c.name).find("end of the stream") != std::string::npos)
            client.shutdown_write();
        Response r = testkit::read_response(client);
        // Each result is printed as "line0=6:..." and closed by a bar. The offset 6 is the length
        // of "line0=", so it fits single-digit indexes. Comparing the bar too shows that the text
        // does not run on.
        for (size_t i = 0; i < c.lines.size(); i++)
            EXPECT_EQ(c.lines[i] + "|",
                      r.body.substr(r.body.find("line" + std::to_string(i) + "=") + 6,
                                    c.lines[i].size() + 1))
                << c.name << " line " << i;
    }
}

TEST_F(Reader, PeerThatLeavesBeforeTheRequestIsCompleteGetsNothingAndFreesItsSlot)
{
    const std::pair<const char *, std::string> cases[] = {
        {"before a request line", ""},
        {"with a POST body shorter than its length",
         "POST /body HTTP/1.0\r\nContent-Length: 20\r\n\r\n0123456789"},
    };
    for (const auto &c : cases) {
        Client client(port_);
        client.send(c.second);
        // Just the sending side is closed. The client can still receive, so a reply sent by
        // mistake would be noticed.
        client.shutdown_write();
        std::string received;
        EXPECT_TRUE(client.ends_within(10, &received)) << c.first;
        EXPECT_EQ("", received) << c.first;
        // Waiting inside the loop ties a slot that stays busy to the case that caused it.
        EXPECT_TRUE(testkit::wait_until_idle()) << c.first;
    }
}

TEST_F(Reader, PeerThatLeavesMidHeadersIsAnsweredWithWhatArrived)
{
    Client client(port_);
    // The request line is complete and the Host line lacks its end. The end of the stream then
    // finishes the head, and the partial value "ha" counts.
    client.send("GET /cut HTTP/1.0\r\nHost: ha");
    client.shutdown_write();
    Response r = testkit::read_response(client);
    EXPECT_EQ("/cut", field(r.body, "uri"));
    EXPECT_EQ("ha", field(r.body, "host"));
    EXPECT_TRUE(client.ends_within(10));
}

TEST_F(Reader, PeerThatVanishesMidRequestLeavesOtherConnectionsUnharmed)
{
    Client bystander(port_);
    // The head is left open on purpose, so this connection holds its slot and half-filled fields
    // while the others come and go.
    bystander.send("GET /by HTTP/1.1\r\nHost: first\r\n");
    {
        Client leaver(port_);
        leaver.send("GET /gone HTTP/1.1\r\nCookie: half");
    }  // closed mid-request
    {
        Client leaver(port_);
        leaver.send("POST /gone HTTP/1.0\r\nContent-Length: 100\r\n\r\nonly part");
    }  // closed mid-body
    // The one slot still busy is the bystander's, so both leavers have been cleaned up before its
    // request goes on.
    ASSERT_TRUE(testkit::wait_for([] { return testkit::busy_slots() == 1; }, 10));
    bystander.send("User-Agent: still here\r\n\r\n");
    Response r = testkit::read_response(bystander);
    // Fields sent before and after the others left must all be the bystander's own, with nothing
    // of "/gone" or the half cookie among them.
    EXPECT_EQ("/by", field(r.body, "uri"));
    EXPECT_EQ("first", field(r.body, "host"));
    EXPECT_EQ("still here", field(r.body, "agent"));
}

}  // namespace
