/* When the HTTP port cannot be bound, zeltoServerConfigure fails and the IOC
 * goes on without HTTP: streams created afterwards say that the server is not
 * running, publish no URL, and still encode as plug-ins. Runs in a process of
 * its own, whose one server start fails. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <tarnweb.h>

#include "zeltoTestSupport.h"

using namespace zeltotest;

TEST(ZeltoServerDown,
     a_port_that_cannot_be_bound_fails_the_configure_and_streams_still_work_as_plugins)
{
    int port = 0;
    int holder = holdFreePort(&port);
    zeltoServerSettings().bind_retry_ms = 10;

    testing::internal::CaptureStdout();
    int status = zeltoServerConfigure(port);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, asynError);
    EXPECT_NE(
        out.find("zeltoServer:zeltoServerConfigure: the http server could not start on port " +
                 std::to_string(port) + "; the IOC goes on without it\n"),
        std::string::npos)
        << out;
    EXPECT_EQ(out.find("OK\n"), std::string::npos) << out;

    TestSource *source = new TestSource("DOWN_SRC");
    testing::internal::CaptureStdout();
    status = zeltoStreamConfigure("DOWN", 2, 1, "DOWN_SRC", 0, 0, 0, 50, 0);
    out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, asynSuccess);
    EXPECT_NE(
        out.find("zeltoServer:zeltoStreamConfigure: the http server is not running; stream DOWN "
                 "is created without HTTP clients\n"),
        std::string::npos)
        << out;
    zeltoStream *stream = dynamic_cast<zeltoStream *>(findAsynPortDriver("DOWN"));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(readIntParam(stream, "ZELTO_HTTP_PORT"), 0);
    EXPECT_EQ(readStringParam(stream, "ZELTO_HOST"), "");
    EXPECT_EQ(readStringParam(stream, "ZELTO_JPG_URL"), "");
    EXPECT_EQ(readStringParam(stream, "ZELTO_MJPG_URL"), "");

    /* As a plug-in it encodes every array while always-on is set. */
    writeIntParam(stream, "ENABLE_CALLBACKS", 1);
    writeIntParam(stream, "ZELTO_ALWAYS_ON", 1);
    for (int frame = 0; frame < 3; frame++)
        source->publish(source->pattern(NDUInt8, NDColorModeMono, 320, 240, frame));
    EXPECT_EQ(stream->publishedCount(), 3u);

    /* One configure per IOC, also after a failed one. */
    close(holder);
    testing::internal::CaptureStdout();
    status = zeltoServerConfigure(port);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, asynError);
    EXPECT_NE(out.find("zeltoServer:zeltoServerConfigure: the http server did not start; only one "
                       "zeltoServerConfigure is allowed\n"),
              std::string::npos)
        << out;
}
