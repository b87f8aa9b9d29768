/* The page /NAME.html: a small self-contained HTML5 player of the stream's
 * live H.264 (/NAME.mp4) through Media Source Extensions, kept within
 * 100 ms of the live edge. It shows the stream's name, the picture size, the
 * rate at which pictures arrive and how far playback is behind the newest one. */
#ifndef ZELTO_PLAYER_PAGE_H
#define ZELTO_PLAYER_PAGE_H

#include <string>

/* The whole page for the stream named streamName. */
std::string zeltoPlayerPage(const char *streamName);

#endif
