/*
 * Checks how get_mime_type maps a file name to a content type, using a table of names and expected
 * types, then checks that names of the same kind yield the same pointer. It calls the function
 * directly, so no server is started.
 */
#include <gtest/gtest.h>

#include "tarnweb_private.h"

using namespace tarnweb;

namespace {

struct MimeCase {
    const char *name;
    const char *type;
};

// Matching is case-sensitive, and the last dot counts even inside a directory name: "dir.d/file"
// is looked up as ".d/file" and gets the fallback for unknown endings, while "README", with no
// dot, is text/plain.
const MimeCase mime_cases[] = {
    {"photo.jpg", "image/jpeg"},
    {"photo.JPG", "application/octet-stream"},
    {"archive.tar.gz", "application/x-compressed"},
    {"README", "text/plain"},
    {"dir.d/file", "application/octet-stream"},
    {"song.mp3", "video/mpeg"},
    {"index.html", "text/html"},
    {"old.htm", "text/html"},
    {"page.shtml", "text/html"},
    {"style.css", "text/css"},
    {"notes.txt", "text/plain"},
    {"bundle.tgz", "application/x-compressed"},
    {"packed.z", "application/x-compress"},
    {"packed.Z", "application/octet-stream"},
    {"clip.mov", "video/quicktime"},
    {"clip.qt", "video/quicktime"},
    {"frame.jpe", "image/jpeg"},
    {"frame.jpeg", "image/jpeg"},
    {"icon.png", "image/png"},
    {"icon.gif", "image/gif"},
    {"movie.avi", "video/avi"},
    {"movie.mpg", "video/mpeg"},
    {"sheet.xls", "application/msexcel"},
    {"data.mdb", "application/msaccess"},
    {"/usr/local/httpd/htdocs/files/a.pdf", "application/pdf"},
    {"trailing.", "application/octet-stream"},
    {".profile", "application/octet-stream"},
    {"", "text/plain"},
};

TEST(MimeTest, maps_each_name_by_the_text_from_its_last_dot)
{
    for (const MimeCase &c : mime_cases) {
        EXPECT_STREQ(get_mime_type(c.name), c.type) << "name: " << c.name;
    }
}

TEST(MimeTest, gives_the_same_constant_text_for_every_call)
{
    // EXPECT_EQ on C strings compares addresses, not characters, so equal text in separately
    // allocated buffers would fail here.
    EXPECT_EQ(get_mime_type("a.png"), get_mime_type("b.png"));
    EXPECT_EQ(get_mime_type("a"), get_mime_type("b"));
}

}  // namespace
