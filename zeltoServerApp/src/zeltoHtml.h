/* Text written into the module's HTML pages (the content page, the player page). */
#ifndef ZELTO_HTML_H
#define ZELTO_HTML_H

#include <string>

/* text with the characters that HTML gives a meaning (& < > " ') as entities,
 * so that it can stand in element text and in quoted attributes. */
std::string zeltoHtmlEscape(const char *text);

#endif
