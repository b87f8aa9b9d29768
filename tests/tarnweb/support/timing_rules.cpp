/*
 * Measures two timing rules from outside the server: the spacing of init's bind attempts on a busy
 * port, and how long blank lines keep a connection open. The bind check runs init in a child with
 * recording_bind in the system-call table; the child's memory is its own, so the times come back
 * through a file whose path is set beforehand.
 */
#include "timing_rules.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "child.h"
#include "client.h"
#include "syscalls.h"
#include "tarnweb_private.h"
#include "test_server.h"

namespace testkit {

namespace {

std::string g_record_path;

// Notes the time of every bind attempt in a file the parent reads afterwards.
int recording_bind(int fd, const sockaddr *address, socklen_t length)
{
    FILE *record = fopen(g_record_path.c_str(), "a");
    if (record) {
        fprintf(record, "%lld\n", tarnweb::monotonic_ms());
        fclose(record);
    }
    return ::bind(fd, address, length);
}

}  // namespace

void expect_bind_retries(int attempts, long retry_ms)
{
    int port = 0;
    int holder = holdFreePort(&port);
    ServerOptions options;
    options.bind_attempts = attempts;
    options.bind_retry_ms = retry_ms;
    prepare_settings(options);
    // A copy, so that the free port chosen by prepare_settings can be replaced by the held one.
    tarnweb::settings settings = prepared_settings();
    settings.port = port;
    g_record_path = base_dir() + "/bind-attempts";

    EXPECT_EXIT(
        {
            tarnweb::tw_sys.bind = recording_bind;
            CHILD_CHECK(tarnweb::init(settings, dispatch) == -1);
            child_exit(0);
        },
        ::testing::ExitedWithCode(0), "\nBind error: Address already in use");
    // Held until the child has ended; released earlier, a bind could succeed.
    close(holder);

    std::vector<std::string> times = lines_of(g_record_path);
    ASSERT_EQ(static_cast<size_t>(attempts), times.size());
    // Allows gaps 2 % short: with retry_ms 100, 98 passes.
    for (size_t i = 1; i < times.size(); i++)
        EXPECT_GE(std::stoll(times[i]) - std::stoll(times[i - 1]), retry_ms - retry_ms / 50)
            << "between attempts " << i << " and " << i + 1;
    EXPECT_EQ(1,
              count_log_lines(error_log_path(), "bind() error [any:" + std::to_string(port) + "]"));
}

void expect_blank_lines_end_the_connection(int port, long wait_ms, long every_ms)
{
    Client client(port);
    auto start = std::chrono::steady_clock::now();
    std::string received;
    bool ended = false;
    // Bounds the loop if the server keeps the connection: waiting 300 ms at 50 ms steps gives 22
    // rounds.
    long rounds = 2 * wait_ms / every_ms + 10;
    for (long i = 0; i < rounds && !ended; i++) {
        client.send("\r\n");
        // This wait is also the pause between two blank lines.
        ended = client.ends_within(every_ms / 1000.0, &received);
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(ended);
    EXPECT_EQ("", received);
    EXPECT_GE(elapsed, wait_ms / 1000.0);
}

}  // namespace testkit
