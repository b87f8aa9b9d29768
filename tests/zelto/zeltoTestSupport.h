/* Helpers of the stream plugin's tests: a loopback HTTP client, a JPEG decoder,
 * an array source with blocking delivery, parameter access by name and trace
 * capture. */
#ifndef ZELTO_TEST_SUPPORT_H
#define ZELTO_TEST_SUPPORT_H

#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include <asynNDArrayDriver.h>

#include "loopback.h"
#include "paramByName.h"
#include "zeltoServer.h"

namespace zeltotest {

/* Starts the process's one HTTP server on a free port (first call only);
 * returns its port. */
int serverPort();

/* A connected loopback socket to port, with generous receive and send
 * time-outs; -1 on failure. */
int connectTo(int port);
/* Sends a GET request line for path (HTTP/1.0 unless protocol says otherwise). */
void sendGet(int fd, const std::string &path, const std::string &protocol = "HTTP/1.0");
/* Everything the server sends until it closes the connection (or the time-out). */
std::string readAll(int fd);
/* Reads until buffer holds at least n bytes; false on close or time-out. */
bool readAtLeast(int fd, std::string *buffer, size_t n);
/* Reads until buffer contains text; false on close or time-out. */
bool readUntil(int fd, std::string *buffer, const std::string &text);
/* Connects, requests path and returns the whole reply. */
std::string httpGet(int port, const std::string &path);

/* A reply split at the first blank line. */
struct Reply {
    std::vector<std::string> headerLines; /* without their CR LF; [0] is the status line */
    std::string body;
};
Reply splitReply(const std::string &raw);
/* The value of header name in reply, or "" */
std::string headerValue(const Reply &reply, const std::string &name);

/* One part of a Motion-JPEG body, or false when the buffer does not yet hold a
 * complete one. Consumes it from buffer up to its delimiter "\r\n--BOUNDARY",
 * whose line end ("\r\n", or "--\r\n" after the last part) comes later. */
bool takePart(std::string *buffer, std::string *jpeg, bool *wellFramed);

struct Picture {
    int width = 0, height = 0, lineSize = 0;
    std::vector<unsigned char> luma;
};
/* Decodes a JPEG with libavcodec's MJPEG decoder. */
bool decodeJpeg(const std::string &jpeg, Picture *picture);
double meanLuma(const Picture &picture);

/* An array driver that hands arrays to its plugins on the caller's thread. */
class TestSource : public asynNDArrayDriver {
public:
    explicit TestSource(const char *portName);
    /* An array of the test pattern: Mono [w, h] or RGB1 [3, w, h]. */
    NDArray *pattern(NDDataType_t dataType, NDColorMode_t colorMode, int width, int height,
                     int frame);
    /* An array of any structure, zero-filled, with a ColorMode attribute. */
    NDArray *raw(NDDataType_t dataType, int ndims, const size_t *dims, int colorMode);
    /* Delivers the array to the plugins and drops the caller's reference. */
    void publish(NDArray *pArray);
};

/* A unique port name with the given stem. */
std::string uniqueName(const std::string &stem);
/* A source and a stream on it with blocking callbacks, enabled; maxMemory
 * limits the stream's pool (0: no limit). */
struct StreamUnderTest {
    TestSource *source;
    zeltoStream *stream;
    std::string name;
};
StreamUnderTest makeStream(const std::string &stem, int maxMemory = 0);
/* Names of every stream this process created, in creation order. */
const std::vector<std::string> &createdStreams();
void noteCreatedStream(const std::string &name);

/* Collects a port's trace output into a temporary file. */
class TraceCapture {
public:
    explicit TraceCapture(asynPortDriver *port);
    ~TraceCapture();
    std::string text();

private:
    asynPortDriver *port_;
    FILE *fp_;
};

/* Waits (polling, at most seconds) until done() holds. */
bool eventually(double seconds, const std::function<bool()> &done);

}  // namespace zeltotest

#endif
