// The wait for a request line behind blank lines with the server's default
// duration, thirty seconds. In the CTest label "slow"; the default suite checks
// the rule in milliseconds. (The bind retries' real durations are checked end
// to end by tests/demo/busyPort_test.cpp, the 10 s head deadline by
// tests/hostile/attackTest.cpp.)
#include <gtest/gtest.h>

#include "test_server.h"
#include "timing_rules.h"

namespace {

TEST(RealDurations, OnlyBlankLinesFor30SecondsCloseTheConnectionWithoutReply)
{
    tarnweb::settings defaults;
    EXPECT_EQ(30000, defaults.request_line_wait_ms);
    // The head deadline (10 s by default) would end the connection first.
    testkit::ServerOptions options;
    options.header_timeout_ms = 2 * defaults.request_line_wait_ms;
    int port = testkit::start_server(options);
    testkit::expect_blank_lines_end_the_connection(port, defaults.request_line_wait_ms, 1000);
}

}  // namespace
