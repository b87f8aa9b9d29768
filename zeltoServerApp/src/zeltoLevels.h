/* Levels and false colour of the stream's pictures: which window of the data
 * maps onto 0-255 (the full range of the data type, a manual window, or one
 * that follows the image), and which colour map a mono picture is shown in.
 *
 * The window and the map are applied after the picture is fitted to the
 * encoder's size, in one pass over its samples, so their cost grows with the
 * encoded picture and not with the detector's. With the full range and no
 * map the array goes on unchanged: the same JPEG bytes as a stream without
 * levels. */
#ifndef ZELTO_LEVELS_H
#define ZELTO_LEVELS_H

#include <cstdint>
#include <vector>

#include "zeltoCommon.h"

/* ZELTO_LEVEL_MODE values. */
enum zeltoLevelMode {
    zeltoLevelFullRange = 0, /* the data type's whole range onto 0-255 */
    zeltoLevelManual = 1,    /* ZELTO_LEVEL_MIN .. ZELTO_LEVEL_MAX */
    zeltoLevelAutomatic = 2  /* the image's 0.1 % and 99.9 % points, smoothed */
};
#define ZELTO_LEVEL_MODES 3

/* ZELTO_FALSE_COL values index this table of map names; 0 is grey. */
#define ZELTO_FALSE_COLOUR_MAPS 4
extern const char *const zeltoFalseColourNames[ZELTO_FALSE_COLOUR_MAPS];

/* The 256 colours (R, G, B) of false-colour map `map` (1 to 3). */
const uint8_t (*zeltoFalseColourTable(int map))[3];

/* Time constant of the automatic window's smoothing: a step in the image has
 * settled to 2 % after four of them. */
#define ZELTO_AUTO_LEVEL_SECONDS 0.25
/* Shares of the samples below the automatic window's ends. */
#define ZELTO_AUTO_LEVEL_LOW 0.001
#define ZELTO_AUTO_LEVEL_HIGH 0.999

/* How one array is to look, from the stream's parameters. */
struct zeltoLook {
    int levelMode;   /* zeltoLevelMode */
    double levelMin; /* manual window, data units */
    double levelMax;
    int falseColour; /* index into zeltoFalseColourNames */
};

/* The stream's picture stage; used by the array thread only. */
class zeltoLevels {
public:
    zeltoLevels();
    ~zeltoLevels();
    zeltoLevels(const zeltoLevels &) = delete;
    zeltoLevels &operator=(const zeltoLevels &) = delete;

    /* The picture the encoder stage gets for pArray with the window and the
     * map of look, at width x height: the array itself (*data its data, *out
     * its description) when the full range and grey leave it as it is;
     * otherwise an 8-bit grey or RGB picture of that size in the stage's own
     * memory, valid until the next call. now is the time in seconds, for the
     * automatic window's smoothing; inPicture is a record for the scaler.
     * Returns asynSuccess, or asynError after a trace message (those of
     * formatArray for an array that is no convertible picture). */
    int picture(NDArray *pArray, const zeltoLook &look, double now, asynUser *pasynUser,
                const char *driverName, AVFrame *inPicture, int width, int height, int threads,
                uint8_t **data, zeltoArrayPicture *out);

    /* The window used for the last picture, in data units, and its map (0 for
     * RGB pictures, which keep their colours). */
    double windowMin() const { return windowMin_; }
    double windowMax() const { return windowMax_; }
    int mapInUse() const { return mapInUse_; }

private:
    void automaticWindow(const uint8_t *data, int rowBytes, int width, int height, int channels,
                         int bytesPerSample, double now);

    double windowMin_, windowMax_;
    int mapInUse_;
    /* Smoothed automatic window; valid while smoothBits_ matches the data. */
    double smoothMin_, smoothMax_, smoothTime_;
    int smoothBits_;
    std::vector<uint32_t> histogram_;
    std::vector<uint8_t> fitted_; /* the array scaled to the encoder's size */
    std::vector<uint8_t> mapped_; /* the 8-bit picture handed to the encoder stage */
    std::vector<uint8_t> row_;    /* one row of window results, for a colour map */
    AVFrame *fittedPicture_;
    struct SwsContext *fitCtx_;
};

#endif
