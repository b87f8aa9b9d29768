// The server under test: one per process (the server is a process-wide
// singleton), on a free port, with its log files in a fresh temporary
// directory. Also helpers that look at the connection table and the log files.
#pragma once

#include "loopback.h"
#include <pthread.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "tarnweb.h"

namespace testkit {

// The test kit's request dispatcher (dispatcher.h lists its routes) and its body rule.
void dispatch(int sid);
int takes_body(int sid);

// The server's own defaults, but for the log level.
struct ServerOptions {
    long idle_ms = tarnweb::settings().idle_ms;
    long request_line_wait_ms = tarnweb::settings().request_line_wait_ms;
    long header_timeout_ms = tarnweb::settings().header_timeout_ms;
    long body_min_rate = tarnweb::settings().body_min_rate;
    long max_body = tarnweb::settings().max_body;
    tarnweb::body_rule takes_body = testkit::takes_body;
    int bind_attempts = tarnweb::settings().bind_attempts;
    long bind_retry_ms = tarnweb::settings().bind_retry_ms;
    int loglevel = 4;  // level-4 lines (connections opened and closed) reach the access log
    int maxconn = tarnweb::settings().maxconn;
    std::string hostname = tarnweb::settings().hostname;
    bool with_etc_dir = true;  // false: the log directory does not exist
    tarnweb::request_handler handler = dispatch;
    tarnweb::stop_action on_stop_signal = nullptr;
};

// Makes the temporary directory and chooses a free port for init(); the
// settings record, with base_dir and port filled, stays valid until the next
// call. Returns the port chosen.
int prepare_settings(const ServerOptions &options);
const tarnweb::settings &prepared_settings();

// Prepares the settings (unless prepare_settings already has), calls init() and
// starts the listener thread; the first call in a process does this, later
// calls return the same port.
int start_server(const ServerOptions &options = ServerOptions());

// The listener thread started by start_server.
pthread_t listener_thread();

int server_port();
std::string base_dir();
std::string access_log_path();
std::string error_log_path();

std::string read_file(const std::string &path);
std::vector<std::string> lines_of(const std::string &path);

// Log lines begin with a time stamp and " - ", as in "Mar 07 14:05:09 - ".
constexpr size_t kLogStampLength = 18;
bool starts_with_log_stamp(const std::string &line);

// Lines of a log file whose message (the text after the time stamp and " - ")
// is exactly message; the time stamp is checked to have the form "Mar 07 14:05:09".
int count_log_lines(const std::string &path, const std::string &message);
bool file_exists(const std::string &path);
// Lines of a log file whose text contains part.
int count_log_lines_containing(const std::string &path, const std::string &part);

// Slots whose socket is not 0.
int busy_slots();

// Polls cond every 10 ms until it holds or the time is up.
bool wait_for(const std::function<bool()> &cond, double seconds);

// Waits until every slot is free again (connections of earlier tests gone).
bool wait_until_idle(double seconds = 10);

}  // namespace testkit
