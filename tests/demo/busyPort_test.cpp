/* A port that another socket holds, with the server's real bind retries (seven
 * attempts five seconds apart): the demo IOC reports it, runs on without HTTP
 * and its detector and stream go on working. In the CTest label "slow"; the
 * retries themselves are checked in milliseconds by the server's tests. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "childProcess.h"
#include "loopback.h"

namespace {

const std::string demo = ZELTO_BINARY_DIR "/zeltoDemoApp/zeltoDemo";

long valueOf(const std::string &line)
{
    size_t at = line.find(" = ");
    return at == std::string::npos ? -1 : strtol(line.c_str() + at + 3, nullptr, 10);
}

}  // namespace

TEST(BusyPort, TheIocReportsItAndGoesOnWithoutHttp)
{
    int port = 0;
    int holder = holdFreePort(&port);
    ASSERT_GE(holder, 0);

    auto start = std::chrono::steady_clock::now();
    ChildProcess ioc({demo}, ZELTO_SOURCE_DIR, {"HTTP_PORT=" + std::to_string(port)});
    ASSERT_TRUE(ioc.started());
    std::string failure = ioc.waitForLine("could not start", std::chrono::seconds(90));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(failure,
              "zeltoServer:zeltoServerConfigure: the http server could not start on port " +
                  std::to_string(port) + "; the IOC goes on without it")
        << ioc.output() << ioc.errors();
    EXPECT_GE(seconds, 35.0);
    EXPECT_NE(ioc.waitForLine("stream CAM1 is created without HTTP clients"), "");
    EXPECT_NE(ioc.waitForLine("paramSet CAM1 ZELTO_ALWAYS_ON 1"), "");
    EXPECT_NE(ioc.errors().find("Bind error: Address already in use"), std::string::npos)
        << ioc.errors();

    /* The detector and the stream plug-in keep working. */
    ioc.write("paramGet SIM1 ARRAY_COUNTER\n");
    long first = valueOf(ioc.waitForLine("SIM1 ARRAY_COUNTER = "));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ioc.write("paramGet SIM1 ARRAY_COUNTER\nparamGet CAM1 ARRAY_COUNTER\n");
    EXPECT_GT(valueOf(ioc.waitForLine("SIM1 ARRAY_COUNTER = ")), first);
    EXPECT_GT(valueOf(ioc.waitForLine("CAM1 ARRAY_COUNTER = ")), 0);

    ioc.write("exit\n");
    EXPECT_EQ(ioc.wait(), 0);
    EXPECT_NE(ioc.output().find("simDetector: port SIM1 stopped"), std::string::npos);
    close(holder);
}
