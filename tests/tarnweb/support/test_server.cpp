/*
 * Sets up the one server of a test process and reads back what it leaves in its logs and
 * connection table. prepare_settings fills the file-level state (directory, port, settings record,
 * handler); start_server hands that state to tarnweb::init once and runs accept_loop on a thread
 * of its own. The port and path getters report from the same state, so they are meaningful after
 * one of these two calls. The log helpers open the file afresh each time and so see lines written
 * since, while the waiting helpers poll until a condition holds.
 */
#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "tarnweb_private.h"

namespace testkit {

namespace {

// g_settings keeps bare pointers into this string and g_hostname, so both have to live as long as
// the record does.
std::string g_base;
std::string g_hostname;
tarnweb::settings g_settings;
tarnweb::request_handler g_handler = nullptr;
std::vector<std::string> g_made_dirs;
pid_t g_base_owner = 0;
int g_port = 0;
pthread_t g_listener;

// Only the process that made the directory removes it: a forked child that
// ends through exit() must not take the parent's logs with it.
void remove_base_dir()
{
    // The error_code overload does not throw; an exception leaving an exit handler would terminate
    // the process.
    std::error_code ignored;
    if (getpid() == g_base_owner)
        for (const auto &dir : g_made_dirs)
            std::filesystem::remove_all(dir, ignored);
}

}  // namespace

int prepare_settings(const ServerOptions &options)
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // literal.
    char pattern[] = "/tmp/tarnweb-test-XXXXXX";
    g_base = mkdtemp(pattern);
    // A forked child inherits the owner's pid and the registered handler, so it does not register
    // again, and its own directories stay off the removal list.
    if (g_base_owner == 0) {
        g_base_owner = getpid();
        std::atexit(remove_base_dir);
    }
    if (getpid() == g_base_owner)
        g_made_dirs.push_back(g_base);
    if (options.with_etc_dir)
        mkdir((g_base + "/etc").c_str(), 0755);

    g_port = freePort();
    g_hostname = options.hostname;
    g_settings = tarnweb::settings();
    // Taken after the assignment to g_hostname, which may move the string's storage.
    g_settings.hostname = g_hostname.c_str();
    g_settings.port = g_port;
    g_settings.loglevel = options.loglevel;
    g_settings.maxconn = options.maxconn;
    g_settings.base_dir = g_base.c_str();
    g_settings.program_name = "tarnweb-test";
    g_settings.idle_ms = options.idle_ms;
    g_settings.request_line_wait_ms = options.request_line_wait_ms;
    g_settings.header_timeout_ms = options.header_timeout_ms;
    g_settings.body_min_rate = options.body_min_rate;
    g_settings.max_body = options.max_body;
    g_settings.takes_body = options.takes_body;
    g_settings.bind_attempts = options.bind_attempts;
    g_settings.bind_retry_ms = options.bind_retry_ms;
    g_settings.on_stop_signal = options.on_stop_signal;
    g_handler = options.handler;
    return g_port;
}

const tarnweb::settings &prepared_settings()
{
    return g_settings;
}

int start_server(const ServerOptions &options)
{
    static std::once_flag started;
    std::call_once(started, [&] {
        // A test that called prepare_settings itself keeps its settings; the options given here
        // are then ignored.
        if (g_base.empty())
            prepare_settings(options);
        // If init fails, no listener thread is started, but the port is returned all the same.
        if (tarnweb::init(g_settings, g_handler) == 0)
            pthread_create(&g_listener, nullptr, tarnweb::accept_loop, nullptr);
    });
    return g_port;
}

pthread_t listener_thread()
{
    return g_listener;
}
int server_port()
{
    return g_port;
}
std::string base_dir()
{
    return g_base;
}
std::string access_log_path()
{
    return g_base + "/etc/access.log";
}
std::string error_log_path()
{
    return g_base + "/etc/error.log";
}

std::string read_file(const std::string &path)
{
    // A file that cannot be opened reads as empty text.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool starts_with_log_stamp(const std::string &line)
{
    // "Mar 07 14:05:09 - ": A = upper-case letter, a = lower-case letter, 9 = digit.
    static const char shape[] = "Aaa 99 99:99:99 - ";
    // sizeof counts the terminating null, so the shape is 18 characters long, the same as
    // kLogStampLength.
    if (line.size() < sizeof(shape) - 1)
        return false;
    for (size_t i = 0; i < sizeof(shape) - 1; i++) {
        // The ctype functions are undefined for negative values, which a plain char may hold.
        unsigned char c = static_cast<unsigned char>(line[i]);
        bool fits = shape[i] == 'A'   ? isupper(c)
                    : shape[i] == 'a' ? islower(c)
                    : shape[i] == '9' ? isdigit(c)
                                      : c == shape[i];
        if (!fits)
            return false;
    }
    return true;
}

int count_log_lines(const std::string &path, const std::string &message)
{
    int count = 0;
    for (const auto &line : lines_of(path))
        if (starts_with_log_stamp(line) &&
            line.compare(kLogStampLength, std::string::npos, message) == 0)
            count++;
    return count;
}

int count_log_lines_containing(const std::string &path, const std::string &part)
{
    int count = 0;
    for (const auto &line : lines_of(path))
        if (line.find(part) != std::string::npos)
            count++;
    return count;
}

bool file_exists(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

int busy_slots()
{
    int busy = 0;
    // Connection threads change these fields meanwhile, hence the atomic load.
    for (int sid = 0; sid < tarnweb::config.server_maxconn; sid++)
        if (__atomic_load_n(&tarnweb::conn[sid].socket, __ATOMIC_ACQUIRE) != 0)
            busy++;
    return busy;
}

bool wait_for(const std::function<bool()> &cond, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The condition is tested before the clock, so it gets one try even with zero seconds and one
    // more after the last sleep.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool wait_until_idle(double seconds)
{
    return wait_for([] { return busy_slots() == 0; }, seconds);
}

}  // namespace testkit
