/*
 * Runs ffprobe as a child process and turns its compact output, one line per packet or stream,
 * into a VideoProbe. Lines with a presentation time fill the two parallel lists of times and key
 * flags; the stream's line gives codec and size. The frame rate and key-frame distances are worked
 * out later from those lists alone.
 */
#include "videoProbe.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "childProcess.h"

namespace {

/* The value of key in a compact line "a=1|b=2", or "". */
std::string field(const std::string &line, const std::string &key)
{
    std::stringstream parts(line);
    std::string part;
    // The comparison includes the "=", so a key that merely begins with the wanted name does not
    // match.
    while (std::getline(parts, part, '|'))
        if (part.compare(0, key.size() + 1, key + "=") == 0)
            return part.substr(key.size() + 1);
    return "";
}

}  // namespace

double VideoProbe::frameRate() const
{
    if (seconds.size() < 2)
        return 0;
    // Packets arrive in decoding order, so the times are sorted to find the first and last: 0,
    // 0.08, 0.04 gives 2 / 0.08 = 25.
    std::vector<double> sorted(seconds);
    std::sort(sorted.begin(), sorted.end());
    double span = sorted.back() - sorted.front();
    return span > 0 ? (sorted.size() - 1) / span : 0;
}

std::vector<int> VideoProbe::keyFrameIntervals() const
{
    std::vector<int> intervals;
    // No key frame met yet; packets before the first one belong to no interval. Keys at 0, 50 and
    // 110 give 50 and 60.
    int last = -1;
    for (size_t i = 0; i < key.size(); i++) {
        if (!key[i])
            continue;
        if (last >= 0)
            intervals.push_back(static_cast<int>(i) - last);
        last = static_cast<int>(i);
    }
    return intervals;
}

VideoProbe probeVideo(const std::string &input, double seconds)
{
    std::vector<std::string> argv{"/usr/bin/ffprobe",
                                  "-v",
                                  "error",
                                  "-rw_timeout",
                                  "10000000",
                                  "-select_streams",
                                  "v:0",
                                  "-show_entries",
                                  "stream=codec_name,width,height:packet=pts_time,dts_time,flags",
                                  "-of",
                                  "compact=p=0"};
    if (seconds > 0) {
        char interval[32];
        // ffprobe reads "%+5" as the first 5 seconds from the start; the doubled percent sign
        // prints one.
        snprintf(interval, sizeof interval, "%%+%g", seconds);
        argv.push_back("-read_intervals");
        argv.push_back(interval);
    }
    argv.push_back(input);
    ChildProcess ffprobe(argv, "");
    VideoProbe probe;
    int status = ffprobe.wait(std::chrono::seconds(60 + static_cast<int>(seconds)));
    probe.errors = ffprobe.errors();
    std::stringstream lines(ffprobe.output());
    std::string line;
    while (std::getline(lines, line)) {
        std::string pts = field(line, "pts_time");
        // Packets without a presentation time are left out of both lists, which keeps seconds[i]
        // and key[i] about the same packet.
        if (!pts.empty() && pts != "N/A") {
            probe.seconds.push_back(atof(pts.c_str()));
            probe.key.push_back(field(line, "flags").find('K') != std::string::npos);
            if (field(line, "dts_time") != pts)
                probe.reordered = true;
        } else if (!field(line, "codec_name").empty()) {
            probe.codec = field(line, "codec_name");
            probe.width = atoi(field(line, "width").c_str());
            probe.height = atoi(field(line, "height").c_str());
        }
    }
    probe.ok = status == 0 && !probe.codec.empty();
    return probe;
}
