/* The documented live front (docs/nginx/live.conf): nginx with the RTMP module
 * taking RTMP streams in and serving them as HLS, run on loopback from that
 * very file, with its ports and paths replaced by the test's own. */
#ifndef LIVE_SERVER_H
#define LIVE_SERVER_H

#include <memory>
#include <string>
#include <vector>

#include "childProcess.h"

class LiveServer {
public:
    /* What the server needs and is missing here ("" when nothing): nginx,
     * its RTMP module, ffmpeg and ffprobe. */
    static std::string missingTools();

    /* Renders the configuration into a folder of its own and starts nginx on
     * free ports (the same ports again after stop() and start()). */
    LiveServer();
    /* Stops nginx and removes the folder. */
    ~LiveServer();
    LiveServer(const LiveServer &) = delete;
    LiveServer &operator=(const LiveServer &) = delete;

    /* Starts nginx and waits until both of its ports take connections. */
    bool start();
    /* Stops nginx (SIGTERM to its master, which ends its worker). */
    void stop();
    bool running() const { return nginx_ != nullptr; }

    int rtmpPort() const { return rtmpPort_; }
    int httpPort() const { return httpPort_; }
    /* rtmp://127.0.0.1:PORT/live/ */
    std::string publishPath() const;
    /* http://127.0.0.1:PORT/live/NAME.m3u8 */
    std::string playlistUrl(const std::string &name) const;
    /* The folder where nginx writes the HLS playlists and fragments. */
    std::string hlsFolder() const { return dir_ + "/live"; }
    /* The playlist of stream `name` as nginx last wrote it ("" before). */
    std::string playlist(const std::string &name) const;
    /* What nginx's error log holds, for failure messages. */
    std::string errorLog() const;

private:
    std::string errorLogPath() const { return dir_ + "/error.log"; }
    std::string dir_;
    int rtmpPort_, httpPort_;
    std::unique_ptr<ChildProcess> nginx_;
};

/* The fragments a playlist lists, oldest first. */
std::vector<std::string> fragmentsOf(const std::string &playlist);

#endif
