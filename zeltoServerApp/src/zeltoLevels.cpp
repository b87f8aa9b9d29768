/* The stream's picture stage: levels window, automatic window from the
 * histogram, false-colour maps, and the lookup pass that applies them. */
#include "zeltoLevels.h"

#include <cmath>
#include <cstring>

const char *const zeltoFalseColourNames[ZELTO_FALSE_COLOUR_MAPS] = {"Grey", "Rainbow", "Iron",
                                                                    "Viridis"};

namespace {

/* A colour map as colours at evenly spaced points from 0 to 255; the table
 * interpolates linearly between them. */
struct MapPoints {
    int count;
    uint8_t rgb[9][3];
};

const MapPoints mapPoints[ZELTO_FALSE_COLOUR_MAPS] = {
    {2, {{0, 0, 0}, {255, 255, 255}}},
    /* Hue from blue through cyan, green and yellow to red. */
    {5, {{0, 0, 255}, {0, 255, 255}, {0, 255, 0}, {255, 255, 0}, {255, 0, 0}}},
    /* Black through violet, red, orange and yellow to white, as thermal cameras show heat. */
    {9,
     {{0, 0, 0},
      {32, 0, 96},
      {96, 0, 144},
      {160, 0, 128},
      {216, 32, 64},
      {240, 96, 0},
      {255, 160, 0},
      {255, 216, 64},
      {255, 255, 255}}},
    /* Matplotlib's viridis at nine points: perceptually even, legible in grey. */
    {9,
     {{0x44, 0x01, 0x54},
      {0x47, 0x2d, 0x7b},
      {0x3b, 0x52, 0x8b},
      {0x2c, 0x72, 0x8e},
      {0x21, 0x91, 0x8c},
      {0x28, 0xae, 0x80},
      {0x5e, 0xc9, 0x62},
      {0xad, 0xdc, 0x30},
      {0xfd, 0xe7, 0x25}}},
};

struct ColourTables {
    uint8_t rgb[ZELTO_FALSE_COLOUR_MAPS][256][3];
    ColourTables()
    {
        for (int map = 0; map < ZELTO_FALSE_COLOUR_MAPS; map++) {
            const MapPoints &m = mapPoints[map];
            for (int i = 0; i < 256; i++) {
                double at = i * (m.count - 1) / 255.0;
                int k = (int)at;
                if (k >= m.count - 1)
                    k = m.count - 2;
                double f = at - k;
                for (int ch = 0; ch < 3; ch++)
                    rgb[map][i][ch] = (uint8_t)lround(m.rgb[k][ch] * (1 - f) + m.rgb[k + 1][ch] * f);
            }
        }
    }
};

const ColourTables &colourTables()
{
    static const ColourTables tables;
    return tables;
}

/* The window as out = sample x scale + offset, clipped to 0-255: arithmetic
 * rather than a table, so that the compiler can map many samples at once. */
struct Window {
    float scale, offset;
    Window(double min, double max)
        : scale((float)(255.0 / (max - min))),
          offset((float)(0.5 - min * 255.0 / (max - min)))
    {
    }
};

template <typename Sample>
inline void windowLoop(const Sample *__restrict in, uint8_t *__restrict out, int n, Window w)
{
    for (int x = 0; x < n; x++) {
        float v = in[x] * w.scale + w.offset;
        v = v < 0.0f ? 0.0f : v;
        v = v > 255.0f ? 255.0f : v;
        out[x] = (uint8_t)(int)v;
    }
}

/* On x86-64 the loop is also built for AVX2, twice as wide, and the processor
 * picks the version it runs. The pick happens before the sanitizers' run time
 * is up, which they do not survive: sanitizer builds keep one version. */
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ZELTO_WIDE_VERSIONS __attribute__((target_clones("avx2", "default")))
#else
#define ZELTO_WIDE_VERSIONS
#endif

ZELTO_WIDE_VERSIONS void applyWindow(const uint8_t *in, uint8_t *out, int n, Window w)
{
    windowLoop(in, out, n, w);
}

ZELTO_WIDE_VERSIONS void applyWindow(const uint16_t *in, uint8_t *out, int n, Window w)
{
    windowLoop(in, out, n, w);
}

/* Every sample of a width x height picture (rows rowBytes apart) through the
 * window; samples per row = width x channels; out rows are packed. */
template <typename Sample>
void mapGrey(const uint8_t *in, int rowBytes, int width, int height, int channels, Window w,
             uint8_t *out)
{
    int n = width * channels;
    for (int y = 0; y < height; y++)
        applyWindow(reinterpret_cast<const Sample *>(in + (size_t)y * rowBytes),
                    out + (size_t)y * n, n, w);
}

/* Mono samples through the window, then through a colour map into RGB; row
 * holds one row of window results. */
template <typename Sample>
void mapColour(const uint8_t *in, int rowBytes, int width, int height, Window w,
               const uint8_t (*colours)[3], uint8_t *row, uint8_t *out)
{
    for (int y = 0; y < height; y++) {
        applyWindow(reinterpret_cast<const Sample *>(in + (size_t)y * rowBytes), row, width, w);
        uint8_t *o = out + (size_t)y * width * 3;
        for (int x = 0; x < width; x++) {
            const uint8_t *rgb = colours[row[x]];
            o[3 * x] = rgb[0];
            o[3 * x + 1] = rgb[1];
            o[3 * x + 2] = rgb[2];
        }
    }
}

/* At most about this many samples make the automatic window's histogram: a
 * grid over the picture, every step-th pixel of every step-th row. The 0.1 %
 * and 99.9 % points of 65536 samples are those of the picture to within a few
 * tenths of a percent, at a small share of the time of counting every one. */
#define ZELTO_HISTOGRAM_SAMPLES 65536

template <typename Sample>
double countGrid(const uint8_t *in, int rowBytes, int width, int height, int channels,
                 uint32_t *histogram)
{
    double pixels = (double)width * height;
    int step = (int)ceil(sqrt(pixels / ZELTO_HISTOGRAM_SAMPLES));
    if (step < 1)
        step = 1;
    double counted = 0;
    for (int y = step / 2; y < height; y += step) {
        const Sample *s = reinterpret_cast<const Sample *>(in + (size_t)y * rowBytes);
        for (int x = step / 2; x < width; x += step) {
            const Sample *p = s + (size_t)x * channels;
            for (int ch = 0; ch < channels; ch++)
                histogram[p[ch]]++;
            counted += channels;
        }
    }
    return counted;
}

}  // namespace

const uint8_t (*zeltoFalseColourTable(int map))[3]
{
    return colourTables().rgb[map];
}

zeltoLevels::zeltoLevels()
    : windowMin_(0),
      windowMax_(255),
      mapInUse_(0),
      smoothMin_(0),
      smoothMax_(0),
      smoothTime_(0),
      smoothBits_(0),
      fittedPicture_(av_frame_alloc()),
      fitCtx_(nullptr)
{
}

zeltoLevels::~zeltoLevels()
{
    sws_freeContext(fitCtx_);
    av_frame_free(&fittedPicture_);
}

/* The window from the histogram of the picture, smoothed over time: each
 * picture moves the window by the share 1 - exp(-dt / tau) of the way to its
 * own, so the result does not depend on the frame rate; the first picture
 * (or the first of another data type) sets it at once. */
void zeltoLevels::automaticWindow(const uint8_t *data, int rowBytes, int width, int height,
                                  int channels, int bytesPerSample, double now)
{
    int bits = 8 * bytesPerSample;
    histogram_.assign((size_t)1 << bits, 0);
    double total = bytesPerSample == 2 ? countGrid<uint16_t>(data, rowBytes, width, height,
                                                             channels, histogram_.data())
                                       : countGrid<uint8_t>(data, rowBytes, width, height, channels,
                                                            histogram_.data());
    double lowCount = total * ZELTO_AUTO_LEVEL_LOW, highCount = total * ZELTO_AUTO_LEVEL_HIGH;
    int top = (int)histogram_.size() - 1, low = -1, high = top;
    double sum = 0;
    for (int v = 0; v <= top; v++) {
        sum += histogram_[v];
        if (low < 0 && sum > lowCount)
            low = v;
        if (sum >= highCount) {
            high = v;
            break;
        }
    }
    if (low < 0)
        low = 0;
    /* A flat picture still needs a window of some width. */
    if (high <= low) {
        if (low == top)
            low = top - 1;
        high = low + 1;
    }

    if (smoothBits_ != bits || now - smoothTime_ < 0) {
        smoothMin_ = low;
        smoothMax_ = high;
    } else {
        double share = 1 - exp(-(now - smoothTime_) / ZELTO_AUTO_LEVEL_SECONDS);
        smoothMin_ += (low - smoothMin_) * share;
        smoothMax_ += (high - smoothMax_) * share;
    }
    smoothBits_ = bits;
    smoothTime_ = now;
    windowMin_ = smoothMin_;
    windowMax_ = smoothMax_ > smoothMin_ ? smoothMax_ : smoothMin_ + 1;
}

int zeltoLevels::picture(NDArray *pArray, const zeltoLook &look, double now, asynUser *pasynUser,
                         const char *driverName, AVFrame *inPicture, int width, int height,
                         int threads, uint8_t **data, zeltoArrayPicture *out)
{
    static const char *functionName = "formatArray";
    zeltoArrayPicture src;
    if (zeltoConvertibleArray(pArray, pasynUser, driverName, &src) != asynSuccess)
        return asynError;
    bool rgb = src.format == AV_PIX_FMT_RGB24 || src.format == AV_PIX_FMT_RGB48LE;
    int map = rgb ? 0 : look.falseColour;
    if (map < 0 || map >= ZELTO_FALSE_COLOUR_MAPS)
        map = 0;
    double fullRange = src.bytesPerSample == 2 ? 65535 : 255;

    if (look.levelMode == zeltoLevelManual) {
        windowMin_ = look.levelMin;
        windowMax_ = look.levelMax;
    } else if (look.levelMode != zeltoLevelAutomatic) {
        windowMin_ = 0;
        windowMax_ = fullRange;
    }
    if (look.levelMode != zeltoLevelAutomatic)
        smoothBits_ = 0;
    mapInUse_ = map;
    if (look.levelMode != zeltoLevelManual && look.levelMode != zeltoLevelAutomatic && map == 0) {
        *data = static_cast<uint8_t *>(pArray->pData);
        *out = src;
        return asynSuccess;
    }

    /* Fit the array to the encoder's size first, in its own sample format, so
     * that the window is found and applied on the picture that is shown. */
    int channels = rgb ? 3 : 1;
    const uint8_t *fitted = static_cast<const uint8_t *>(pArray->pData);
    int fittedRowBytes = src.rowBytes;
    if ((int)src.width != width || (int)src.height != height) {
        fittedRowBytes = width * channels * src.bytesPerSample;
        fitted_.resize((size_t)fittedRowBytes * height);
        zeltoPointFrame(inPicture, static_cast<uint8_t *>(pArray->pData), src.rowBytes,
                        (int)src.width, (int)src.height, src.format);
        zeltoPointFrame(fittedPicture_, fitted_.data(), fittedRowBytes, width, height, src.format);
        if (zeltoScalePicture(inPicture, fittedPicture_, &fitCtx_, threads, pasynUser, driverName,
                              functionName) != asynSuccess)
            return asynError;
        fitted = fitted_.data();
    }

    if (look.levelMode == zeltoLevelAutomatic)
        automaticWindow(fitted, fittedRowBytes, width, height, channels, src.bytesPerSample, now);
    Window window(windowMin_, windowMax_);

    *out = src;
    out->width = width;
    out->height = height;
    out->bytesPerSample = 1;
    bool colour = rgb || map != 0;
    out->format = colour ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_GRAY8;
    out->rowBytes = width * (colour ? 3 : 1);
    /* The scaler's vector code reads a few bytes past a picture's last pixel:
     * the padding keeps those reads inside the buffer. */
    mapped_.resize((size_t)out->rowBytes * height + AV_INPUT_BUFFER_PADDING_SIZE);
    bool wide = src.bytesPerSample == 2;
    if (map != 0) {
        const uint8_t(*colours)[3] = zeltoFalseColourTable(map);
        row_.resize(width);
        if (wide)
            mapColour<uint16_t>(fitted, fittedRowBytes, width, height, window, colours, row_.data(),
                                mapped_.data());
        else
            mapColour<uint8_t>(fitted, fittedRowBytes, width, height, window, colours, row_.data(),
                               mapped_.data());
    } else if (wide) {
        mapGrey<uint16_t>(fitted, fittedRowBytes, width, height, channels, window, mapped_.data());
    } else {
        mapGrey<uint8_t>(fitted, fittedRowBytes, width, height, channels, window, mapped_.data());
    }
    *data = mapped_.data();
    return asynSuccess;
}
