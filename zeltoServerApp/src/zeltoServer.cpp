/* The stream module's link to the IOC and to the HTTP server: the server's
 * directory defaults, the stream registry, the request dispatcher with its
 * content page, the shell commands and their registrar. */
#include "zeltoServer.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <epicsExit.h>
#include <epicsExport.h>
#include <epicsThread.h>
#include <iocsh.h>

#include "tarnweb.h"

#define MAX_STREAMS 64
#define NAME_BUFFER_SIZE 256

const char *zeltoServerDriverName = "zeltoServer";
static const char *driverName = zeltoServerDriverName;

/* Append-only: a stream's pointer is stored before nstreams counts it, so a
 * connection thread that reads the count sees every entry below it. */
static zeltoStream **streams = nullptr;
static std::atomic<int> nstreams{0};
static std::atomic<int> stopping{0};
static int serverConfigured = 0;

int zeltoServerStopping()
{
    return stopping.load();
}

/* The server reads no configuration file: its directories are built in. */
int config_read()
{
    config_set_dirs("/usr/local/httpd");
    return 0;
}

static void c_shutdown(void *)
{
    printf("Shutting down http server...");
    stopping = 1;
    /* Connections waiting for an image would otherwise notice the flag only at
     * the next image. */
    int n = nstreams.load();
    for (int i = 0; i < n; i++) streams[i]->wakeWaiters();
    server_shutdown();
    epicsThreadSleep(1.0);
    printf("OK\n");
}

#define DEFAULT_MAXIDLE 120

/* Seconds a receive or send on a connection may wait before the connection is
 * ended: 120, or the environment variable ZELTO_HTTP_MAXIDLE (1 to 32767), which
 * the start-up script may set with epicsEnvSet before zeltoServerConfigure. */
static short idleSeconds()
{
    const char *text = getenv("ZELTO_HTTP_MAXIDLE");
    if (!text || !text[0]) return DEFAULT_MAXIDLE;
    char *end = nullptr;
    long seconds = strtol(text, &end, 10);
    if (*end != '\0' || seconds < 1 || seconds > 32767) {
        printf("%s:zeltoServerConfigure: ZELTO_HTTP_MAXIDLE=\"%s\" is not a number of seconds "
               "from 1 to 32767; using %d\n", driverName, text, DEFAULT_MAXIDLE);
        return DEFAULT_MAXIDLE;
    }
    return (short)seconds;
}

static void listenerEntry(void *)
{
    accept_loop(nullptr);
}

extern "C" void zeltoServerConfigure(int port)
{
    if (serverConfigured) {
        printf("%s:zeltoServerConfigure: the http server is already running on port %u; "
               "only one zeltoServerConfigure is allowed\n",
               driverName, (unsigned short)config.server_port);
        return;
    }
    if (port < 0 || port > 65535) {
        printf("%s:zeltoServerConfigure: port %d is outside 0 to 65535\n", driverName, port);
        return;
    }
    if (port == 0) port = 8080;
    serverConfigured = 1;

    streams = static_cast<zeltoStream **>(calloc(MAX_STREAMS, sizeof(zeltoStream *)));
    if (!streams) {
        fprintf(stderr, "%s:zeltoServerConfigure: cannot allocate the stream registry\n", driverName);
        exit(1);
    }
    nstreams = 0;

    config.server_loglevel = 1;
    config.server_port = (short)port;  /* 16-bit field: read back as unsigned */
    snprintf(config.server_hostname, sizeof(config.server_hostname), "%s", "any");
    config.server_maxconn = 50;
    config.server_maxidle = idleSeconds();

    printf("Starting server on port %d...\n", port);
    snprintf(program_name, 255, "%s", "zeltoServer");
    init();

    if (!epicsThreadCreate("httpServer", epicsThreadPriorityMedium,
                           epicsThreadGetStackSize(epicsThreadStackMedium), listenerEntry, nullptr)) {
        printf("%s:zeltoServerConfigure epicsThreadCreate failure for image task\n", driverName);
        return;
    }
    printf("OK\n");
    epicsAtExit(c_shutdown, nullptr);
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
    if (!portName || !portName[0]) {
        printf("%s:zeltoStreamConfigure: a port name is needed\n", driverName);
        return asynError;
    }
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

static void content_page(int sid)
{
    send_header(sid, 0, 200, "OK", "1", "text/html", -1, -1);
    prints("\n<HTML> \n <style type=\"text/css\"> \nBODY {       \n  background-color: #f2f2f6; \n"
           "  font-family: arial, sans-serif; \n} \nH1 { \n  font-size: 24px; \n  color: #000000; \n"
           "  font-weight: bold; \n  text-align: center; \n} \nH2 { \n  font-size: 18px; \n"
           "  color: #1b2a60; \n  font-weight: bold; \n  text-align: center; \n} \nA:link { \n"
           "  text-decoration: none; color:#3b4aa0; \n} \nA:visited { \n"
           "  text-decoration: none; color:#3b4aa0; \n} \nA:active { \n"
           "  text-decoration: none; color:#3b4aa0; \n} \nA:hover { \n"
           "  text-decoration: underline; color:#3b4aff; \n} \ntd { \n  background-color: #e0e0ee; \n"
           "  border-style: outset; \n  border-color: #e0e0ee; \n  border-width: 1px; \n"
           "  padding: 10px; \n  text-align: center; \n} \np { \n  text-align: center; \n} \n"
           " </style> \n <HEAD> \n  <TITLE>zeltoServer Content Listing</TITLE> \n </HEAD> \n"
           " <BODY> \n  <CENTER> \n   <H1>zeltoServer Content Listing</H1> \n"
           "   <TABLE cellspacing=\"15\"> \n    <TR> \n");
    int n = nstreams.load();
    for (int i = 0; i < n; i++) {
        const char *name = streams[i]->portName;
        prints("<TD>\n");
        prints("<H2>%s</H2>\n", name);
        prints("<img src=\"%s.index\" height=\"192\" title=\"Static JPEG\" "
               "alt=\"&lt;No image yet&gt;\"/>\n", name);
        int viewers = streams[i]->viewers();
        prints("<p>%.1f images/s, %d %s</p>\n", streams[i]->encodeRate(), viewers,
               viewers == 1 ? "viewer" : "viewers");
        prints("<p><a href=\"%s.jpg\">Link to Static JPEG</a></p>\n", name);
        prints("<p><a href=\"%s.mjpg\">Link to MJPEG Stream</a></p>\n", name);
        prints("</TD>\n");
        if (i % 3 == 2) prints("    </TR>\n    <TR>\n");
    }
    prints("\n    </TR> \n   </TABLE> \n  </CENTER> \n </BODY> \n</HTML> \n");
    flushbuffer(sid);
}

bool zeltoSplitStreamUrl(const char *uri, char *name, size_t nameSize, const char **extension)
{
    /* The name runs from after the leading '/' to the last '.'; a query stays
     * part of the extension, so it matches no stream. */
    const char *dot = uri[0] ? strrchr(uri + 1, '.') : nullptr;
    if (!dot) return false;
    size_t nameLength = (size_t)(dot - (uri + 1));
    /* A name too long for the buffer cannot be a stream's. */
    if (nameSize == 0 || nameLength >= nameSize) return false;
    memcpy(name, uri + 1, nameLength);
    name[nameLength] = '\0';
    *extension = dot + 1;
    return true;
}

zeltoRequestKind zeltoRequestKindOf(const char *extension)
{
    if (strcmp(extension, "index") == 0) return zeltoRequestIndex;
    if (strcmp(extension, "jpg") == 0 || strcmp(extension, "jpeg") == 0) return zeltoRequestSnapshot;
    if (strcmp(extension, "mjpg") == 0 || strcmp(extension, "mjpeg") == 0) return zeltoRequestStream;
    return zeltoRequestNone;
}

/* Hands the request to the stream it names; false when no stream takes it. */
static bool dispatch_to_stream(int sid, const char *name, const char *extension)
{
    zeltoRequestKind kind = zeltoRequestKindOf(extension);
    if (kind == zeltoRequestNone) return false;
    int n = nstreams.load();
    for (int i = 0; i < n; i++) {
        zeltoStream *stream = streams[i];
        if (strcmp(name, stream->portName) != 0) continue;
        if (kind == zeltoRequestStream)
            stream->send_stream(sid);
        else
            stream->send_snapshot(sid, kind == zeltoRequestIndex ? 1 : 0);
        return true;
    }
    return false;
}

extern "C" void dorequest(int sid)
{
    if (read_header(sid) < 0) {
        closeconnect(sid, 1);
        return;
    }
    CONNDATA *dat = conn[sid].dat;
    logaccess(2, "%s - HTTP Request: %s %s", dat->in_RemoteAddr, dat->in_RequestMethod,
              dat->in_RequestURI);
    snprintf(dat->out_ContentType, sizeof(dat->out_ContentType), "%s", "text/html");

    char name[NAME_BUFFER_SIZE];
    const char *extension = nullptr;
    if (zeltoSplitStreamUrl(dat->in_RequestURI, name, sizeof(name), &extension) &&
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
    "http://<host>:<port>/portName.jpg (snapshot) and .mjpg (Motion-JPEG). Run\n"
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
    "Starts the HTTP server of the JPEG streams on Http Port (0: 8080); once, before the\n"
    "first zeltoStreamConfigure.\n"};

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
