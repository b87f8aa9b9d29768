// The server's rules that take time, with the durations it has by default:
// seven bind attempts five seconds apart, and thirty seconds of blank lines
// ahead of a request line. In the CTest label "slow"; the default suite checks
// the same rules in milliseconds.
#include <gtest/gtest.h>

#include "test_server.h"
#include "timing_rules.h"

namespace {

TEST(RealDurations, PortHeldByAnotherSocketFailsAfterSevenAttemptsFiveSecondsApart)
{
    tarnweb::settings defaults;
    testkit::expect_bind_retries(defaults.bind_attempts, defaults.bind_retry_ms);
    EXPECT_EQ(7, defaults.bind_attempts);
    EXPECT_EQ(5000, defaults.bind_retry_ms);
}

TEST(RealDurations, OnlyBlankLinesFor30SecondsCloseTheConnectionWithoutReply)
{
    tarnweb::settings defaults;
    EXPECT_EQ(30000, defaults.request_line_wait_ms);
    int port = testkit::start_server();
    testkit::expect_blank_lines_end_the_connection(port, defaults.request_line_wait_ms, 1000);
}

}  // namespace
