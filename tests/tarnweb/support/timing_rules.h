// The server's rules that take time, each checked by one routine that is
// given the durations: the default suite runs them in milliseconds, the slow
// suite the blank-line rule once more with the server's default duration.
#pragma once

namespace testkit {

// With the port held by another socket, init makes `attempts` binds
// `retry_ms` apart, then fails with the error-log line and the message on
// standard error, and the process goes on. Runs init in a child process.
void expect_bind_retries(int attempts, long retry_ms);

// A client that sends only blank lines, one every `every_ms`, has its
// connection closed without a reply once `wait_ms` have passed, not before.
// The server on `port` must have been started with that wait.
void expect_blank_lines_end_the_connection(int port, long wait_ms, long every_ms);

}  // namespace testkit
