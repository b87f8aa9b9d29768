/* Reading a fragmented MP4 back with libavformat's demuxer and libavcodec's
 * H.264 decoder, to check what the server sent. */
#ifndef MP4DECODE_H
#define MP4DECODE_H

#include <string>
#include <vector>

struct Mp4Frame {
    int width = 0, height = 0;
    std::vector<unsigned char> luma; /* row after row, without padding */
    bool keyFrame = false;           /* the sample was marked a sync sample */
    double seconds = 0;              /* presentation time */
};

struct Mp4Video {
    std::string codec; /* the decoder's name of the stream's codec: "h264" */
    int width = 0, height = 0;
    int profile = 0;              /* FF_PROFILE_H264_... */
    int samples = 0;              /* samples the demuxer read */
    std::vector<Mp4Frame> frames; /* pictures the decoder gave, in order */
};

/* Demuxes and decodes bytes: an initialisation segment and the movie
 * fragments after it (a cut last fragment is left out). keepLuma: keep each
 * picture's luma. False when libavformat or the decoder refuses the start. */
bool decodeMp4(const std::string &bytes, Mp4Video *video, bool keepLuma = true);

#endif
