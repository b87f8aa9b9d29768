/* A stream cannot be created before the HTTP server is configured. Runs in a
 * process of its own, where no server has been started. */
#include <gtest/gtest.h>

#include <asynPortDriver.h>

#include "zeltoServer.h"

TEST(ZeltoStreamConfigure, before_the_server_is_configured_is_refused_with_a_clear_message)
{
    testing::internal::CaptureStdout();
    int status = zeltoStreamConfigure("EARLY", 2, 1, "NOSRC", 0, 0, 0, 50, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 3);
    EXPECT_NE(out.find("zeltoServer:zeltoStreamConfigure: run zeltoServerConfigure first; stream "
                       "EARLY not created\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(findAsynPortDriver("EARLY"), nullptr);
}
