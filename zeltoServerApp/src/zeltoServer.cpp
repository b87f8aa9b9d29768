/* The stream module's link to the IOC and to the HTTP server: the server's
 * settings, the stream registry, the request dispatcher with its content page,
 * the shell commands and their registrar. */
#include "zeltoServer.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <epicsExit.h>
#include <epicsExport.h>
#include <epicsThread.h>
#include <iocsh.h>

#include <tarnweb.h>

#include "zeltoCommon.h"
#include "zeltoHtml.h"

#define MAX_STREAMS 64
#define NAME_BUFFER_SIZE 256
/* Longer than every extension a stream serves. */
#define EXTENSION_BUFFER_SIZE 8
#define HOST_BUFFER_SIZE 64

const char *zeltoServerDriverName = "zeltoServer";
static const char *driverName = zeltoServerDriverName;

/* Append-only: a stream's pointer is stored before nstreams counts it, so a
 * connection thread that reads the count sees every entry below it. */
static zeltoStream **streams = nullptr;
static std::atomic<int> nstreams{0};
static std::atomic<int> stopping{0};
static int serverConfigured = 0;
/* What the streams publish: set once by zeltoServerConfigure, before any stream. */
static int serverRunning = 0;
static int publishedPort = 0;
static char publishedHost[HOST_BUFFER_SIZE] = "";

int zeltoServerStopping()
{
    return stopping.load();
}

tarnweb::settings &zeltoServerSettings()
{
    static tarnweb::settings defaults;
    return defaults;
}

int zeltoServerPublishedPort()
{
    return serverRunning ? publishedPort : 0;
}

const char *zeltoServerPublishedHost()
{
    return serverRunning ? publishedHost : "";
}

static void c_shutdown(void *)
{
    printf("Shutting down http server...");
    stopping = 1;
    /* Connections waiting for an image would otherwise notice the flag only at
     * the next image. */
    int n = nstreams.load();
    for (int i = 0; i < n; i++)
        streams[i]->wakeWaiters();
    tarnweb::server_shutdown();
    epicsThreadSleep(1.0);
    printf("OK\n");
}

/* A stop signal ends the IOC through its exit path, so that every module's exit
 * handlers run (this one's included). */
static void stopIoc(int)
{
    epicsExit(0);
}

/* A number from the environment variable name, which the start-up script may
 * set with epicsEnvSet before zeltoServerConfigure: fallback when it is unset
 * or empty, and also, with a message, when it is not a whole number from
 * least to most. */
static long envNumber(const char *name, long fallback, long least, long most, const char *unit)
{
    const char *text = getenv(name);
    if (!text || !text[0])
        return fallback;
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < least || value > most) {
        printf(
            "%s:zeltoServerConfigure: %s=\"%s\" is not a number of %s from %ld to %ld; using %ld\n",
            driverName, name, text, unit, least, most, fallback);
        return fallback;
    }
    return value;
}

/* How long a fresh snapshot waits for the next image (ZELTO_SNAPSHOT_WAIT). */
static long snapshotWaitMs = 5000;

long zeltoSnapshotWaitMs()
{
    return snapshotWaitMs;
}

/* The limits the environment may set. No route of this module takes a
 * request body (takes_body stays null), so the server refuses every one. */
static void applyEnvironment(tarnweb::settings &settings)
{
    settings.maxconn = (int)envNumber("ZELTO_HTTP_MAXCONN", 50, 1, 1024, "connections");
    settings.idle_ms = 1000L * envNumber("ZELTO_HTTP_MAXIDLE", 120, 1, 32767, "seconds");
    settings.header_timeout_ms = 1000L *
                                 envNumber("ZELTO_HTTP_HEADER_TIMEOUT", 10, 1, 3600, "seconds");
    settings.max_body = envNumber("ZELTO_HTTP_MAXBODY", 1048576, 0, 1073741824, "bytes");
    snapshotWaitMs = 1000L * envNumber("ZELTO_SNAPSHOT_WAIT", 5, 0, 3600, "seconds");
}

/* The listening address: the environment variable ZELTO_HTTP_ADDRESS, a dotted
 * IPv4 address, or every interface ("any") when it is unset or empty. False,
 * with a message, for anything else: falling back to every interface could
 * open the server to networks that the address was meant to keep out. */
static bool listeningAddress(char *hostname, size_t size)
{
    const char *text = getenv("ZELTO_HTTP_ADDRESS");
    struct in_addr address;
    if (!text || !text[0]) {
        snprintf(hostname, size, "%s", "any");
        return true;
    }
    if (inet_pton(AF_INET, text, &address) != 1) {
        printf("%s:zeltoServerConfigure: ZELTO_HTTP_ADDRESS=\"%s\" is not a dotted IPv4 address\n",
               driverName, text);
        return false;
    }
    if (address.s_addr == htonl(INADDR_ANY))
        snprintf(hostname, size, "%s", "any");
    else
        inet_ntop(AF_INET, &address, hostname, (socklen_t)size);
    return true;
}

/* The host that URLs name: the listening address, or this machine's name when
 * the server listens on every interface. */
static void choosePublishedHost(const char *hostname)
{
    if (strcmp(hostname, "any") != 0) {
        snprintf(publishedHost, sizeof(publishedHost), "%s", hostname);
        return;
    }
    if (gethostname(publishedHost, sizeof(publishedHost) - 1) != 0 && !publishedHost[0])
        snprintf(publishedHost, sizeof(publishedHost), "%s", "localhost");
    publishedHost[sizeof(publishedHost) - 1] = 0;
}

static void listenerEntry(void *)
{
    tarnweb::accept_loop(nullptr);
}

extern "C" int zeltoServerConfigure(int port)
{
    if (serverConfigured) {
        if (serverRunning)
            printf("%s:zeltoServerConfigure: the http server is already running on port %d; "
                   "only one zeltoServerConfigure is allowed\n",
                   driverName, publishedPort);
        else
            printf("%s:zeltoServerConfigure: the http server did not start; "
                   "only one zeltoServerConfigure is allowed\n",
                   driverName);
        return asynError;
    }
    if (port < 0 || port > 65535) {
        printf("%s:zeltoServerConfigure: port %d is outside 0 to 65535\n", driverName, port);
        return asynError;
    }
    if (port == 0)
        port = 8080;
    serverConfigured = 1;

    /* The registry comes first: streams work as plug-ins also when the server
     * does not start. */
    streams = static_cast<zeltoStream **>(calloc(MAX_STREAMS, sizeof(zeltoStream *)));
    if (!streams) {
        fprintf(stderr, "%s:zeltoServerConfigure: cannot allocate the stream registry\n",
                driverName);
        exit(1);
    }
    nstreams = 0;

    char hostname[HOST_BUFFER_SIZE];
    if (!listeningAddress(hostname, sizeof(hostname))) {
        printf(
            "%s:zeltoServerConfigure: the http server is not started; the IOC goes on without it\n",
            driverName);
        return asynError;
    }

    tarnweb::settings settings = zeltoServerSettings();
    settings.hostname = hostname;
    settings.port = port;
    settings.loglevel = 1;
    applyEnvironment(settings);
    settings.base_dir = "/usr/local/httpd";
    settings.program_name = "zeltoServer";
    settings.on_stop_signal = stopIoc;

    printf("Starting server on port %d...\n", port);
    if (tarnweb::init(settings, dorequest) != 0) {
        printf("%s:zeltoServerConfigure: the http server could not start on port %d; "
               "the IOC goes on without it\n",
               driverName, port);
        return asynError;
    }
    if (!epicsThreadCreate("httpServer", epicsThreadPriorityMedium,
                           epicsThreadGetStackSize(epicsThreadStackMedium), listenerEntry, nullptr)) {
        printf("%s:zeltoServerConfigure epicsThreadCreate failure for image task\n", driverName);
        tarnweb::server_shutdown();
        return asynError;
    }
    publishedPort = port;
    choosePublishedHost(hostname);
    serverRunning = 1;
    printf("OK\n");
    epicsAtExit(c_shutdown, nullptr);
    return asynSuccess;
}

extern "C" int zeltoStreamConfigure(const char *portName, int queueSize, int blockingCallbacks,
                                    const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                                    int maxMemory, int priority, int stackSize)
{
    if (!streams) {
        printf("%s:zeltoStreamConfigure: run zeltoServerConfigure first; stream %s not created\n",
               driverName, portName ? portName : "");
        return asynError;
    }
    if (nstreams.load() > MAX_STREAMS - 1) {
        printf("%s:zeltoStreamConfigure: Can only create %d streams\n", driverName, MAX_STREAMS);
        return asynError;
    }
    if (!zeltoPortNameFree(driverName, "zeltoStreamConfigure", portName))
        return asynError;
    if (!serverRunning)
        printf("%s:zeltoStreamConfigure: the http server is not running; stream %s is created "
               "without HTTP clients\n",
               driverName, portName);
    zeltoStream *stream = new zeltoStream(portName, queueSize, blockingCallbacks,
                                          NDArrayPort ? NDArrayPort : "", NDArrayAddr, maxBuffers,
                                          maxMemory, priority, stackSize);
    /* Arrays and the plugin's thread only once the object is complete. */
    stream->start();
    int n = nstreams.load();
    streams[n] = stream;
    nstreams.store(n + 1);
    return asynSuccess;
}

/* A stream name as a relative link: every byte but the unreserved characters
 * of a URL as %XX, which also leaves nothing to escape in an attribute. The
 * dispatcher decodes them again. */
static std::string urlPath(const char *text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        if (isalnum(*p) || *p == '-' || *p == '.' || *p == '_' || *p == '~') {
            out += (char)*p;
        } else {
            out += '%';
            out += digits[*p >> 4];
            out += digits[*p & 0x0F];
        }
    }
    return out;
}

/* The cell of one stream: its name, preview, figures and both links. */
static void content_cell(zeltoStream *stream)
{
    using tarnweb::prints;
    std::string text = zeltoHtmlEscape(stream->portName), link = urlPath(stream->portName);
    prints("<td>\n");
    prints("<h2>%s</h2>\n", text.c_str());
    prints("<img src=\"%s.index\" height=\"192\" title=\"Static JPEG\" alt=\"&lt;No image "
           "yet&gt;\">\n",
           link.c_str());
    int viewers = stream->viewers();
    prints("<p>%.1f images/s, %d %s</p>\n", stream->encodeRate(), viewers,
           viewers == 1 ? "viewer" : "viewers");
    prints("<p><a href=\"%s.jpg\">Link to Static JPEG</a></p>\n", link.c_str());
    prints("<p><a href=\"%s.mjpg\">Link to MJPEG Stream</a></p>\n", link.c_str());
    prints("<p><a href=\"%s.html\">Link to H.264 Stream</a></p>\n", link.c_str());
    prints("</td>\n");
}

/* The page that lists every stream, three to a row. Its length is not known
 * ahead, so it goes out as it is written and the connection's end closes it. */
static void content_page(int sid)
{
    using tarnweb::prints;
    tarnweb::send_header(sid, 0, 200, "OK", "1", "text/html", -1, -1);
    prints(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>zeltoServer Content Listing</title>\n<style>\n"
        "body {\n  background-color: #f2f2f6;\n  font-family: arial, sans-serif;\n}\n"
        "h1 {\n  font-size: 24px;\n  color: #000000;\n  font-weight: bold;\n  text-align: center;\n"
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
        "</style>\n</head>\n<body>\n<h1>zeltoServer Content Listing</h1>\n");
    int n = nstreams.load();
    if (n > 0)
        prints("<table>\n");
    for (int i = 0; i < n; i++) {
        if (i % 3 == 0)
            prints("<tr>\n");
        content_cell(streams[i]);
        if (i % 3 == 2 || i == n - 1)
            prints("</tr>\n");
    }
    if (n > 0)
        prints("</table>\n");
    prints("</body>\n</html>\n");
    tarnweb::flushbuffer(sid);
}

/* The value of a hexadecimal digit, or -1. */
static int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool zeltoDecodeUrlPath(const char *uri, char *path, size_t pathSize)
{
    size_t length = 0;
    for (const char *p = uri; *p && *p != '?'; p++) {
        char c = *p;
        if (c == '%') {
            int high = hexValue(p[1]), low = high < 0 ? -1 : hexValue(p[2]);
            if (low < 0)
                return false;
            c = (char)(high * 16 + low);
            if (c == '\0')
                return false;
            p += 2;
        }
        if (length + 1 >= pathSize)
            return false;
        path[length++] = c;
    }
    if (pathSize == 0)
        return false;
    path[length] = '\0';
    return true;
}

bool zeltoSplitStreamUrl(const char *uri, char *name, size_t nameSize, char *extension,
                         size_t extensionSize)
{
    char path[NAME_BUFFER_SIZE + 16];
    if (!zeltoDecodeUrlPath(uri, path, sizeof(path)) || !path[0])
        return false;
    /* The name runs from after the leading '/' to the last '.'. */
    const char *dot = strrchr(path + 1, '.');
    if (!dot)
        return false;
    size_t nameLength = (size_t)(dot - (path + 1));
    size_t extensionLength = strlen(dot + 1);
    /* A name or extension too long for its buffer cannot be a stream's. */
    if (nameLength >= nameSize || extensionLength >= extensionSize)
        return false;
    memcpy(name, path + 1, nameLength);
    name[nameLength] = '\0';
    memcpy(extension, dot + 1, extensionLength + 1);
    return true;
}

zeltoRequestKind zeltoRequestKindOf(const char *extension)
{
    if (strcmp(extension, "index") == 0)
        return zeltoRequestIndex;
    if (strcmp(extension, "jpg") == 0 || strcmp(extension, "jpeg") == 0)
        return zeltoRequestSnapshot;
    if (strcmp(extension, "mjpg") == 0 || strcmp(extension, "mjpeg") == 0)
        return zeltoRequestStream;
    if (strcmp(extension, "mp4") == 0)
        return zeltoRequestMp4;
    if (strcmp(extension, "html") == 0)
        return zeltoRequestPlayer;
    return zeltoRequestNone;
}

/* Hands the request to the stream it names; false when no stream takes it. */
static bool dispatch_to_stream(int sid, const char *name, const char *extension)
{
    zeltoRequestKind kind = zeltoRequestKindOf(extension);
    if (kind == zeltoRequestNone)
        return false;
    /* HEAD describes the current image: it never waits for a new one. */
    if (kind == zeltoRequestSnapshot && tarnweb::head_request(sid))
        kind = zeltoRequestIndex;
    int n = nstreams.load();
    for (int i = 0; i < n; i++) {
        zeltoStream *stream = streams[i];
        if (strcmp(name, stream->portName) != 0)
            continue;
        switch (kind) {
        case zeltoRequestStream: stream->send_stream(sid); break;
        case zeltoRequestMp4: stream->send_mp4(sid); break;
        case zeltoRequestPlayer: stream->send_player(sid); break;
        default: stream->send_snapshot(sid, kind == zeltoRequestIndex ? 1 : 0); break;
        }
        return true;
    }
    return false;
}

extern "C" void dorequest(int sid)
{
    if (tarnweb::read_header(sid) < 0) {
        tarnweb::closeconnect(sid, 1);
        return;
    }
    const char *uri = tarnweb::request_uri(sid);
    tarnweb::logaccess(2, "%s - HTTP Request: %s %s", tarnweb::remote_addr(sid),
                       tarnweb::request_method(sid), uri);

    char name[NAME_BUFFER_SIZE];
    char extension[EXTENSION_BUFFER_SIZE];
    if (zeltoSplitStreamUrl(uri, name, sizeof(name), extension, sizeof(extension)) &&
        dispatch_to_stream(sid, name, extension))
        return;
    content_page(sid);
}

/* Shell command definitions. */
static const iocshArg streamArg0 = {"portName", iocshArgString};
static const iocshArg streamArg1 = {"frame queue size", iocshArgInt};
static const iocshArg streamArg2 = {"blocking callbacks", iocshArgInt};
static const iocshArg streamArg3 = {"NDArray Port", iocshArgString};
static const iocshArg streamArg4 = {"NDArray Addr", iocshArgInt};
static const iocshArg streamArg5 = {"Max Buffers", iocshArgInt};
static const iocshArg streamArg6 = {"Max memory", iocshArgInt};
static const iocshArg streamArg7 = {"priority", iocshArgInt};
static const iocshArg streamArg8 = {"stackSize", iocshArgInt};
static const iocshArg *const streamArgs[] = {&streamArg0, &streamArg1, &streamArg2,
                                             &streamArg3, &streamArg4, &streamArg5,
                                             &streamArg6, &streamArg7, &streamArg8};
static const iocshFuncDef streamFuncDef = {
    "zeltoStreamConfigure", 9, streamArgs,
    "Creates the JPEG stream portName of the arrays of NDArray Port, served as\n"
    "http://<host>:<port>/portName.jpg (snapshot), .mjpg (Motion-JPEG), .mp4 (live\n"
    "H.264) and .html (its player). Run\n"
    "zeltoServerConfigure first. stackSize below 128000 is raised to 128000.\n"};

static void streamCallFunc(const iocshArgBuf *args)
{
    zeltoStreamConfigure(args[0].sval, args[1].ival, args[2].ival, args[3].sval, args[4].ival,
                         args[5].ival, args[6].ival, args[7].ival, args[8].ival);
}

static const iocshArg serverArg0 = {"Http Port", iocshArgInt};
static const iocshArg *const serverArgs[] = {&serverArg0};
static const iocshFuncDef serverFuncDef = {
    "zeltoServerConfigure", 1, serverArgs,
    "Starts the HTTP server of the JPEG streams on Http Port (0: 8080), on the address\n"
    "ZELTO_HTTP_ADDRESS (dotted IPv4; default every interface); once, before the first\n"
    "zeltoStreamConfigure. When it cannot start, the IOC goes on without HTTP.\n"};

static void serverCallFunc(const iocshArgBuf *args)
{
    zeltoServerConfigure(args[0].ival);
}

extern "C" {
void zeltoServerRegister(void)
{
    iocshRegister(&streamFuncDef, streamCallFunc);
    iocshRegister(&serverFuncDef, serverCallFunc);
}

epicsExportRegistrar(zeltoServerRegister);
}
