// The response writer seen from a client over loopback: header blocks, the
// keep-alive decision, buffering and its flush threshold, error pages, and
// sends that come back short or fail.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "client.h"
#include "dispatcher.h"
#include "seam.h"
#include "tarnweb_private.h"
#include "test_server.h"

using namespace tarnweb;

namespace {

using testkit::Client;
using testkit::fetch;
using testkit::header_value;
using testkit::Response;

const char *const kFirefox =
    "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0";
// Ends a body that only the connection's end delimits (a reply without a length).
const std::string kEnd = "\r\n\r\n";

// The tests share the process's one server, started with the default options. SetUp waits until
// all slots are free, because several tests look at the connection table, count sends or swap a
// system call, and a connection left over from the test before would disturb them.
class Writer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { port_ = testkit::start_server(); }
    void SetUp() override { ASSERT_TRUE(testkit::wait_until_idle()); }

    // Extra headers must each end in CRLF, since the blank line that closes the head is added
    // directly after them. With the defaults, "/echo" becomes "GET /echo HTTP/1.0", a line end and
    // a blank line.
    static std::string request(const std::string &target, const std::string &protocol = "HTTP/1.0",
                               const std::string &headers = "")
    {
        return "GET " + target + " " + protocol + "\r\n" + headers + "\r\n";
    }
    // Ends in CRLF, as the headers argument of request requires.
    static std::string keepalive_headers(const char *agent = kFirefox)
    {
        return std::string("Connection: Keep-Alive\r\nUser-Agent: ") + agent + "\r\n";
    }

    // The Date value of a reply, checked to be a well-formed date of the last minutes.
    static std::string checked_date(const Response &r, const char *name = "Date")
    {
        // The date is handed back so that callers can put it into the expected head and compare
        // the whole block, although the moment of the reply is not known beforehand.
        std::string date = header_value(r, name);
        long when = testkit::parse_http_date(date);
        EXPECT_GT(when, 0) << name << ": " << date;
        // The difference is taken without its sign, so a date five minutes ahead fails just like
        // one five minutes behind.
        EXPECT_LT(std::labs(when - static_cast<long>(time(nullptr))), 300) << name << ": " << date;
        return date;
    }

    static int port_;
};
int Writer::port_ = 0;

// The head is compared as one string, so the order and spelling of the lines count as well as
// their values. Content-Length is the 5 bytes of "hello" counted by the server, as the request
// passes no l, and m=1000000000 turns into the Last-Modified line.
TEST_F(Writer, SendHeaderAndFlushGiveTheFullHeaderBlockOfANonCacheableReply)
{
    Client client(port_);
    client.send(
        request("/header?s=404&t=image/png&m=1000000000&b=hello", "HTTP/1.1", keepalive_headers()));
    Response r = testkit::read_response(client);
    std::string date = checked_date(r);
    EXPECT_EQ("HTTP/1.1 404 Not Found\r\n"
              "Cache-Control: no-store\r\n"
              "Connection: Keep-Alive\r\n"
              "Content-Length: 5\r\n"
              "Date: " +
                  date +
                  "\r\n"
                  "Expires: " +
                  date +
                  "\r\n"
                  "Last-Modified: Sun, 09 Sep 2001 01:46:40 GMT\r\n"
                  "Pragma: no-cache\r\n"
                  "Server: Tarnweb 0.5.1\r\n"
                  "Content-Type: image/png\r\n\r\n",
              r.head);
    EXPECT_EQ("hello", r.body);
}

TEST_F(Writer, SendHeaderOfACacheableReplyHasPublicCachingAndNoExpiresLine)
{
    Response r = fetch(port_, request("/header?c=1&s=0&b=hello"));
    std::string date = checked_date(r);
    EXPECT_EQ("HTTP/1.0 200 OK\r\n"
              "Cache-Control: public\r\n"
              "Connection: close\r\n"
              "Content-Length: 5\r\n"
              "Date: " +
                  date +
                  "\r\n"
                  "Pragma: public\r\n"
                  "Server: Tarnweb 0.5.1\r\n"
                  "Content-Type: text/plain\r\n\r\n",
              r.head);
    EXPECT_EQ("hello", r.body);
}

// One query string sent to both header routes, with the type expected from each; the two differ
// when the type is empty.
struct ContentTypeCase {
    const char *query;
    const char *content_type;       // send_header
    const char *file_content_type;  // send_fileheader
};

TEST_F(Writer, ContentTypeFollowsTheExtraHeaderArgument)
{
    const ContentTypeCase cases[] = {
        {"x=1&t=image/jpeg", "image/jpeg", "image/jpeg"},
        {"x=0&t=image/jpeg", "text/html", "text/html"},  // no extra header: always HTML
        {"x=1&t=", "text/plain", ""},  // the header model announces an empty type as plain text
    };
    for (const auto &c : cases) {
        Response r = fetch(port_, request(std::string("/header?") + c.query));
        EXPECT_EQ(c.content_type, header_value(r, "Content-Type")) << c.query;
        Response f = fetch(port_, request(std::string("/fileheader?") + c.query));
        EXPECT_EQ(c.file_content_type, header_value(f, "Content-Type")) << c.query;
    }
}

struct ProtocolCase {
    const char *requested;
    const char *status_line;
};

// The protocol name is matched without regard to case, and a name the server does not know is
// answered as HTTP/1.0. Each case goes through both header writers, so a change to one that the
// other lacks shows up here.
TEST_F(Writer, StatusLineTakesHttp11OnlyFromARequestThatNamesIt)
{
    const ProtocolCase cases[] = {
        {"HTTP/1.1", "HTTP/1.1 200 OK"},
        {"http/1.1", "HTTP/1.1 200 OK"},
        {"HTTP/1.0", "HTTP/1.0 200 OK"},
        {"FOO/2.0", "HTTP/1.0 200 OK"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.status_line, fetch(port_, request("/header", c.requested)).status_line)
            << c.requested;
        EXPECT_EQ(c.status_line, fetch(port_, request("/fileheader", c.requested)).status_line)
            << c.requested;
    }
}

struct StatusCase {
    int status;
    const char *status_line;
};

// Status 0 means the default, 200. The requests are HTTP/1.0, so that is the version in each
// expected line.
TEST_F(Writer, StatusLineCarriesTheCodeAndItsReasonPhrase)
{
    const StatusCase cases[] = {
        {0, "HTTP/1.0 200 OK"},
        {200, "HTTP/1.0 200 OK"},
        {304, "HTTP/1.0 304 Not Modified"},
        {404, "HTTP/1.0 404 Not Found"},
        {500, "HTTP/1.0 500 Internal Server Error"},
    };
    for (const auto &c : cases) {
        std::string query = "?s=" + std::to_string(c.status);
        EXPECT_EQ(c.status_line, fetch(port_, request("/header" + query)).status_line);
        EXPECT_EQ(c.status_line, fetch(port_, request("/fileheader" + query)).status_line);
    }
}

// An empty connection means that the request carries no Connection header at all; decided is the
// value the reply must announce.
struct KeepAliveCase {
    const char *protocol;
    const char *connection;
    const char *decided;
};

// The table fixes these rules: HTTP/1.1 keeps the connection unless told to close, other protocols
// close it unless asked to keep it, and close wins over Keep-Alive in the same list. List items
// are compared whole, without case and without the blanks around them, so "TE,  Keep-Alive " keeps
// the connection and "Keep-Aliveish" does not.
TEST_F(Writer, EveryHttp11ClientAndAnHttp10ClientAskingForItKeepTheConnection)
{
    const KeepAliveCase cases[] = {
        {"HTTP/1.1", "", "Keep-Alive"},
        {"HTTP/1.1", "Keep-Alive", "Keep-Alive"},
        {"http/1.1", "keep-alive", "Keep-Alive"},
        {"HTTP/1.1", "Upgrade, TE", "Keep-Alive"},
        {"HTTP/1.1", "close", "close"},
        {"HTTP/1.1", "TE, CLOSE", "close"},
        {"HTTP/1.0", "Keep-Alive", "Keep-Alive"},
        {"HTTP/1.0", "keep-ALIVE", "Keep-Alive"},
        {"HTTP/1.0", "TE,  Keep-Alive ", "Keep-Alive"},
        {"HTTP/1.0", "Keep-Alive, close", "close"},
        {"HTTP/1.0", "Keep-Aliveish", "close"},
        {"HTTP/1.0", "", "close"},
        {"FOO/2.0", "", "close"},
    };
    for (const auto &c : cases) {
        std::string headers = std::string("User-Agent: ") + kFirefox + "\r\n";
        if (c.connection[0])
            headers += std::string("Connection: ") + c.connection + "\r\n";
        Client client(port_);
        client.send(request("/echo?first", c.protocol, headers));
        Response r = testkit::read_response(client);
        EXPECT_EQ(c.decided, header_value(r, "Connection")) << c.protocol << " / " << c.connection;

        if (std::string(c.decided) == "Keep-Alive") {
            // The next request on the same connection gets a fresh request record.
            client.send(request("/echo?second", "HTTP/1.0", "Host: again\r\n"));
            Response next = testkit::read_response(client);
            EXPECT_EQ("1", testkit::field(next.body, "fresh"));
            EXPECT_EQ("second", testkit::field(next.body, "query"));
            EXPECT_EQ("again", testkit::field(next.body, "host"));
            // The first request did send a User-Agent, so a value here would be left over from its
            // record.
            EXPECT_EQ("", testkit::field(next.body, "agent"));
            // HTTP/1.0 without a Connection header closes, so the end check below holds for the
            // kept connections too.
            EXPECT_EQ("close", header_value(next, "Connection"));
        }
        std::string after;
        EXPECT_TRUE(client.ends_within(10, &after)) << "connection left open after Close";
        // Bytes found here would lie beyond the Content-Length that the last reply announced.
        EXPECT_EQ("", after) << "bytes after the announced length";
    }
}

// All four requests leave in one piece before a reply is read, so the server has to keep what it
// received beyond one head and take the next request from there. The last one asks for close,
// which lets the test see the end of the stream.
TEST_F(Writer, PipelinedRequestsAreAnsweredInOrderEachWithExactlyItsLength)
{
    Client client(port_);
    std::string pipeline;
    for (const char *query : {"one", "two", "three"})
        pipeline += request(std::string("/echo?") + query, "HTTP/1.1");
    pipeline += request("/header?b=last", "HTTP/1.1", "Connection: close\r\n");
    client.send(pipeline);
    for (const char *query : {"one", "two", "three"}) {
        Response r = testkit::read_response(client);
        // Fatal, because without a length there is no telling where this reply stops and the next
        // begins.
        ASSERT_TRUE(r.has_length) << query;
        EXPECT_EQ("Keep-Alive", header_value(r, "Connection"));
        EXPECT_EQ(query, testkit::field(r.body, "query"));
        EXPECT_EQ("1", testkit::field(r.body, "fresh"));
    }
    Response last = testkit::read_response(client);
    EXPECT_EQ("close", header_value(last, "Connection"));
    EXPECT_EQ("last", last.body);
    std::string after;
    EXPECT_TRUE(client.ends_within(10, &after));
    EXPECT_EQ("", after);
}

TEST_F(Writer, AnIdleKeptAliveConnectionCountsAsWaitingForARequest)
{
    Client client(port_);
    client.send(request("/echo?first", "HTTP/1.1"));
    ASSERT_TRUE(testkit::read_response(client).has_length);
    // Looks through the whole table from the test's thread while connection threads run, hence the
    // atomic load. The socket is tested first, so slots without a positive descriptor are not
    // asked; a result above 0 counts as waiting.
    auto waiting = [] {
        for (int sid = 0; sid < config.server_maxconn; sid++)
            if (__atomic_load_n(&conn[sid].socket, __ATOMIC_ACQUIRE) > 0 &&
                waiting_for_request_since(&conn[sid]) > 0)
                return true;
        return false;
    };
    // Polled, because the client can have the full reply before the connection thread is back at
    // waiting for the next request.
    EXPECT_TRUE(testkit::wait_for(waiting, 5));
    client.send(request("/wait?ms=-1", "HTTP/1.1"));
    // Serving a request (here: waiting for an event of its own) is not waiting for one.
    ASSERT_TRUE(testkit::wait_for([] { return testkit::wait_route.waiting.load() == 1; }, 5));
    // One look is enough here: the route has counted itself as waiting, so the connection is known
    // to be inside its request.
    EXPECT_FALSE(waiting());
    // With ms=-1 the route has no deadline, so this wake-up is what lets the reply come.
    testkit::signal_wait_route();
    EXPECT_EQ("woken", testkit::field(testkit::read_response(client).body, "result"));
}

// A header block with its dates blanked: two replies a second apart compare equal.
std::string without_dates(const std::string &head)
{
    // The match stops before the carriage return, which keeps the line ends, and $1 puts the name
    // back: "Date: Sun, 09 Sep 2001 01:46:40 GMT" becomes "Date: -". A date line present in one
    // head and absent from the other still makes them differ.
    return std::regex_replace(head, std::regex("(Date|Expires|Last-Modified): [^\r]*"), "$1: -");
}

// Each target is fetched with GET and then with HEAD, and the two heads must agree apart from
// their dates. The targets cover the ways a reply can leave the server, since each has to suppress
// the body while announcing the same things.
TEST_F(Writer, HeadGetsTheHeaderOfTheGetReplyAndNoBody)
{
    const char *const targets[] = {
        "/header?b=hello",             // buffered, its length announced
        "/header?b=abc&f=1",           // flushed early: no length, the connection's end delimits it
        "/fileheader?l=5&b=ABCDE",     // header first, then the body raw
        "/fileheader?b=ABCDE",         // raw body without a length
        "/fileheader?s=304&l=5&b=",    // no body at all
        "/error?s=404&t=Not%20Found",  // the error page, which closes
        "/fill?n=300000&chunk=2046",   // long enough to go out over several flushes
    };
    for (const char *target : targets) {
        // Both requests ask for close, so the Connection lines can agree and the HEAD connection
        // ends, which shows that no body follows.
        Response get = fetch(port_, request(target, "HTTP/1.1", "Connection: close\r\n"));
        Client client(port_);
        client.send("HEAD " + std::string(target) + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        // Reads the head alone: a Content-Length in a HEAD reply announces bytes that do not come.
        Response head = testkit::read_head(client);
        EXPECT_EQ(without_dates(get.head), without_dates(head.head)) << target;
        std::string body;
        EXPECT_TRUE(client.ends_within(10, &body)) << target;
        EXPECT_EQ("", body) << target;
    }
}

// The GET is sent together with the HEAD, so its reply follows directly on the head. The length
// still says 5, and if "hello" were sent after all it would run into the next status line.
TEST_F(Writer, HeadOnAKeptAliveConnectionLeavesItReadyForTheNextRequest)
{
    Client client(port_);
    client.send("HEAD /header?b=hello HTTP/1.1\r\n\r\n" + request("/echo?after", "HTTP/1.1"));
    Response head = testkit::read_head(client);
    EXPECT_EQ("5", header_value(head, "Content-Length"));
    EXPECT_EQ("Keep-Alive", header_value(head, "Connection"));
    Response next = testkit::read_response(client);
    EXPECT_EQ("HTTP/1.1 200 OK", next.status_line) << "the HEAD reply carried body bytes";
    EXPECT_EQ("after", testkit::field(next.body, "query"));
}

// The connection may take a slot that earlier tests have used, so the record must be reset before
// the first request as well as between requests.
TEST_F(Writer, FirstRequestOfAConnectionAlsoGetsAFreshRecord)
{
    Response r = fetch(port_, request("/echo"));
    EXPECT_EQ("1", testkit::field(r.body, "fresh"));
}

TEST_F(Writer, ReplyFlushedBeforeItIsCompleteHasNoLengthAndCloses)
{
    Client client(port_);
    client.send(request("/header?b=abc&f=1", "HTTP/1.1"));
    Response r = testkit::read_response(client);
    EXPECT_FALSE(r.has_length);
    EXPECT_EQ("close", header_value(r, "Connection"));
    EXPECT_EQ("abc" + kEnd, r.body);
}

TEST_F(Writer, ReplyWithoutStatusGoesOutWithoutAnyHeaderAndKeepsTheConnection)
{
    Client client(port_);
    client.send(request("/nostatus"));
    // There is no head to parse and the connection stays open, so the test reads an exact count: 5
    // bytes of "plain" and 4 of kEnd.
    EXPECT_EQ("plain" + kEnd, client.read_exact(5 + kEnd.size()));
    // No header: no Connection value, so the connection stays for the next request.
    client.send(request("/echo?again"));
    Response next = testkit::read_response(client);
    EXPECT_EQ("again", testkit::field(next.body, "query"));
}

// This block has its own line order, with Server ahead of the length and the dates ahead of the
// caching lines. The length comes from the l argument, as the body is sent separately after the
// header.
TEST_F(Writer, SendFileHeaderWritesItsOwnHeaderBlockAheadOfARawBody)
{
    Response r = fetch(port_, request("/fileheader?l=5&t=image/jpeg&b=ABCDE"));
    std::string date = checked_date(r);
    std::string expires = checked_date(r, "Expires");
    long gap = testkit::parse_http_date(expires) - testkit::parse_http_date(date);
    EXPECT_TRUE(gap == 0 || gap == 1) << gap;  // the clock is read afresh for each line
    EXPECT_EQ("HTTP/1.0 200 OK\r\n"
              "Connection: close\r\n"
              "Server: Tarnweb 0.5.1\r\n"
              "Content-Length: 5\r\n"
              "Date: " +
                  date +
                  "\r\n"
                  "Expires: " +
                  expires +
                  "\r\n"
                  "Cache-Control: no-store, no-cache, must-revalidate, pre-check=0, post-check=0, "
                  "max-age=0\r\n"
                  "Pragma: no-cache\r\n"
                  "Content-Type: image/jpeg\r\n\r\n",
              r.head);
    EXPECT_EQ("ABCDE", r.body);
}

TEST_F(Writer, SendFileHeaderOfACacheableFileExpiresAWeekAfterItsDate)
{
    Client client(port_);
    client.send(
        request("/fileheader?c=1&m=1000000000&t=text/css&b=body", "HTTP/1.1", keepalive_headers()));
    Response r = testkit::read_head(client);
    std::string date = checked_date(r);
    std::string expires = header_value(r, "Expires");
    long gap = testkit::parse_http_date(expires) - testkit::parse_http_date(date);
    // A week is 7 * 86400 = 604800 seconds; one more is accepted in case the clock ticks between
    // the two lines.
    EXPECT_TRUE(gap == 604800 || gap == 604801) << gap;
    // No length, so the connection's end is the body's end.
    EXPECT_EQ("HTTP/1.1 200 OK\r\n"
              "Connection: close\r\n"
              "Server: Tarnweb 0.5.1\r\n"
              "Date: " +
                  date +
                  "\r\n"
                  "Last-Modified: Sun, 09 Sep 2001 01:46:40 GMT\r\n"
                  "Expires: " +
                  expires +
                  "\r\n"
                  "Cache-Control: public\r\n"
                  "Pragma: public\r\n"
                  "Content-Type: text/css\r\n\r\n",
              r.head);
    std::string body;
    // The head was read on its own, so what arrives up to the end of the connection is the body.
    EXPECT_TRUE(client.ends_within(10, &body));
    EXPECT_EQ("body", body);
}

// The l=5 argument is dropped for a 304, which has no body whose length could be announced.
TEST_F(Writer, SendFileHeaderForNotModifiedHasNoLengthLine)
{
    Response r = fetch(port_, request("/fileheader?s=304&l=5&b="));
    EXPECT_EQ("HTTP/1.0 304 Not Modified", r.status_line);
    EXPECT_FALSE(r.has_length);
    EXPECT_EQ("", r.body);
}

// The request is HTTP/1.1 and asks for Keep-Alive, yet the page announces close, and the
// connection must then end with nothing after the page.
TEST_F(Writer, ErrorPageCarriesItsOwnStatusAndSaysItClosesAKeepAliveConnection)
{
    Client client(port_);
    client.send(
        request("/error?s=404&t=Not%20Found&x=No+such+thing.", "HTTP/1.1", keepalive_headers()));
    Response r = testkit::read_response(client);
    std::string date = checked_date(r);
    // The expected Content-Length is computed from this text, so a change to the server's page
    // needs the same change here and nowhere else in this test.
    std::string page =
        "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n"
        "<BODY BGCOLOR=#F0F0F0 TEXT=#000000 LINK=#0000FF ALINK=#0000FF VLINK=#0000FF>\n"
        "<H1>404 Not Found</H1>\n"
        "No such thing.\n"
        "<HR>\n<ADDRESS>Tarnweb 0.5.1</ADDRESS>\n</BODY></HTML>\n";
    EXPECT_EQ("HTTP/1.1 404 Not Found\r\n"
              "Cache-Control: no-store\r\n"
              "Connection: close\r\n"
              "Content-Length: " +
                  std::to_string(page.size()) +
                  "\r\n"
                  "Date: " +
                  date +
                  "\r\n"
                  "Expires: " +
                  date +
                  "\r\n"
                  "Pragma: no-cache\r\n"
                  "Server: Tarnweb 0.5.1\r\n"
                  "Content-Type: text/html\r\n\r\n",
              r.head);
    EXPECT_EQ(page, r.body);
    std::string after;
    EXPECT_TRUE(client.ends_within(10, &after));
    EXPECT_EQ("", after);
}

// The status line takes its phrase from the code, OK, while the page title takes the caller's
// text, No Data.
TEST_F(Writer, ErrorPageAskedForWithStatus200Gets200)
{
    Response r = fetch(port_, request("/error?s=200&t=No%20Data&x=No+image+yet."));
    EXPECT_EQ("HTTP/1.0 200 OK", r.status_line);
    EXPECT_NE(std::string::npos, r.body.find("<TITLE>200 No Data</TITLE>"));
}

// Rebuilds the body that /fill sends: runs of chunk equal letters going from a to z and round
// again, the last run cut to fit. pattern(5, 2) gives "aabbc". The chunk must be at least 1, or
// the text would not grow and the loop would not end.
std::string pattern(size_t total, size_t chunk)
{
    std::string text;
    for (size_t k = 0; text.size() < total; k++)
        text.append(std::min(chunk, total - text.size()), static_cast<char>('a' + k % 26));
    return text;
}

// A body size on either side of the flush threshold, and whether the reply can still announce its
// length.
struct ThresholdCase {
    int body;
    bool has_length;
};

TEST_F(Writer, ReplyStaysBufferedUntilWaitingTextPlus2048Exceeds65534)
{
    // 63486 + 2048 = 65534 stays, 63487 + 2048 = 65535 flushes before the
    // body is complete; then no length goes out, and the closing blank line follows.
    const ThresholdCase cases[] = {{63486, true}, {63487, false}};
    for (const auto &c : cases) {
        Client client(port_);
        client.send(request("/fill?n=" + std::to_string(c.body), "HTTP/1.1", keepalive_headers()));
        Response r = testkit::read_response(client);
        // The request names no chunk, so the 1000 here has to match the size the route uses by
        // default.
        std::string expected = pattern(static_cast<size_t>(c.body), 1000) +
                               (c.has_length ? "" : kEnd);
        EXPECT_EQ(c.has_length, r.has_length) << c.body;
        if (c.has_length) {
            EXPECT_EQ(static_cast<long>(expected.size()), r.length);
            EXPECT_EQ("Keep-Alive", header_value(r, "Connection"));
        } else {
            EXPECT_EQ("close", header_value(r, "Connection"));
        }
        // Compared as a plain condition, so that a failure prints the size and not two bodies of
        // over 60,000 characters.
        EXPECT_TRUE(r.body == expected) << c.body << ": got " << r.body.size() << " bytes";
    }
}

// Filled by recording_send on connection threads and read by the test's thread, hence atomic. A
// test that uses them must reset them first.
std::atomic<size_t> g_largest_send{0};
std::atomic<int> g_sends{0};

ssize_t recording_send(int fd, const void *buf, size_t len, int flags)
{
    size_t seen = g_largest_send;
    // A failed exchange loads the current maximum into seen, so the loop ends when this length is
    // stored or when another thread has stored one at least as large.
    while (len > seen && !g_largest_send.compare_exchange_weak(seen, len)) {
    }
    g_sends++;
    return ::send(fd, buf, len, flags);
}

// The body passes the flush threshold several times, so the reply goes out in parts, without a
// length and with kEnd behind it. The recorder in the send entry sees how those parts are cut.
TEST_F(Writer, LongBodyGoesOutOverSeveralFlushesInSendsOfAtMost512Bytes)
{
    g_largest_send = 0;
    g_sends = 0;
    testkit::SeamGuard guard(tw_sys.send, recording_send);
    Response r = fetch(port_, request("/fill?n=300000&chunk=2046"));
    ASSERT_TRUE(testkit::wait_until_idle());  // the connection thread is done with the seam
    EXPECT_FALSE(r.has_length);
    EXPECT_TRUE(r.body == pattern(300000, 2046) + kEnd) << "got " << r.body.size() << " bytes";
    // Equality shows both that no send is larger and that full blocks of 512 do occur.
    EXPECT_EQ(512u, g_largest_send.load());
    // Integer division gives 585, a floor that the body alone must reach when no send carries more
    // than 512 bytes.
    EXPECT_GE(g_sends.load(), 300000 / 512);
}

// The number of characters one call formats, and how many of them reach the client.
struct PrintsCase {
    int formatted;
    size_t stored;
};

// Characters past the limit are dropped and not carried over: formatting 2047 loses one,
// formatting 3000 loses 954. A chunk of 2046, as other tests pass to /fill, is therefore the
// largest that arrives whole.
TEST_F(Writer, PrintsStoresAtMost2046CharactersPerCall)
{
    const PrintsCase cases[] = {{2045, 2045}, {2046, 2046}, {2047, 2046}, {3000, 2046}};
    for (const auto &c : cases) {
        Response r = fetch(port_, request("/long?n=" + std::to_string(c.formatted)));
        EXPECT_EQ(std::string(c.stored, 'z'), r.body) << c.formatted;
    }
}

// The route decodes v first, so printhex is given a raw space, angle brackets, the byte E9 and a
// tab. These come back as a percent sign and two upper-case hex digits, while letters and the
// tilde pass as they are, which makes the output equal to the query text.
TEST_F(Writer, PrintHexEncodesBytesThatCannotStandInALinkTarget)
{
    Response r = fetch(port_, request("/printhex?v=a%20b%3Cc%3E%E9~%09"));
    EXPECT_EQ("a%20b%3Cc%3E%E9~%09", r.body);
}

// After decoding, the plus sign is a space and the input reads as a link tag, an ampersand and an
// apostrophe. Angle brackets, double quotes and the ampersand become entities; the apostrophe
// passes unchanged.
TEST_F(Writer, PrintHtEscapesHtmlSpecialCharacters)
{
    Response r = fetch(port_, request("/printht?v=%3Ca+href%3D%22x%22%3E%26'"));
    EXPECT_EQ("&lt;a href=&quot;x&quot;&gt;&amp;'", r.body);
}

// Accepts at most 7 bytes and returns the count really sent, as a socket with little room would.
// The caller has to go on from that point with the rest.
ssize_t short_send(int fd, const void *buf, size_t len, int flags)
{
    return ::send(fd, buf, std::min<size_t>(len, 7), flags);
}

// The same reply is fetched with the normal send and with the short one, and both must match. At 7
// bytes a time the 5000-byte body alone needs 715 sends, so a remainder lost or sent twice would
// change the text.
TEST_F(Writer, ShortSendsAreCompletedSoTheClientGetsEveryByte)
{
    Response normal = fetch(port_, request("/fill?n=5000&chunk=333"));
    Response shortened;
    {
        testkit::SeamGuard guard(tw_sys.send, short_send);
        shortened = fetch(port_, request("/fill?n=5000&chunk=333"));
        // Waits inside the block, so that no connection thread is still sending when the guard
        // puts the real entry back.
        ASSERT_TRUE(testkit::wait_until_idle());
    }
    EXPECT_EQ(normal.status_line, shortened.status_line);
    // The number of lines is compared and not their text, because the dates of the two replies may
    // differ.
    EXPECT_EQ(normal.header_lines.size(), shortened.header_lines.size());
    EXPECT_EQ(normal.length, shortened.length);
    EXPECT_TRUE(normal.body == shortened.body);
    EXPECT_EQ(pattern(5000, 333), shortened.body);
}

// Guards g_more_flags, which connection threads append to while the test's thread clears and reads
// it.
std::mutex g_flag_mutex;
std::vector<bool> g_more_flags;  // per send: whether it asked the kernel to wait for more

// The lock is released before the real send, so a send that blocks does not hold up whoever needs
// the list.
ssize_t flag_recording_send(int fd, const void *buf, size_t len, int flags)
{
    {
        std::lock_guard<std::mutex> hold(g_flag_mutex);
        g_more_flags.push_back((flags & MSG_MORE) != 0);
    }
    return ::send(fd, buf, len, flags);
}

// The length of more matters as much as its values, since it is also the number of sends the reply
// may take.
struct HeldHeaderCase {
    const char *method;
    const char *target;
    std::vector<bool> more;  // MSG_MORE on each send, in order
};

// MSG_MORE tells the kernel that more data follows, so header and body can share a packet. The
// header carries the flag when a length is announced and the request and status allow a body; the
// body's send then clears it. The last case shows that the announced l=5 decides this, and not
// whether a body is sent in the end.
TEST_F(Writer, AFileHeaderWaitsInTheKernelOnlyForABodyThatFollows)
{
    const HeldHeaderCase cases[] = {
        {"GET", "/fileheader?l=5&b=ABCDE", {true, false}},  // header, then its body
        {"HEAD", "/fileheader?l=5&b=ABCDE", {false}},       // no body goes out
        {"GET", "/fileheader?s=304&l=5&b=", {false}},       // Not Modified has none
        {"GET", "/fileheader?b=ABCDE", {false, false}},     // the end of the stream delimits it
        {"GET", "/fileheader?l=5&b=", {true}},              // announced, never sent
    };
    for (const auto &c : cases) {
        {
            std::lock_guard<std::mutex> hold(g_flag_mutex);
            g_more_flags.clear();
        }
        // Lives to the end of the loop body, past the wait for free slots, so the connection
        // thread is finished before the entry is restored.
        testkit::SeamGuard guard(tw_sys.send, flag_recording_send);
        // Kept alive: nothing but the server's own push puts a held header on the wire.
        Client client(port_);
        client.send(std::string(c.method) + " " + c.target + " HTTP/1.1\r\n" + keepalive_headers() +
                    "\r\n");
        Response head = testkit::read_head(client, 5);
        // The expected status follows from the target: the case that asks for s=304 gets Not
        // Modified, the others 200.
        EXPECT_EQ("HTTP/1.1 " +
                      std::string(strstr(c.target, "s=304") ? "304 Not Modified" : "200 OK"),
                  head.status_line)
            << c.method << " " << c.target;
        // The server would keep this connection open for another request, so the client has to
        // leave for the slot to become free before the idle time.
        client.close();
        ASSERT_TRUE(testkit::wait_until_idle());
        std::lock_guard<std::mutex> hold(g_flag_mutex);
        EXPECT_EQ(c.more, g_more_flags) << c.method << " " << c.target;
    }
}

// Fails as a send does when the peer has reset the connection, with errno set for the caller.
// Nothing is passed on to the socket.
ssize_t failing_send(int, const void *, size_t, int)
{
    errno = ECONNRESET;
    return -1;
}

// A send error has to override the keep-alive decision: the server must drop the connection and
// release the slot without waiting for another request.
TEST_F(Writer, FailedSendEndsTheConnectionAndFreesItsSlot)
{
    Client client(port_);
    {
        testkit::SeamGuard guard(tw_sys.send, failing_send);
        client.send(request("/echo?lost", "HTTP/1.1", keepalive_headers()));
        // Without the failure this keep-alive connection would wait for its next request.
        std::string received;
        EXPECT_TRUE(client.ends_within(10, &received));
        // The replacement does not call the real send, so a byte arriving here would mean that the
        // server had written by some other way.
        EXPECT_EQ("", received);
        // Checked while the guard still lives, so the whole teardown of the connection runs with
        // sends failing.
        EXPECT_TRUE(testkit::wait_until_idle());
    }
}

}  // namespace
