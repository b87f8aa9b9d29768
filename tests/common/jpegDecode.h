/* Decoding a JPEG back with libavcodec's MJPEG decoder, to check what the
 * server sent. */
#ifndef JPEGDECODE_H
#define JPEGDECODE_H

#include <string>
#include <utility>
#include <vector>

/* The luma plane of jpeg, row after row without padding; false when the
 * decoder refuses it. */
bool decodeJpegLuma(const std::string &jpeg, int *width, int *height,
                    std::vector<unsigned char> *luma);

/* The picture of jpeg as RGB, 3 bytes a pixel, row after row; false when
 * the decoder refuses it. */
bool decodeJpegRgb(const std::string &jpeg, int *width, int *height,
                   std::vector<unsigned char> *rgb);

/* What a JPEG's frame header (SOF marker) says: the picture's size and the
 * horizontal and vertical sampling factors of each component, in order. A
 * grey JPEG has one component; a 4:2:0 one has three, the first at 2 x 2 and
 * the chroma at 1 x 1. */
struct JpegLayout {
    int width = 0, height = 0;
    std::vector<std::pair<int, int>> sampling;
};
/* False when jpeg holds no frame header before its scan. */
bool readJpegLayout(const std::string &jpeg, JpegLayout *layout);

#endif
