// The access and error logs of a running server: the directory named by
// ZELTO_HTTP_LOGDIR, files created 0640, a symbolic link in a log's place not
// followed, and a full log renamed to .1 with a new one started.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client.h"
#include "test_server.h"

namespace {

struct LogDir {
    LogDir()
    {
        char pattern[] = "/tmp/tarnweb-logs-XXXXXX";
        const char *made = mkdtemp(pattern);
        path = made ? made : "";
        setenv("ZELTO_HTTP_LOGDIR", path.c_str(), 1);
    }
    ~LogDir()
    {
        unsetenv("ZELTO_HTTP_LOGDIR");
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
    std::string path;
};

// Before the server starts, so that even its first line goes there.
const LogDir &logDir()
{
    static LogDir *dir = new LogDir;
    return *dir;
}

class Logs : public ::testing::Test {
protected:
    void SetUp() override
    {
        logDir();
        port_ = testkit::start_server();
    }
    // One request: its connection's level-4 lines go to the access log.
    void request()
    {
        testkit::Client client(port_);
        client.send("GET /echo HTTP/1.0\r\n\r\n");
        client.read_all();
    }
    int closings(const std::string &path)
    {
        int n = 0;
        for (const std::string &line : testkit::lines_of(path))
            if (line.find(" - [4] Closing [") != std::string::npos)
                n++;
        return n;
    }
    int port_ = 0;
};

TEST_F(Logs, GoToTheDirectoryOfZeltoHttpLogdirCreatedWithMode0640)
{
    const std::string access = logDir().file("access.log");
    ASSERT_TRUE(testkit::wait_for(
        [&] { return testkit::count_log_lines(access, "[0] Starting Tarnweb 0.5.1") == 1; }, 5));
    EXPECT_FALSE(testkit::file_exists(testkit::access_log_path())) << "nothing in base_dir/etc";
    int before = closings(access);
    request();
    EXPECT_TRUE(testkit::wait_for([&] { return closings(access) == before + 1; }, 5));
    struct stat st;
    ASSERT_EQ(stat(access.c_str(), &st), 0);
    EXPECT_EQ(
        st.st_mode & 0777, 0640u & ~[] {
            mode_t m = umask(0);
            umask(m);
            return m;
        }());
}

TEST_F(Logs, ASymbolicLinkInPlaceOfALogIsNotFollowed)
{
    const std::string access = logDir().file("access.log");
    const std::string target = logDir().file("elsewhere");
    std::ofstream(target) << "untouched\n";
    std::filesystem::remove(access);
    std::filesystem::create_symlink(target, access);
    request();
    request();
    // Each connection writes its closing line after the client has seen the
    // end: both are written (or skipped) before the link goes.
    ASSERT_TRUE(testkit::wait_until_idle());
    EXPECT_EQ(testkit::read_file(target), "untouched\n");
    EXPECT_TRUE(std::filesystem::is_symlink(access));
    std::filesystem::remove(access);
    request();
    EXPECT_TRUE(testkit::wait_for([&] { return closings(access) == 1; }, 5))
        << "a new log once the link is gone";
    EXPECT_FALSE(std::filesystem::is_symlink(access));
}

TEST_F(Logs, ALogThatWouldPass16MiBIsRenamedToDotOneAndANewOneStarted)
{
    const std::string access = logDir().file("access.log");
    const std::string older = access + ".1";
    const off_t full = 16 << 20;
    for (int round = 0; round < 2; round++) {
        request();
        ASSERT_TRUE(testkit::wait_for([&] { return closings(access) >= 1; }, 5));
        // Nearly full: the next line does not fit.
        ASSERT_EQ(truncate(access.c_str(), full - 10), 0);
        request();
        ASSERT_TRUE(testkit::wait_for(
            [&] { return testkit::file_exists(older) && closings(access) >= 1; }, 5));
        EXPECT_EQ(std::filesystem::file_size(older), (uintmax_t)(full - 10)) << "round " << round;
        EXPECT_LT(std::filesystem::file_size(access), 4096u) << "a new log";
    }
}

}  // namespace
