// The request reader over loopback: what it makes of request lines, headers
// and POST bodies, what it refuses with which page, and hostile input.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client.h"
#include "tarnweb_private.h"
#include "test_server.h"

using namespace tarnweb;

namespace {

using testkit::Client;
using testkit::field;
using testkit::Response;

class Reader : public ::testing::Test {
protected:
    static void SetUpTestSuite() { port_ = testkit::start_server(); }
    void SetUp() override { ASSERT_TRUE(testkit::wait_until_idle()); }

    static Response ask(const std::string &bytes) { return testkit::fetch(port_, bytes); }

    static int port_;
};
int Reader::port_ = 0;

struct ParseCase {
    const char *name;
    std::string request;
    std::vector<std::pair<const char *, std::string>> fields;  // expected echo fields
};

TEST_F(Reader, RequestLinesAndHeadersFillTheirFields)
{
    const ParseCase cases[] = {
        {"plain request", "GET /cam.jpg HTTP/1.1\r\n\r\n",
         {{"method", "GET"}, {"uri", "/cam.jpg"}, {"protocol", "HTTP/1.1"}, {"query", ""}, {"addr", "127.0.0.1"}}},
        {"lower-case method", "get /x HTTP/1.0\r\n\r\n", {{"method", "GET"}, {"uri", "/x"}}},
        {"query", "GET /a.jpg?t=5 HTTP/1.1\r\n\r\n", {{"uri", "/a.jpg?t=5"}, {"query", "t=5"}}},
        {"query after the first ?", "GET /a?b?c HTTP/1.1\r\n\r\n", {{"query", "b?c"}}},
        {"blank lines first", "\r\n\r\nGET /x HTTP/1.0\r\n\r\n", {{"uri", "/x"}}},
        {"bare line feeds", "GET /lf HTTP/1.0\nHost: h\n\n", {{"uri", "/lf"}, {"host", "h"}}},
        {"runs of white space", "GET \t /x   HTTP/1.0\r\n\r\n", {{"uri", "/x"}, {"protocol", "HTTP/1.0"}}},
        {"words after the third", "GET /x HTTP/1.0 and more\r\n\r\n", {{"protocol", "HTTP/1.0"}}},
        {"every header",
         "GET /x HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 12\r\nCookie: a=1; b=2\r\n"
         "Host: cam.local:8080\r\nIf-Modified-Since: Sun, 09 Sep 2001 01:46:40 GMT\r\nUser-Agent: tester/1\r\n"
         "Accept: */*\r\n\r\n",
         {{"connection", "keep-alive"},
          {"length", "12"},
          {"cookie", "a=1; b=2"},
          {"host", "cam.local:8080"},
          {"since", "Sun, 09 Sep 2001 01:46:40 GMT"},
          {"agent", "tester/1"}}},
        {"header names in any case", "GET /x HTTP/1.0\r\nhost: lower\r\nUSER-AGENT: upper\r\n\r\n",
         {{"host", "lower"}, {"agent", "upper"}}},
        {"no space after the colon", "GET /x HTTP/1.0\r\nHost:tight\r\n\r\n", {{"host", ""}}},
        {"the later of two", "GET /x HTTP/1.0\r\nHost: first\r\nHost: second\r\n\r\n", {{"host", "second"}}},
        {"length read like atoi", "GET /x HTTP/1.0\r\nContent-Length:   12abc\r\n\r\n", {{"length", "12"}}},
        {"length without digits", "GET /x HTTP/1.0\r\nContent-Length: abc\r\n\r\n", {{"length", "0"}}},
        {"huge length saturates", "GET /x HTTP/1.0\r\nContent-Length: 99999999999999999999\r\n\r\n",
         {{"length", "2147483647"}}},
    };
    for (const auto &c : cases) {
        Response r = ask(c.request);
        EXPECT_EQ("HTTP/1.", r.status_line.substr(0, 7)) << c.name;
        for (const auto &expected : c.fields)
            EXPECT_EQ(expected.second, field(r.body, expected.first)) << c.name << ": " << expected.first;
    }
}

struct BoundCase {
    const char *header;
    const char *key;
    size_t capacity;
};

TEST_F(Reader, OverlongValuesAreCutToTheirFields)
{
    const BoundCase cases[] = {
        {"Connection", "connection", 127}, {"Cookie", "cookie", 1023}, {"Host", "host", 63},
        {"If-Modified-Since", "since", 63}, {"User-Agent", "agent", 127},
    };
    for (const auto &c : cases) {
        std::string value(1500, 'v');
        Response r = ask("GET /x HTTP/1.0\r\n" + std::string(c.header) + ": " + value + "\r\n\r\n");
        EXPECT_EQ(std::string(c.capacity, 'v'), field(r.body, c.key)) << c.header;
    }
}

TEST_F(Reader, OverlongRequestWordsAreCutWithoutSpillingIntoTheNextWord)
{
    std::string uri = "/" + std::string(1500, 'u');
    Response r = ask("GET " + uri + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(uri.substr(0, 1023), field(r.body, "uri"));
    EXPECT_EQ("HTTP/1.1", field(r.body, "protocol"));

    Response m = ask("GETTINGLONG " + uri + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ("HTTP/1.1 501 Not Implemented", m.status_line);

    Response q = ask("GET /q?" + std::string(1500, 'q') + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(std::string(1020, 'q'), field(q.body, "query"));  // what the URI field kept after "/q?"
}

TEST_F(Reader, LineLongerThan2047CharactersIsReadInPieces)
{
    // The first 2047 characters form the request line; the rest becomes a header line.
    std::string line = "GET /x HTTP/1.0 ";
    line += std::string(2047 - line.size(), 'p');
    Response r = ask(line + "Host: overflow\r\n\r\n");
    EXPECT_EQ("/x", field(r.body, "uri"));
    EXPECT_EQ("overflow", field(r.body, "host"));

    std::string header = "Cookie: " + std::string(2039, 'c');  // 2047 characters
    Response h = ask("GET /x HTTP/1.0\r\n" + header + "User-Agent: tail\r\n\r\n");
    EXPECT_EQ(std::string(1023, 'c'), field(h.body, "cookie"));
    EXPECT_EQ("tail", field(h.body, "agent"));
}

TEST_F(Reader, BytesBeyondAsciiPassThroughAndNulBytesEndTheText)
{
    Response r = ask(std::string("GET /\xe9\xff\x80 HTTP/1.0\r\nUser-Agent: \x80\xfe\x01\r\nHost: ab") +
                     std::string(1, '\0') + "cd\r\n\r\n");
    EXPECT_EQ("/\xe9\xff\x80", field(r.body, "uri"));
    EXPECT_EQ("\x80\xfe\x01", field(r.body, "agent"));
    EXPECT_EQ("ab", field(r.body, "host"));
}

struct RefusalCase {
    const char *name;
    std::string request;
    int status;
    const char *status_line;
    const char *title;
    const char *text;
};

TEST_F(Reader, RefusedRequestsGetTheErrorPageWithTheirOwnStatusAndAreClosed)
{
    const RefusalCase cases[] = {
        {"two words", "GET /\r\n\r\n", 400, "HTTP/1.0 400 Bad Request", "Bad Request", "Can't Parse Request."},
        {"leading space", " GET / HTTP/1.0\r\n\r\n", 400, "HTTP/1.0 400 Bad Request", "Bad Request",
         "Can't Parse Request."},
        {"NUL in the request line", std::string("GET /a") + '\0' + "b HTTP/1.0\r\n\r\n", 400,
         "HTTP/1.0 400 Bad Request", "Bad Request", "Can't Parse Request."},
        {"method HTTP defines", "PUT / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405,
         "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed", "That method is not allowed here."},
        {"method HTTP defines, lower case", "delete / HTTP/1.1\r\n\r\n", 405,
         "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed", "That method is not allowed here."},
        {"twelve-letter method", "ABCDEFGHIJKL / HTTP/1.1\r\n\r\n", 501, "HTTP/1.1 501 Not Implemented",
         "Not Implemented", "That method is not implemented."},
        {"tab inside the method", "GET\t/x HTTP/1.0 x\r\n\r\n", 501, "HTTP/1.0 501 Not Implemented",
         "Not Implemented", "That method is not implemented."},
        {"relative URI", "GET index.html HTTP/1.0\r\n\r\n", 400, "HTTP/1.0 400 Bad Request", "Bad Request",
         "Bad filename."},
        {"relative URI of a POST", "POST index.html HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", 400,
         "HTTP/1.0 400 Bad Request", "Bad Request", "Bad filename."},
        {"POST of 32 MiB", "POST /up HTTP/1.0\r\nContent-Length: 33554432\r\n\r\n", 413,
         "HTTP/1.0 413 Content Too Large", "Bad Request", "Request entity too large."},
        {"POST of a huge length", "POST /up HTTP/1.0\r\nContent-Length: 99999999999999\r\n\r\n", 413,
         "HTTP/1.0 413 Content Too Large", "Bad Request", "Request entity too large."},
    };
    for (const auto &c : cases) {
        Client client(port_);
        client.send(c.request);
        Response r = testkit::read_response(client);
        EXPECT_EQ(c.status_line, r.status_line) << c.name;
        EXPECT_EQ("close", testkit::header_value(r, "Connection")) << c.name;
        EXPECT_EQ(c.status == 405 ? "GET, HEAD, POST" : "", testkit::header_value(r, "Allow")) << c.name;
        std::string heading = std::to_string(c.status) + " " + c.title;
        EXPECT_EQ("<HTML><HEAD><TITLE>" + heading + "</TITLE></HEAD>\n"
                  "<BODY BGCOLOR=#F0F0F0 TEXT=#000000 LINK=#0000FF ALINK=#0000FF VLINK=#0000FF>\n"
                  "<H1>" + heading + "</H1>\n" + c.text + "\n"
                  "<HR>\n<ADDRESS>Tarnweb 0.5.1</ADDRESS>\n</BODY></HTML>\n",
                  r.body)
            << c.name;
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
        client.send("GET /\r\n\r\n" + std::string(3000, 'j'));
        Response r = testkit::read_response(client);
        EXPECT_EQ("HTTP/1.0 400 Bad Request", r.status_line) << round;
        EXPECT_EQ(static_cast<size_t>(r.length), r.body.size()) << round;
        ASSERT_NE(std::string::npos, r.body.find("Can't Parse Request.")) << round;
    }
}

TEST_F(Reader, LargePostIsLoggedWithTheLimit)
{
    const std::string line = "127.0.0.1 - Large POST (>33554432 bytes) disallowed";
    int before = testkit::count_log_lines(testkit::error_log_path(), line);
    ask("POST /up HTTP/1.0\r\nContent-Length: 40000000\r\n\r\n");
    EXPECT_EQ(before + 1, testkit::count_log_lines(testkit::error_log_path(), line));
}

TEST_F(Reader, NegativeContentLengthIsLoggedAndCountsAsZero)
{
    Response r = ask("GET /x HTTP/1.0\r\nContent-Length: -5\r\n\r\n");
    EXPECT_EQ("0", field(r.body, "length"));
    Response huge = ask("POST /x HTTP/1.0\r\nContent-Length: -99999999999\r\n\r\n");
    EXPECT_EQ("0", field(huge.body, "length"));
    EXPECT_EQ("0", field(huge.body, "bodylen"));
    std::string log = testkit::error_log_path();
    EXPECT_EQ(1, testkit::count_log_lines(log, "ERROR: negative Content-Length of -5 provided by client."));
    EXPECT_EQ(1, testkit::count_log_lines(log, "ERROR: negative Content-Length of -2147483648 provided by client."));
}

TEST_F(Reader, PostBodyIsReadIntoTheSlotsBuffer)
{
    Response r = ask("POST /form HTTP/1.0\r\nContent-Length: 11\r\n\r\nhello world");
    EXPECT_EQ("POST", field(r.body, "method"));
    EXPECT_EQ("1", field(r.body, "post"));
    EXPECT_EQ("hello world", field(r.body, "body"));
    EXPECT_EQ("1", field(r.body, "spare_zero"));
}

TEST_F(Reader, PostOfLengthZeroReadsNoBodyAndHolds1024ZeroBytes)
{
    Response r = ask("POST /form HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ("1", field(r.body, "post"));
    EXPECT_EQ("0", field(r.body, "bodylen"));
    EXPECT_EQ("1", field(r.body, "spare_zero"));
}

TEST_F(Reader, BytesSentRightAfterTheBodyAreTheNextRequest)
{
    Client client(port_);
    client.send("POST /form HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcdeGET /next HTTP/1.0\r\n\r\n");
    Response r = testkit::read_response(client);
    EXPECT_EQ("abcde", field(r.body, "body"));
    EXPECT_EQ("1", field(r.body, "spare_zero"));
    Response next = testkit::read_response(client);
    EXPECT_EQ("/next", field(next.body, "uri"));
}

TEST_F(Reader, PostOfTheLargestAcceptedLengthIsRead)
{
    const size_t largest = 33554431;
    Client client(port_);
    client.send("POST /big HTTP/1.0\r\nContent-Length: " + std::to_string(largest) + "\r\n\r\n");
    client.send(std::string(largest, 'p'));
    Response r = testkit::read_response(client, 30);
    EXPECT_EQ(std::to_string(largest), field(r.body, "bodylen"));
}

TEST_F(Reader, PeerThatLeavesBeforeTheRequestIsCompleteGetsNothingAndFreesItsSlot)
{
    const std::pair<const char *, std::string> cases[] = {
        {"before a request line", ""},
        {"with a POST body shorter than its length", "POST /form HTTP/1.0\r\nContent-Length: 20\r\n\r\n0123456789"},
    };
    for (const auto &c : cases) {
        Client client(port_);
        client.send(c.second);
        client.shutdown_write();
        std::string received;
        EXPECT_TRUE(client.ends_within(10, &received)) << c.first;
        EXPECT_EQ("", received) << c.first;
        EXPECT_TRUE(testkit::wait_until_idle()) << c.first;
    }
}

TEST_F(Reader, PeerThatLeavesMidHeadersIsAnsweredWithWhatArrived)
{
    Client client(port_);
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
    bystander.send("GET /by HTTP/1.1\r\nHost: first\r\n");
    {
        Client leaver(port_);
        leaver.send("GET /gone HTTP/1.1\r\nCookie: half");
    }  // closed mid-request
    {
        Client leaver(port_);
        leaver.send("POST /gone HTTP/1.0\r\nContent-Length: 100\r\n\r\nonly part");
    }  // closed mid-body
    ASSERT_TRUE(testkit::wait_for([] { return testkit::busy_slots() == 1; }, 10));
    bystander.send("User-Agent: still here\r\n\r\n");
    Response r = testkit::read_response(bystander);
    EXPECT_EQ("/by", field(r.body, "uri"));
    EXPECT_EQ("first", field(r.body, "host"));
    EXPECT_EQ("still here", field(r.body, "agent"));
}

}  // namespace
