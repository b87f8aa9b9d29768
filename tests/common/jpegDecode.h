/* Decoding a JPEG back with libavcodec's MJPEG decoder, to check what the
 * server sent. */
#ifndef JPEGDECODE_H
#define JPEGDECODE_H

#include <string>
#include <vector>

/* The luma plane of jpeg, row after row without padding; false when the
 * decoder refuses it. */
bool decodeJpegLuma(const std::string &jpeg, int *width, int *height,
                    std::vector<unsigned char> *luma);

/* The picture of jpeg as RGB, 3 bytes a pixel, row after row; false when
 * the decoder refuses it. */
bool decodeJpegRgb(const std::string &jpeg, int *width, int *height,
                   std::vector<unsigned char> *rgb);

#endif
