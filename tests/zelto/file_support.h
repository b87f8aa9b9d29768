/* Test fixtures of the file plugin: a source port that publishes arrays, a
 * client that sets the plugin's parameters by name, array makers, trace
 * capture and a reader that decodes a written file with libavformat and
 * libavcodec. */
#ifndef ZELTO_FILE_SUPPORT_H
#define ZELTO_FILE_SUPPORT_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <asynNDArrayDriver.h>

#include "zeltoFile.h"

namespace filetest {

/* A directory of its own under /tmp, removed with everything in it. */
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

/* A port whose arrays reach its subscribers on the publishing thread. */
class ArraySource : public asynNDArrayDriver {
public:
    explicit ArraySource(const char *portName);
    void publish(NDArray *pArray);
};

/* An 8-bit mono array of width x height; frame k carries a gradient plus
 * 10 * k, so that frames can be told apart after lossy coding. */
NDArray *makeMono8(NDArrayPool *pool, int width, int height, int k);
/* An 8-bit RGB1 array (dims 3 x width x height), grey gradient like makeMono8. */
NDArray *makeRGB8(NDArrayPool *pool, int width, int height, int k);
/* A 16-bit mono array: the gradient of makeMono8 in the high byte. */
NDArray *makeMono16(NDArrayPool *pool, int width, int height, int k);
/* An array of any data type and shape, zero-filled. */
NDArray *makeArray(NDArrayPool *pool, NDDataType_t type, std::vector<size_t> dims, int colorMode);
/* The grey values that makeMono8 puts at (x, y) of a width x height frame k. */
uint8_t gradient(int x, int y, int width, int height, int k);

/* A zeltoFile port fed by an ArraySource through blocking callbacks. */
struct Rig {
    explicit Rig(const std::string &name);
    ~Rig();
    void set(const char *param, int value);
    void set(const char *param, const std::string &value);
    int getInt(const char *param);
    std::string getString(const char *param);
    /* Publishes the array to the plugin and drops the test's reference. */
    void publish(NDArray *pArray);
    /* File operations called as the base calls them, with the port unlocked. */
    asynStatus open(const std::string &fileName, int mode = NDFileModeWrite | NDFileModeMultiple);
    asynStatus write(NDArray *pArray);
    asynStatus close();
    /* Trace output of the plugin port since the rig was made. */
    std::string trace();

    std::unique_ptr<ArraySource> source;
    std::unique_ptr<zeltoFile> plugin;
    FILE *traceFile;
};

/* What a written file holds, as libavformat and libavcodec read it. */
struct Recording {
    bool opened = false;
    std::string format; /* demuxer name */
    enum AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0, height = 0;
    int extradataSize = 0; /* codec set-up kept in the container's header */
    /* Every decoded frame as full-range grey, and the mean of its chroma planes
     * (128 for a colourless picture; -1 when the frame has none). */
    std::vector<std::vector<uint8_t>> grey;
    std::vector<double> chromaMean;
    std::vector<double> seconds; /* presentation time of each decoded frame */
};
Recording readRecording(const std::string &fileName);

/* Mean absolute difference between a decoded grey frame and the expected one. */
double meanDifference(const std::vector<uint8_t> &decoded, const std::vector<uint8_t> &expected);

/* The grey picture that frame k of makeMono8 (width x height) becomes at
 * outWidth x outHeight. limitedLuma: the array went into the luma plane as is
 * (zero-copy), so a decoder reads its values as limited-range luma. */
std::vector<uint8_t> expectedGrey(int width, int height, int k, int outWidth, int outHeight,
                                  bool limitedLuma);

}  // namespace filetest

#endif
