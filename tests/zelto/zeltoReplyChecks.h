/* Checks of the exact replies of the stream module, shared by its tests. */
#ifndef ZELTO_REPLY_CHECKS_H
#define ZELTO_REPLY_CHECKS_H

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include <simPattern.h>

#include "zeltoTestSupport.h"

using namespace zeltotest;

namespace zeltochecks {

// Compares the server's replies with text built here: header lines as regular expressions, the
// content page literally apart from its figures. A raw reply is split by splitReply, its header
// goes through expectHeaderLines, and its body is then compared or handed on for decoding. The
// expected page is derived from createdStreams, so its order and names follow the streams the
// tests have made. Dates are checked for their form, not for the time they give.
inline const char *dateLine = "[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT";

// Each pattern has to match its whole line, and the order counts. The size check comes first
// because the loop indexes both lists; when it fails, this helper returns but its caller carries
// on.
inline void expectHeaderLines(const Reply &reply, const std::vector<std::string> &patterns)
{
    ASSERT_EQ(reply.headerLines.size(), patterns.size());
    for (size_t i = 0; i < patterns.size(); i++)
        EXPECT_TRUE(std::regex_match(reply.headerLines[i], std::regex(patterns[i])))
            << "line " << i << ": " << reply.headerLines[i];
}

inline std::vector<std::string> imageHeader(const std::string &mime, int length)
{
    std::vector<std::string> lines = {"HTTP/1\\.0 200 OK", "Connection: close",
                                      "Server: Tarnweb 0\\.5\\.1"};
    // A negative length leaves the line out, as for the multipart stream, which has no known end;
    // a length of 0 is still announced.
    if (length >= 0)
        lines.push_back("Content-Length: " + std::to_string(length));
    lines.push_back(std::string("Date: ") + dateLine);
    lines.push_back(std::string("Last-Modified: ") + dateLine);
    lines.push_back(std::string("Expires: ") + dateLine);
    lines.push_back("Cache-Control: no-store, no-cache, must-revalidate, pre-check=0, "
                    "post-check=0, max-age=0");
    lines.push_back("Pragma: no-cache");
    lines.push_back("Content-Type: " + mime);
    return lines;
}

inline std::string pageHead()
{
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<title>zeltoServer Content Listing</title>\n<style>\n"
           "body {\n  background-color: #f2f2f6;\n  font-family: arial, sans-serif;\n}\n"
           "h1 {\n  font-size: 24px;\n  color: #000000;\n  font-weight: bold;\n  text-align: "
           "center;\n"
           "  margin-top: 0;\n}\n"
           "h2 {\n  font-size: 18px;\n  color: #1b2a60;\n  font-weight: bold;\n  text-align: "
           "center;\n}\n"
           "a:link {\n  text-decoration: none; color: #3b4aa0;\n}\n"
           "a:visited {\n  text-decoration: none; color: #3b4aa0;\n}\n"
           "a:active {\n  text-decoration: none; color: #3b4aa0;\n}\n"
           "a:hover {\n  text-decoration: underline; color: #3b4aff;\n}\n"
           "table {\n  margin: 0 auto;\n  border-spacing: 15px;\n}\n"
           "td {\n  background-color: #e0e0ee;\n  border-style: outset;\n  border-color: #e0e0ee;\n"
           "  border-width: 1px;\n  padding: 10px;\n  text-align: center;\n}\n"
           "td > :first-child {\n  margin-top: 0;\n}\ntd > :last-child {\n  margin-bottom: 0;\n}\n"
           "p {\n  text-align: center;\n}\n"
           "</style>\n</head>\n<body>\n<h1>zeltoServer Content Listing</h1>\n";
}

/* Each stream's line of figures on the content page, and what expectedPage
 * puts in its place: the figures themselves change from moment to moment. */
inline const char *figuresLine = "<p>[0-9]+\\.[0-9] images/s, [0-9]+ viewers?</p>\n";
inline const std::string figuresPlaceholder = "<p>figures</p>\n";

/* A name as the page writes it: as text with entities, in links %XX-encoded. */
inline std::string pageText(const std::string &name)
{
    std::string out;
    for (char c : name) {
        // Working character by character keeps the & of an entity just written from being escaped
        // again: "a&<" becomes "a&amp;&lt;".
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}
inline std::string pageLink(const std::string &name)
{
    std::string out;
    // Room for the percent sign, two hex digits and the closing NUL. The loop takes unsigned char
    // so that a byte such as 0xC3 prints as %C3; sign-extended, it would need eight digits and be
    // cut off.
    char escaped[4];
    for (unsigned char c : name) {
        if (isalnum(c) || strchr("-._~", c)) {
            out += (char)c;
        } else {
            snprintf(escaped, sizeof(escaped), "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

/* The content page for the streams created so far, followed by the blank
 * line that ends a reply the connection's end delimits. */
inline std::string expectedPage()
{
    std::string page = pageHead();
    const std::vector<std::string> &names = createdStreams();
    if (!names.empty())
        page += "<table>\n";
    for (size_t i = 0; i < names.size(); i++) {
        std::string text = pageText(names[i]), link = pageLink(names[i]);
        // Rows hold three cells, and the last one may be shorter: with 64 names, index 63 both
        // opens and closes a row of one cell.
        if (i % 3 == 0)
            page += "<tr>\n";
        page += "<td>\n<h2>" + text + "</h2>\n<img src=\"" + link +
                ".index\" height=\"192\" title=\"Static JPEG\" alt=\"&lt;No image yet&gt;\">\n" +
                figuresPlaceholder + "<p><a href=\"" + link +
                ".jpg\">Link to Static JPEG</a></p>\n<p><a href=\"" + link +
                ".mjpg\">Link to MJPEG Stream</a></p>\n<p><a href=\"" + link +
                ".html\">Link to H.264 Stream</a></p>\n</td>\n";
        if (i % 3 == 2 || i + 1 == names.size())
            page += "</tr>\n";
    }
    if (!names.empty())
        page += "</table>\n";
    page += "</body>\n</html>\n";
    return page + "\r\n\r\n";
}

inline const std::vector<std::string> &contentPageHeader()
{
    static const std::vector<std::string> lines = {"HTTP/1\\.0 200 OK",
                                                   "Cache-Control: no-store",
                                                   "Connection: close",
                                                   std::string("Date: ") + dateLine,
                                                   std::string("Expires: ") + dateLine,
                                                   "Pragma: no-cache",
                                                   "Server: Tarnweb 0\\.5\\.1",
                                                   "Content-Type: text/html"};
    return lines;
}

inline void expectContentPage(const std::string &raw)
{
    Reply reply = splitReply(raw);
    expectHeaderLines(reply, contentPageHeader());
    // The figures are replaced in the reply, not predicted. A line of another form, say without
    // the decimal in "1.0 images/s, 1 viewer", is left as it is and makes the comparison fail.
    EXPECT_EQ(std::regex_replace(reply.body, std::regex(figuresLine), figuresPlaceholder),
              expectedPage());
}

/* The JPEG of a snapshot reply, checked byte for byte around it. */
inline std::string snapshotJpeg(const std::string &raw)
{
    Reply reply = splitReply(raw);
    // The length comes from the reply itself, so the header check proves only how it is written;
    // the comparison with the body size proves the number. Text without digits gives 0, and the
    // header must then really say "Content-Length: 0".
    int length = atoi(headerValue(reply, "Content-Length").c_str());
    expectHeaderLines(reply, imageHeader("image/jpeg", length));
    EXPECT_EQ(reply.body.size(), (size_t)length) << "exactly the announced bytes";
    return reply.body.substr(0, length);
}

inline int frameOf(const std::string &jpeg, int sourceWidth, int sourceHeight)
{
    Picture p;
    // An undecodable JPEG gives -2, which fails a comparison with the expected frame number
    // without reading the empty picture.
    if (!decodeJpeg(jpeg, &p))
        return -2;
    // The source size is that of the published image, which can be larger than the decoded picture
    // when a size bound applies.
    return simPatternReadFrameNumberGrey(p.luma.data(), p.width, p.height, p.lineSize, sourceWidth,
                                         sourceHeight);
}

/* A stream that always encodes, with one image of frame `frame` published. */
inline StreamUnderTest alwaysOnStream(const std::string &stem, int frame, int w = 320, int h = 240)
{
    StreamUnderTest s = makeStream(stem);
    // Set before publishing, so that the image is encoded even though no client is connected yet.
    writeIntParam(s.stream, "ZELTO_ALWAYS_ON", 1);
    s.source->publish(s.source->pattern(NDUInt8, NDColorModeMono, w, h, frame));
    return s;
}

/* A stream client: the response header has been read and checked. */
struct StreamClient {
    // Owned by this object and closed by the destructor, also when open fails after connecting; -1
    // means there is nothing to close.
    int fd = -1;
    std::string buffer;
    bool open(int port, const std::string &name)
    {
        fd = connectTo(port);
        if (fd < 0)
            return false;
        sendGet(fd, "/" + name + ".mjpg");
        // Waits for the first boundary line as well as the header, so both can be cut off below in
        // one go.
        if (!readUntil(fd, &buffer, "\r\n\r\n--BOUNDARY\r\n"))
            return false;
        size_t end = buffer.find("\r\n\r\n");
        Reply reply = splitReply(buffer.substr(0, end + 4));
        expectHeaderLines(reply, imageHeader("multipart/x-mixed-replace;boundary=BOUNDARY", -1));
        // Drops the header, its blank line of 4 bytes and the boundary line of 12, so with end at
        // 300 it removes 316 bytes. What has already arrived of the first part stays for next.
        buffer.erase(0, end + 4 + strlen("--BOUNDARY\r\n"));
        return true;
    }
    /* The next complete part's JPEG, or "" */
    std::string next()
    {
        std::string jpeg;
        bool framed = false;
        // Buffered bytes are tried first, since one read can bring more than a single part. Only
        // when they hold no complete part does it wait for at least one byte more, and a failed
        // read ends the wait with "".
        while (!takePart(&buffer, &jpeg, &framed))
            if (!readAtLeast(fd, &buffer, buffer.size() + 1))
                return "";
        EXPECT_TRUE(framed);
        return framed ? jpeg : "";
    }
    ~StreamClient()
    {
        if (fd >= 0)
            close(fd);
    }
};

}  // namespace zeltochecks

using namespace zeltochecks;

#endif
