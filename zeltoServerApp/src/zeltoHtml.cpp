/*
 * Escapes text in a single pass, so the ampersands it writes are not escaped again.
 */
#include "zeltoHtml.h"

std::string zeltoHtmlEscape(const char *text)
{
    std::string out;
    for (const char *p = text; *p; p++) {
        switch (*p) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        // Multi-byte UTF-8 characters pass through here unchanged.
        default: out += *p; break;
        }
    }
    return out;
}
