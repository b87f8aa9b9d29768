/* What ffprobe reads of the video stream of a file or URL (a live RTMP stream,
 * an HLS playlist, an MPEG-TS recording): codec, size, and each packet's
 * presentation time and key-frame flag. */
#ifndef VIDEO_PROBE_H
#define VIDEO_PROBE_H

#include <string>
#include <vector>

struct VideoProbe {
    bool ok = false;   /* ffprobe ended well and found a video stream */
    std::string codec; /* ffprobe's codec_name, e.g. "h264" */
    int width = 0, height = 0;
    std::vector<double> seconds; /* presentation times of the packets, in order read */
    std::vector<bool> key;       /* key-frame flag of each packet */
    bool reordered = false;      /* a packet whose decoding time is not its presentation
                                 time: pictures sent out of order (B-frames) */
    std::string errors;          /* ffprobe's messages */

    /* Packets per second over the times read: (n - 1) / (last - first). */
    double frameRate() const;
    /* Packets from one key frame to the next, for every pair of key frames. */
    std::vector<int> keyFrameIntervals() const;
};

/* Runs ffprobe on input; for a live input, `seconds` above 0 bounds how much
 * of it is read. */
VideoProbe probeVideo(const std::string &input, double seconds = 0);

#endif
