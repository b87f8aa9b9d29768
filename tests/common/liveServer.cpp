/*
 * Runs nginx from the documented configuration, rewritten to use a temporary folder and two free
 * loopback ports. The constructor only prepares the folder and writes nginx.conf; start() launches
 * nginx as a ChildProcess and polls the ports, and stop() ends it. nginx_ is set exactly while a
 * process is held, so start() and stop() can be repeated on the same ports and files. Playlists
 * and the error log are read from the folder afresh on each call.
 */
#include "liveServer.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "loopback.h"

namespace {

const char *rtmpModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

/* The full path of a program on PATH (or in /usr/sbin, where nginx is), or "". */
std::string findProgram(const std::string &name)
{
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    path += ":/usr/sbin:/sbin";
    std::stringstream folders(path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        std::string candidate = folder + "/" + name;
        // An empty PATH entry is skipped, and the first folder with an executable match wins.
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// A file that cannot be opened reads as "", which playlist() and errorLog() pass on.
std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/* Replaces the one occurrence of `documented` in text; throws when it is not
 * there exactly once, as the test would then run another configuration than
 * the documented one. */
void replaceOnce(std::string *text, const std::string &documented, const std::string &local)
{
    // The second search starts one character after the first hit, so a repeat is found even if it
    // overlaps.
    size_t at = text->find(documented);
    if (at == std::string::npos || text->find(documented, at + 1) != std::string::npos)
        throw std::runtime_error("live.conf: \"" + documented + "\" is not there exactly once");
    text->replace(at, documented.size(), local);
}

// A completed connection is the whole test; nothing is sent.
bool accepts(int port)
{
    int fd = connectLoopback(port, 1);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

}  // namespace

// Gathers every missing item rather than stopping at the first, for example "ffmpeg, ffprobe".
std::string LiveServer::missingTools()
{
    std::string missing;
    for (const char *tool : {"nginx", "ffmpeg", "ffprobe"})
        if (findProgram(tool).empty())
            missing += std::string(missing.empty() ? "" : ", ") + tool;
    if (access(rtmpModule, R_OK) != 0)
        missing += std::string(missing.empty() ? "" : ", ") + rtmpModule + " (libnginx-mod-rtmp)";
    return missing;
}

// The ports are chosen once here, which is why addresses handed out earlier still hold after a
// restart.
LiveServer::LiveServer() : rtmpPort_(freePort()), httpPort_(freePort())
{
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array. The folder
    // it makes is open to its owner alone, hence the chmod below.
    char pattern[] = "/tmp/zelto-live-XXXXXX";
    const char *made = mkdtemp(pattern);
    if (!made)
        throw std::runtime_error("no temporary folder");
    dir_ = made;
    /* nginx's worker runs as www-data when the test runs as root: it reads the
     * folder and writes the HLS files. */
    chmod(dir_.c_str(), 0755);
    mkdir(hlsFolder().c_str(), 0777);
    // The umask cuts the mode given to mkdir, so it is set again in full.
    chmod(hlsFolder().c_str(), 0777);

    // If live.conf cannot be read, conf is empty and the first replaceOnce throws.
    std::string conf = readFile(std::string(ZELTO_SOURCE_DIR) + "/docs/nginx/live.conf");
    replaceOnce(&conf, "listen 1935;", "listen 127.0.0.1:" + std::to_string(rtmpPort_) + ";");
    replaceOnce(&conf, "listen 8088;", "listen 127.0.0.1:" + std::to_string(httpPort_) + ";");
    replaceOnce(&conf, "hls_path /var/lib/nginx/live;", "hls_path " + hlsFolder() + ";");
    replaceOnce(&conf, "root /var/lib/nginx;", "root " + dir_ + ";");
    replaceOnce(&conf, "pid /run/nginx-live.pid;", "pid " + dir_ + "/nginx.pid;");
    replaceOnce(&conf, "error_log /var/log/nginx/live-error.log;",
                "error_log " + errorLogPath() + ";");
    replaceOnce(&conf, "access_log /var/log/nginx/live-access.log;",
                "access_log " + dir_ + "/access.log;");
    /* The module that missingTools() looks for is the one the file loads. */
    replaceOnce(&conf, std::string("load_module ") + rtmpModule + ";",
                std::string("load_module ") + rtmpModule + ";");
    /* Temporary files in the test's folder, not in /var/lib/nginx. */
    replaceOnce(&conf, "http {\n",
                "http {\n    client_body_temp_path " + dir_ + "/body;\n    proxy_temp_path " +
                    dir_ + "/proxy;\n    fastcgi_temp_path " + dir_ +
                    "/fastcgi;\n"
                    "    uwsgi_temp_path " +
                    dir_ + "/uwsgi;\n    scgi_temp_path " + dir_ + "/scgi;\n");
    // Only a master running as root can switch its workers to another user.
    if (geteuid() != 0)
        replaceOnce(&conf, "user www-data;", "");
    // The unnamed stream closes at the end of the statement, so the file is complete before
    // start() uses it.
    std::ofstream(dir_ + "/nginx.conf") << conf;
}

LiveServer::~LiveServer()
{
    // nginx has to be gone before its folder is removed, or it could still write there. The
    // error_code form keeps remove_all from throwing for a file system error in a destructor.
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string LiveServer::errorLog() const
{
    return readFile(errorLogPath());
}

std::string LiveServer::playlist(const std::string &name) const
{
    return readFile(hlsFolder() + "/" + name + ".m3u8");
}

std::vector<std::string> fragmentsOf(const std::string &playlist)
{
    std::vector<std::string> fragments;
    std::stringstream lines(playlist);
    std::string line;
    // In a playlist, lines starting with # are tags or comments; the others name fragments.
    // "#EXTINF:5," followed by "a-1.ts" yields just "a-1.ts".
    while (std::getline(lines, line))
        if (!line.empty() && line[0] != '#')
            fragments.push_back(line);
    return fragments;
}

bool LiveServer::start()
{
    if (nginx_)
        return true;
    // "daemon off;" keeps the nginx master as the direct child. Otherwise the process started here
    // would exit at once, and signal() and wait() would miss the real server.
    nginx_.reset(new ChildProcess(
        {findProgram("nginx"), "-p", dir_, "-c", dir_ + "/nginx.conf", "-g", "daemon off;"}, dir_));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        if (accepts(rtmpPort_) && accepts(httpPort_))
            return true;
        // This wait is also the pause between attempts. A result other than -1 means that nginx
        // has exited by itself, for instance over a configuration error, so waiting on is
        // pointless.
        if (nginx_->wait(std::chrono::milliseconds(100)) != -1)
            break;
    }
    // Clears nginx_ too, so running() is false and start() may be tried again.
    stop();
    return false;
}

void LiveServer::stop()
{
    if (!nginx_)
        return;
    nginx_->signal(SIGTERM);
    // SIGTERM gets 15 seconds before SIGKILL; the reset then destroys the ChildProcess, which
    // reaps a process not yet collected.
    if (nginx_->wait(std::chrono::seconds(15)) == -1)
        nginx_->signal(SIGKILL);
    nginx_.reset();
}

std::string LiveServer::publishPath() const
{
    return "rtmp://127.0.0.1:" + std::to_string(rtmpPort_) + "/live/";
}

std::string LiveServer::playlistUrl(const std::string &name) const
{
    return "http://127.0.0.1:" + std::to_string(httpPort_) + "/live/" + name + ".m3u8";
}
