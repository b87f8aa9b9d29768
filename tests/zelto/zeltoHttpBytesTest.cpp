/* The bytes every HTTP client gets from the stream module, over loopback:
 * HEAD on each kind of URL, exact lengths on kept-alive and pipelined
 * connections, the content page checked by html5lib and tidy, and the codec
 * libraries' messages in the plug-in's trace. Each test runs in a process of
 * its own (CTest), so the content page lists just the streams made here. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "client.h"
#include "zeltoCodecLog.h"
#include "zeltoTestSupport.h"

using namespace zeltotest;

#include "zeltoReplyChecks.h"

namespace {

using testkit::Client;
using testkit::Response;

// Puts a dash in place of the values of the three headers that hold times, so that replies made at
// different moments compare equal. The match stops at the carriage return, which leaves line ends
// and all other headers to be compared exactly.
std::string withoutDates(const std::string &head)
{
    return std::regex_replace(head, std::regex("(Date|Expires|Last-Modified): [^\r]*"), "$1: -");
}

// The headers argument must be whole lines, each with its own CRLF, because the blank line that
// ends the request is appended straight after it.
std::string request(const std::string &method, const std::string &target,
                    const std::string &headers = "")
{
    return method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + headers + "\r\n";
}

/* The GET reply's head; the body is left unread. */
Response getHead(int port, const std::string &target)
{
    // The client is local, so this connection is given up on return. Reading only the head matters
    // for targets whose body ends only with the connection.
    Client client(port);
    client.send(request("GET", target));
    return testkit::read_head(client);
}

}  // namespace

// For each target the head of a GET on one connection is compared with the head of a HEAD on
// another. What follows the HEAD is then checked in one of two ways, depending on whether that
// kind of reply ends its connection.
TEST(HttpBytes, head_on_every_kind_of_url_gets_the_get_replys_header_and_no_body)
{
    StreamUnderTest s = alwaysOnStream("HEADCAM", 3);
    StreamUnderTest empty = makeStream("HEADEMPTY");
    int port = serverPort();
    struct Case {
        std::string target;
        bool closes; /* the GET reply's end is the connection's */
    } cases[] = {
        {"/" + s.name + ".jpg", false},
        {"/" + s.name + ".jpeg", false},
        {"/" + s.name + ".index", false},
        {"/" + s.name + ".jpg?t=1", false},
        {"/" + s.name + ".mjpg", true},
        {"/" + s.name + ".mjpeg", true},
        {"/", true},
        {"/" + empty.name + ".index", true}, /* "No Data" */
        {"/" + s.name + ".mp4", true},
        {"/" + s.name + ".html", false},
    };
    for (const Case &c : cases) {
        Response get = getHead(port, c.target);
        Client client(port);
        client.send(request("HEAD", c.target));
        Response head = testkit::read_head(client);
        EXPECT_EQ(withoutDates(get.head), withoutDates(head.head)) << c.target;
        // A closing reply must end the connection with nothing after the head. Ten seconds is the
        // longest wait for that end, so a body that started to flow would show up in the string or
        // as a missed end.
        if (c.closes) {
            std::string body;
            EXPECT_TRUE(client.ends_within(10, &body)) << c.target;
            EXPECT_EQ(body, "") << c.target;
        } else {
            /* No body came: the next reply on the connection starts right away. */
            client.send(request("HEAD", c.target, "Connection: close\r\n"));
            // Had the first HEAD been followed by body bytes, they would be read here in place of
            // the status line and the comparison would fail.
            Response again = testkit::read_head(client);
            EXPECT_EQ(again.status_line, "HTTP/1.1 200 OK") << c.target;
        }
    }
    EXPECT_EQ(readIntParam(s.stream, "ZELTO_CLIENTS"), 0);
    // The loop also made a real GET of the .mp4 target, so this count is polled for up to 5
    // seconds instead of being read once.
    EXPECT_TRUE(eventually(5, [&] { return readIntParam(s.stream, "ZELTO_H264_CLIENTS") == 0; }))
        << "a HEAD of the H.264 stream is no viewer";
}

TEST(HttpBytes, head_on_a_snapshot_describes_the_current_image_without_waiting_for_a_new_one)
{
    StreamUnderTest s = alwaysOnStream("HEADIDLE", 9);
    // The stream has its one image by now. With always-on off and nothing published below, a HEAD
    // that waited for a fresh image would have none to wait for.
    writeIntParam(s.stream, "ZELTO_ALWAYS_ON", 0);
    int port = serverPort();
    // The .index reply supplies the current image as the reference, and its JPEG size is what the
    // HEAD must announce.
    std::string current = snapshotJpeg(httpGet(port, "/" + s.name + ".index"));
    auto start = std::chrono::steady_clock::now();
    Client client(port);
    client.send(request("HEAD", "/" + s.name + ".jpg", "Connection: close\r\n"));
    Response head = testkit::read_head(client, 5);
    // The limit of 3 seconds lies below the 5 seconds given to read_head, so a slow answer fails
    // here even when it does arrive. The steady clock keeps the measurement free of changes to the
    // system time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(testkit::header_value(head, "Content-Length"), std::to_string(current.size()));
    EXPECT_EQ(s.stream->publishedCount(), 1u) << "nothing was encoded for it";
}

// All requests share one connection, so each reply is found only if the one before it had exactly
// the announced length. One byte too many or too few would shift every later status line.
TEST(HttpBytes, replies_on_a_kept_alive_connection_carry_exactly_their_length_also_pipelined)
{
    StreamUnderTest s = alwaysOnStream("KEEP", 5);
    int port = serverPort();
    const std::string n = "/" + s.name;
    Client client(port);
    /* One after another, then four in one send. */
    for (const char *ext : {".jpg", ".index"}) {
        client.send(request("GET", n + ext));
        Response r = testkit::read_response(client);
        EXPECT_EQ(testkit::header_value(r, "Connection"), "Keep-Alive");
        // The second argument of alwaysOnStream is the frame number that can be read back from the
        // decoded picture, here 5.
        EXPECT_EQ(frameOf(r.body, 320, 240), 5) << ext;
    }
    // The replies must come in the order of these four requests: a full .jpeg, a bare head, a full
    // .jpg and a full .index. Only the last one asks for the connection to be closed.
    client.send(request("GET", n + ".jpeg") + request("HEAD", n + ".jpg") +
                request("GET", n + ".jpg?t=2") +
                request("GET", n + ".index", "Connection: close\r\n"));
    Response first = testkit::read_response(client);
    EXPECT_EQ(frameOf(first.body, 320, 240), 5);
    Response head = testkit::read_head(client);
    // The HEAD sits between two GETs of the same image, so its announced length can be checked
    // against the body just read, although no body of its own may follow.
    EXPECT_EQ(testkit::header_value(head, "Content-Length"), std::to_string(first.body.size()));
    for (int i = 0; i < 2; i++) {
        Response r = testkit::read_response(client);
        // This is an assertion that stops the test, because once the replies are out of step the
        // comparisons of body and headers below mean nothing.
        ASSERT_EQ(r.status_line, "HTTP/1.1 200 OK")
            << "reply " << i << " starts where the previous ended";
        EXPECT_EQ(r.body, first.body);
        // Round 0 is the .jpg with a query and stays open, round 1 is the .index that asked for
        // the close.
        EXPECT_EQ(testkit::header_value(r, "Connection"), i == 0 ? "Keep-Alive" : "close");
    }
    std::string after;
    EXPECT_TRUE(client.ends_within(10, &after));
    EXPECT_EQ(after, "") << "bytes after the last announced length";
}

TEST(HttpBytes, an_http10_client_asking_for_keep_alive_keeps_its_connection_whatever_its_agent)
{
    StreamUnderTest s = alwaysOnStream("OLD", 6);
    Client client(serverPort());
    for (int i = 0; i < 3; i++) {
        // The request is written out by hand because request() always says HTTP/1.1, where
        // connections persist by default. In HTTP/1.0 they close unless the client asks otherwise,
        // so three rounds on one client prove that the header was honoured.
        client.send("GET /" + s.name +
                    ".jpg HTTP/1.0\r\nConnection: Keep-Alive\r\nUser-Agent: curl/7.88\r\n\r\n");
        Response r = testkit::read_response(client);
        EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
        EXPECT_EQ(testkit::header_value(r, "Connection"), "Keep-Alive");
        EXPECT_EQ(frameOf(r.body, 320, 240), 6);
    }
}

namespace {

/* Runs a shell command; its exit status and what it printed. The server
 * ignores SIGCHLD, so children are reaped unseen and neither system nor
 * pclose can tell their status: the shell prints it instead. */
struct ToolResult {
    // Stays at -1 when no exit marker is found, for example when popen fails, so a command that
    // never ran cannot pass for a success.
    int status = -1;
    std::string output;
};
ToolResult runShell(const std::string &command)
{
    // The redirection belongs to the command alone and the echo follows as the last line. A tool
    // that prints "warning" and fails with 1 gives "warning", a newline and "exit=1".
    std::string full = "{ " + command + " 2>&1; echo \"exit=$?\"; }";
    ToolResult result;
    FILE *pipe = popen(full.c_str(), "r");
    char buffer[4096];
    size_t got;
    while (pipe && (got = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        result.output.append(buffer, got);
    if (pipe)
        pclose(pipe);
    // The search runs from the end because the tool's own output may contain the same text. The 5
    // below skips the letters of "exit=", and the erase leaves just what the tool printed, so a
    // silent tool gives an empty string.
    size_t at = result.output.rfind("exit=");
    if (at != std::string::npos) {
        result.status = atoi(result.output.c_str() + at + 5);
        result.output.erase(at);
    }
    return result;
}

/* Runs command on the page, written to a file whose path follows the command. */
ToolResult runOnPage(const std::string &command, const std::string &page)
{
    // mkstemp writes the final name into this array, so it has to be a writable buffer and not a
    // string literal.
    char path[] = "/tmp/zelto-page-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // A failed expectation does not leave the function, so the file is still closed and removed.
    EXPECT_EQ(write(fd, page.data(), page.size()), (ssize_t)page.size());
    close(fd);
    ToolResult result = runShell(command + " " + path);
    unlink(path);
    return result;
}

bool toolPresent(const std::string &probe)
{
    // runShell adds its own redirection after this one, giving ">/dev/null 2>&1", which silences
    // both outputs. A command the shell cannot find exits with 127, so it counts as absent.
    return runShell(probe + " >/dev/null").status == 0;
}

/* html5lib's parser, as a validator: every parse error it reports. */
const char *html5libCheck = "/usr/bin/python3 -c \"import html5lib,sys; p=html5lib.HTMLParser(); "
                            "p.parse(open(sys.argv[1],'rb'));"
                            " [print(e) for e in p.errors]; sys.exit(1 if p.errors else 0)\"";

/* The body of the content page, checked to be the page the streams give. */
std::string contentPageBody(int port)
{
    std::string raw = httpGet(port, "/");
    expectContentPage(raw);
    Reply reply = splitReply(raw);
    return reply.body;
}

}  // namespace

TEST(HttpBytes,
     the_content_page_and_the_player_page_are_valid_html5_with_names_that_need_escaping_at_1_3_and_4_streams)
{
    // With ZELTO_REQUIRE_TOOLS set to 1 a missing tool fails the test; otherwise it is skipped.
    // That keeps a machine that should have the tools from passing by skipping.
    bool required = getenv("ZELTO_REQUIRE_TOOLS") &&
                    std::string(getenv("ZELTO_REQUIRE_TOOLS")) == "1";
    bool html5lib = toolPresent("/usr/bin/python3 -c 'import html5lib'"),
         tidy = toolPresent("tidy -v");
    if (!html5lib || !tidy) {
        if (required)
            FAIL() << "html5lib or tidy missing (scripts/install-test-tools.sh installs them)";
        GTEST_SKIP() << "html5lib or tidy missing (scripts/install-test-tools.sh installs them)";
    }
    int port = serverPort();
    // The names cover the characters special in HTML, those special in URLs, a two-byte UTF-8
    // letter, and one that needs no escaping.
    const char *stems[] = {"CAM4<x>&\"'", "a b/c?d#e%", "\xc3\xbc", "PLAIN"};
    std::vector<StreamUnderTest> made;
    for (const char *stem : stems) {
        // The frame number is worked out before the stream is added, so the streams get 20, 21, 22
        // and 23. The loop at the end relies on this to tell which stream a link reached.
        made.push_back(alwaysOnStream(stem, (int)made.size() + 20));
        size_t count = made.size();
        if (count == 2)
            continue;
        std::string page = contentPageBody(port);
        ToolResult parsed = runOnPage(html5libCheck, page);
        EXPECT_EQ(parsed.status, 0) << count << " streams:\n" << parsed.output << page;
        ToolResult tidied = runOnPage("tidy -q -e", page);
        EXPECT_EQ(tidied.status, 0) << count << " streams:\n" << tidied.output << page;
        // Stricter than the status alone: any remark by tidy on the content page fails the test,
        // while the player page below may have warnings.
        EXPECT_EQ(tidied.output, "") << count << " streams";
        EXPECT_EQ(page.find("<tr>\n</tr>"), std::string::npos) << "an empty row";
    }
    /* The player page of a stream whose name needs escaping passes the same checks. */
    std::string player = splitReply(httpGet(port, "/" + pageLink(made[0].name) + ".html")).body;
    EXPECT_NE(player.find("<!DOCTYPE html>"), std::string::npos) << player;
    ToolResult parsed = runOnPage(html5libCheck, player);
    EXPECT_EQ(parsed.status, 0) << parsed.output << player;
    /* Debian's tidy 5.6 warns that the video element's standard muted and
     * playsinline attributes are proprietary: warnings (status 1) pass, errors
     * (status 2) do not. */
    ToolResult tidied = runOnPage("tidy -q -e", player);
    EXPECT_LT(tidied.status, 2) << tidied.output << player;
    /* Every escaped link leads to its stream. */
    for (size_t i = 0; i < made.size(); i++) {
        std::string link = "/" + pageLink(made[i].name);
        EXPECT_EQ(frameOf(snapshotJpeg(httpGet(port, link + ".index")), 320, 240), (int)i + 20)
            << link;
        EXPECT_EQ(frameOf(snapshotJpeg(httpGet(port, link + ".jpg")), 320, 240), (int)i + 20)
            << link;
    }
}

namespace {

/* A stream whose trace collects warnings and flow as well. */
struct TracedStream {
    StreamUnderTest s = makeStream("TRACED");
    // Built from s.stream, so it has to be declared after s: members are initialised in the order
    // of declaration and destroyed in reverse.
    TraceCapture trace{s.stream};
    TracedStream()
    {
        pasynTrace->setTraceMask(s.stream->pasynUserSelf,
                                 ASYN_TRACE_ERROR | ASYN_TRACE_WARNING | ASYN_TRACE_FLOW);
    }
};

}  // namespace

TEST(CodecLog, library_messages_reach_the_plugins_trace_with_their_context_and_never_the_console)
{
    TracedStream t;
    SwsContext *sws = sws_alloc_context();
    // Both captures start before the scope opens and are read after it has closed, so a message
    // leaking out on entry or exit would be caught too.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    {
        // The messages must be logged while this object lives, hence the block around it.
        zeltoCodecLogScope scope(t.s.stream->pasynUserSelf, "zeltoServer");
        /* A real complaint of the libraries: a picture of no size. */
        EXPECT_LT(av_opt_set_int(sws, "srcw", 0, 0), 0);
        // This piece has no newline and the next one ends the line. The trace must show them
        // joined under a single prefix, as the expected text below does.
        av_log(sws, AV_LOG_INFO, "an informational line in %d pieces", 2);
        av_log(sws, AV_LOG_INFO, ", ended here\n");
        // Stays out of the trace although error, warning and flow are all switched on.
        av_log(sws, AV_LOG_DEBUG, "debugging chatter\n");
    }
    std::string console = testing::internal::GetCapturedStderr() +
                          testing::internal::GetCapturedStdout();
    sws_freeContext(sws);
    std::string text = t.trace.text();
    EXPECT_EQ(console, "");
    EXPECT_NE(
        text.find("zeltoServer:libav: swscaler: Value 0.000000 for parameter 'srcw' out of range"),
        std::string::npos)
        << text;
    EXPECT_NE(
        text.find("zeltoServer:libav: swscaler: an informational line in 2 pieces, ended here\n"),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find("debugging chatter"), std::string::npos);
}

TEST(CodecLog, warnings_need_the_warning_bit_and_information_the_flow_bit)
{
    TracedStream t;
    // Takes away the flow bit that TracedStream had set, so the error passes and the information
    // is dropped. The second block leaves only the error bit, which drops the warning as well.
    pasynTrace->setTraceMask(t.s.stream->pasynUserSelf, ASYN_TRACE_ERROR | ASYN_TRACE_WARNING);
    {
        zeltoCodecLogScope scope(t.s.stream->pasynUserSelf, "zeltoServer");
        // With no context there is no class name to show, and the expected line has "libav" in
        // that place.
        av_log(nullptr, AV_LOG_ERROR, "an error\n");
        av_log(nullptr, AV_LOG_INFO, "some information\n");
    }
    pasynTrace->setTraceMask(t.s.stream->pasynUserSelf, ASYN_TRACE_ERROR);
    {
        zeltoCodecLogScope scope(t.s.stream->pasynUserSelf, "zeltoServer");
        av_log(nullptr, AV_LOG_WARNING, "a warning\n");
    }
    std::string text = t.trace.text();
    EXPECT_NE(text.find("zeltoServer:libav: libav: an error\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("some information"), std::string::npos) << text;
    EXPECT_EQ(text.find("a warning"), std::string::npos) << text;
}

TEST(CodecLog, sixteen_bit_rgb_small_and_scaled_pictures_encode_without_the_range_warning)
{
    TracedStream t;
    writeIntParam(t.s.stream, "ZELTO_ALWAYS_ON", 1);
    // The 320 and 1024 pixel wide sources are scaled down to this bound, while the 64 pixel one
    // already fits, so both paths are taken.
    writeIntParam(t.s.stream, "ZELTO_MAXW", 256);
    testing::internal::CaptureStderr();
    int frame = 30;
    // Only the difference from this count is checked, which makes the result independent of images
    // made earlier.
    unsigned long before = t.s.stream->publishedCount();
    struct Source {
        NDDataType_t type;
        NDColorMode_t mode;
        int width, height;
    } sources[] = {{NDUInt16, NDColorModeMono, 320, 240},
                   {NDUInt8, NDColorModeRGB1, 320, 240},
                   {NDUInt8, NDColorModeMono, 64, 48},
                   {NDUInt8, NDColorModeMono, 1024, 768}};
    for (const Source &src : sources) {
        t.s.source->publish(t.s.source->pattern(src.type, src.mode, src.width, src.height, ++frame));
        Picture p;
        EXPECT_TRUE(decodeJpeg(snapshotJpeg(httpGet(serverPort(), "/" + t.s.name + ".index")), &p));
    }
    std::string console = testing::internal::GetCapturedStderr();
    std::string text = t.trace.text();
    // One image for each source proves that the encoder really ran; otherwise the absence of the
    // warning would say nothing.
    EXPECT_EQ(t.s.stream->publishedCount() - before, 4u);
    // Console and trace are both searched, because a message merely moved from one to the other
    // would still be there.
    EXPECT_EQ(console.find("deprecated pixel format"), std::string::npos) << console;
    EXPECT_EQ(text.find("deprecated pixel format"), std::string::npos) << text;
}
