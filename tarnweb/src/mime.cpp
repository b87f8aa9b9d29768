/* MIME types of served files, chosen by the file name's extension. */
#include <string.h>

#include "tarnweb_private.h"

namespace tarnweb {

namespace {

struct mime_type_row {
    const char *extension; /* with its leading dot */
    const char *type;
};

/* Searched in this order; the first exact, case-sensitive match wins. */
const mime_type_row mime_types[] = {
    {".html", "text/html"},
    {".htm", "text/html"},
    {".shtml", "text/html"},
    {".css", "text/css"},
    {".txt", "text/plain"},
    {".mdb", "application/msaccess"},
    {".xls", "application/msexcel"},
    {".doc", "application/msword"},
    {".exe", "application/octet-stream"},
    {".pdf", "application/pdf"},
    {".rtf", "application/rtf"},
    {".tgz", "application/x-compressed"},
    {".gz", "application/x-compressed"},
    {".z", "application/x-compress"},
    {".swf", "application/x-shockwave-flash"},
    {".tar", "application/x-tar"},
    {".rar", "application/x-rar-compressed"},
    {".zip", "application/x-zip-compressed"},
    {".ra", "audio/x-pn-realaudio"},
    {".ram", "audio/x-pn-realaudio"},
    {".wav", "audio/x-wav"},
    {".gif", "image/gif"},
    {".jpeg", "image/jpeg"},
    {".jpe", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".png", "image/png"},
    {".avi", "video/avi"},
    {".mp3", "video/mpeg"},
    {".mpeg", "video/mpeg"},
    {".mpg", "video/mpeg"},
    {".qt", "video/quicktime"},
    {".mov", "video/quicktime"},
};

}  // namespace

/* The extension runs from the last "." to the end of the name, even across a "/". */
const char *get_mime_type(const char *name)
{
    const char *extension = strrchr(name, '.');
    if (extension == nullptr) {
        return "text/plain";
    }
    for (const mime_type_row &row : mime_types) {
        if (strcmp(extension, row.extension) == 0) {
            return row.type;
        }
    }
    return "application/octet-stream";
}

}  // namespace tarnweb
