/*
 * Gives the tests both ends of a stream: TestSource feeds arrays in, and the socket helpers read
 * back what the HTTP server sends out. makeStream joins a new source to a new plugin, and publish
 * then pushes arrays through it. On the client side the read helpers append to a buffer the caller
 * owns, from which takePart cuts one JPEG at a time for decodeJpeg. The server port, the name
 * counter and the list of created streams are shared by the whole process.
 */
#include "zeltoTestSupport.h"

#include "jpegDecode.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <simPattern.h>

namespace zeltotest {

int serverPort()
{
    static int port = 0;
    // 0 marks a server not yet configured; later calls skip this block and return the same port.
    if (!port) {
        port = freePort();
        zeltoServerConfigure(port);
    }
    return port;
}

int connectTo(int port)
{
    return connectLoopback(port, 30);
}

void sendGet(int fd, const std::string &path, const std::string &protocol)
{
    std::string request = "GET " + path + " " + protocol + "\r\nUser-Agent: zeltotest\r\n\r\n";
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE, which would
    // by default end the test process.
    ssize_t ignored = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    (void)ignored;
}

static bool readMore(int fd, std::string *buffer)
{
    char chunk[65536];
    ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    // 0 is an orderly close and a negative value an error or time-out; callers cannot tell them
    // apart.
    if (n <= 0)
        return false;
    buffer->append(chunk, (size_t)n);
    return true;
}

std::string readAll(int fd)
{
    std::string buffer;
    while (readMore(fd, &buffer)) {
    }
    return buffer;
}

bool readAtLeast(int fd, std::string *buffer, size_t n)
{
    // Bytes left from an earlier read count, and the buffer may end up holding more than n.
    while (buffer->size() < n)
        if (!readMore(fd, buffer))
            return false;
    return true;
}

bool readUntil(int fd, std::string *buffer, const std::string &text)
{
    // The whole buffer is searched each time, so a text split across two reads is still found.
    while (buffer->find(text) == std::string::npos)
        if (!readMore(fd, buffer))
            return false;
    return true;
}

std::string httpGet(int port, const std::string &path)
{
    int fd = connectTo(port);
    if (fd < 0)
        return "";
    sendGet(fd, path);
    std::string reply = readAll(fd);
    close(fd);
    return reply;
}

Reply splitReply(const std::string &raw)
{
    Reply reply;
    size_t end = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, end == std::string::npos ? raw.size() : end);
    size_t pos = 0;
    // With "A\r\nB" (size 4), pos goes 0, 3, 6 and yields "A" and "B"; the last line has no line
    // end, so its eol is the size.
    while (pos <= head.size()) {
        size_t eol = head.find("\r\n", pos);
        if (eol == std::string::npos)
            eol = head.size();
        reply.headerLines.push_back(head.substr(pos, eol - pos));
        pos = eol + 2;
    }
    if (end != std::string::npos)
        reply.body = raw.substr(end + 4);
    return reply;
}

std::string headerValue(const Reply &reply, const std::string &name)
{
    // The match is case-sensitive and expects exactly one space after the colon; the first
    // matching line wins.
    std::string prefix = name + ": ";
    for (const std::string &line : reply.headerLines)
        if (line.compare(0, prefix.size(), prefix) == 0)
            return line.substr(prefix.size());
    return "";
}

bool takePart(std::string *buffer, std::string *jpeg, bool *wellFramed)
{
    static const std::string type = "Content-Type: image/jpeg\r\n";
    static const std::string length = "Content-Length: ";
    static const std::string delimiter = "\r\n--BOUNDARY";
    /* A part after the first begins with the line end of the delimiter before it. */
    size_t at = buffer->compare(0, 2, "\r\n") == 0 ? 2 : 0;
    // Nothing is consumed until the part is complete, so the caller can read more and try again.
    size_t lengthEnd = buffer->find("\r\n\r\n", at);
    if (lengthEnd == std::string::npos)
        return false;
    *wellFramed = buffer->compare(at, type.size(), type) == 0 &&
                  buffer->compare(at + type.size(), length.size(), length) == 0;
    // True here delivers no picture: jpeg and buffer stay untouched, so callers must check
    // wellFramed before using jpeg or looping.
    if (!*wellFramed)
        return true;
    // stoul stops at the CR. For a first part of length 5 the digits start at 26 + 16 = 42, the
    // data at 47, and 47 + 5 + 12 = 64 bytes are needed.
    size_t n = std::stoul(buffer->substr(at + type.size() + length.size()));
    size_t start = lengthEnd + 4;
    if (buffer->size() < start + n + delimiter.size())
        return false;
    *jpeg = buffer->substr(start, n);
    *wellFramed = buffer->compare(start + n, delimiter.size(), delimiter) == 0;
    buffer->erase(0, start + n + delimiter.size());
    return true;
}

bool decodeJpeg(const std::string &jpeg, Picture *picture)
{
    if (!decodeJpegLuma(jpeg, &picture->width, &picture->height, &picture->luma))
        return false;
    picture->lineSize = picture->width;
    return true;
}

double meanLuma(const Picture &picture)
{
    double sum = 0;
    for (unsigned char v : picture.luma)
        sum += v;
    return picture.luma.empty() ? 0 : sum / picture.luma.size();
}

TestSource::TestSource(const char *portName)
    : asynNDArrayDriver(portName, 1, 0, 0, asynGenericPointerMask, asynGenericPointerMask, 0, 1, 0,
                        0)
{
}

NDArray *TestSource::raw(NDDataType_t dataType, int ndims, const size_t *dims, int colorMode)
{
    // alloc takes a non-const dims pointer, hence the copy; ndims must not exceed
    // ND_ARRAY_MAX_DIMS.
    size_t copy[ND_ARRAY_MAX_DIMS];
    for (int i = 0; i < ndims; i++)
        copy[i] = dims[i];
    NDArray *pArray = pNDArrayPool->alloc(ndims, copy, dataType, 0, nullptr);
    if (!pArray)
        return nullptr;
    // The pool reuses released arrays, whose memory still holds old data.
    if (pArray->pData)
        memset(pArray->pData, 0, pArray->dataSize);
    pArray->pAttributeList->add("ColorMode", "colour mode", NDAttrInt32, &colorMode);
    return pArray;
}

NDArray *TestSource::pattern(NDDataType_t dataType, NDColorMode_t colorMode, int width, int height,
                             int frame)
{
    size_t mono[2] = {(size_t)width, (size_t)height};
    // RGB1 puts colour first: a 4 by 2 picture has dims {3, 4, 2}. Every other mode gets the two
    // mono dims.
    size_t rgb[3] = {3, (size_t)width, (size_t)height};
    NDArray *pArray = colorMode == NDColorModeRGB1 ? raw(dataType, 3, rgb, colorMode)
                                                   : raw(dataType, 2, mono, colorMode);
    if (pArray)
        simPatternFill(pArray, colorMode, frame);
    return pArray;
}

void TestSource::publish(NDArray *pArray)
{
    // The reference is held until the callbacks return; afterwards the caller must not touch
    // pArray.
    doCallbacksGenericPointer(pArray, NDArrayData, 0);
    pArray->release();
}

std::string uniqueName(const std::string &stem)
{
    static std::atomic<int> counter{0};
    // The counter is raised before use, so the first suffix is 1.
    return stem + std::to_string(++counter);
}

static std::vector<std::string> &streamNames()
{
    static std::vector<std::string> names;
    return names;
}

const std::vector<std::string> &createdStreams()
{
    return streamNames();
}

void noteCreatedStream(const std::string &name)
{
    streamNames().push_back(name);
}

StreamUnderTest makeStream(const std::string &stem, int maxMemory)
{
    serverPort();
    StreamUnderTest s;
    s.name = uniqueName(stem);
    std::string sourceName = s.name + "_SRC";
    s.source = new TestSource(sourceName.c_str());
    // Stays null when configuration fails or the port found is not a zeltoStream, so callers must
    // test it.
    s.stream = nullptr;
    // The source has to exist by now, because the stream is given it by port name.
    if (zeltoStreamConfigure(s.name.c_str(), 2, 1, sourceName.c_str(), 0, 0, maxMemory, 50, 0) == 0) {
        noteCreatedStream(s.name);
        s.stream = dynamic_cast<zeltoStream *>(findAsynPortDriver(s.name.c_str()));
        if (s.stream)
            writeIntParam(s.stream, "ENABLE_CALLBACKS", 1);
    }
    return s;
}

TraceCapture::TraceCapture(asynPortDriver *port) : port_(port), fp_(tmpfile())
{
    pasynTrace->setTraceFile(port_->pasynUserSelf, fp_);
}

TraceCapture::~TraceCapture()
{
    pasynTrace->setTraceFile(port_->pasynUserSelf, nullptr);
    if (fp_)
        fclose(fp_);
}

std::string TraceCapture::text()
{
    std::string all;
    if (!fp_)
        return all;
    fflush(fp_);
    rewind(fp_);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), fp_)) > 0)
        all.append(chunk, n);
    // Returns to the end so that later trace output is appended; each call to text therefore gives
    // everything since the start.
    fseek(fp_, 0, SEEK_END);
    return all;
}

bool eventually(double seconds, const std::function<bool()> &done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // done() is tested before the clock, so it runs at least once even when seconds is 0.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace zeltotest
