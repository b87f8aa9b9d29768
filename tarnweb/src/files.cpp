/* Static files and directory listings below the document directory server_htdocs_dir. */
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "boundf.h"
#include "tarnweb_private.h"

namespace tarnweb {

namespace {

const size_t fileblock_size = 2048;
const size_t path_size = 1024; /* target, index and entry paths, entry name copy */
const size_t timetext_size = 100;
const off_t megabyte = 1048576;

/* "%2F" or "%5C" (either case) would decode into a separator that the path never showed. */
bool has_encoded_separator(const char *text)
{
    for (const char *p = strchr(text, '%'); p != nullptr; p = strchr(p + 1, '%')) {
        bool slash = p[1] == '2' && (p[2] == 'F' || p[2] == 'f');
        bool backslash = p[1] == '5' && (p[2] == 'C' || p[2] == 'c');
        if (slash || backslash) {
            return true;
        }
    }
    return false;
}

/* The document directory itself, or a path whose next character after it is a "/". */
bool within_docroot(const char *path)
{
    const char *root = config.server_htdocs_dir;
    size_t length = strlen(root);
    if (length == 0) {
        return false;
    }
    while (length > 0 && root[length - 1] == '/') {
        length--;
    }
    if (strncmp(path, root, length) != 0) {
        return false;
    }
    return path[length] == '\0' || path[length] == '/';
}

/* Only the size, the mode and the time of an entry whose status could be read are shown. */
void list_entry(const char *prefix, const char *name)
{
    char entry[path_size];
    boundf(entry, path_size - 1, "%s%s", prefix, name);
    fixslashes(entry);
    struct stat status;
    bool known = stat(entry, &status) == 0;
    bool directory = known && (status.st_mode & S_IFDIR) != 0;

    char showfile[path_size];
    memset(showfile, 0, sizeof showfile);
    boundf(showfile, path_size - 1, "%s", name);

    prints("<TR BGCOLOR=#F0F0F0><TD ALIGN=left NOWRAP>");
    prints(directory ? "<IMG SRC=/images/folder.gif>&nbsp;<A HREF="
                     : "<IMG SRC=/images/default.gif>&nbsp;<A HREF=");
    printhex("%s", showfile);
    prints(directory ? "/>" : ">");
    printht("%s", showfile);
    prints(directory ? "/</A></TD>" : "</A></TD>");
    if (known) {
        if (status.st_size > megabyte) {
            prints("<TD ALIGN=right NOWRAP>%10.1f M</TD>\n", (double)status.st_size / megabyte);
        } else {
            prints("<TD ALIGN=right NOWRAP>%10.1f K</TD>\n", (double)status.st_size / 1024);
        }
        char timetext[timetext_size] = "";
        struct tm local;
        if (localtime_r(&status.st_mtime, &local) != nullptr) {
            strftime(timetext, sizeof timetext, "%b %d %Y %H:%M", &local);
        }
        prints("<TD ALIGN=right NOWRAP>%s</TD>\n", timetext);
    } else {
        prints("<TD ALIGN=right NOWRAP>&nbsp;</TD>\n");
        prints("<TD ALIGN=right NOWRAP>&nbsp;</TD>\n");
    }
    prints("<TD ALIGN=left NOWRAP>&nbsp;</TD></TR>\n");
}

/* The page of a directory; `prefix` is the decoded path that the entry names are joined to. */
void list_directory(int sid, const char *target, const char *prefix)
{
    const char *request_path = conn[sid].dat->in_RequestURI;
    send_header(sid, 0, 200, "OK", "1", "text/html", -1, -1);
    prints("<CENTER>\n<TABLE BORDER=1 CELLPADDING=2 CELLSPACING=0 WIDTH=90%%>\n");
    prints("<TR BGCOLOR=#00A5D0><TH COLSPAN=4>Index of ");
    printht("%s", request_path);
    prints("</TH></TR>\n");
    prints("<TR BGCOLOR=#E0E0E0>");
    prints("<TH width=20%%>Filename</TH><TH width=10%%>Size</TH>");
    prints("<TH width=10%%>Date</TH><TH width=60%%>Description</TH></TR>\n");

    /* A directory that cannot be read still gets the page, with no rows. */
    DIR *directory = opendir(target);
    if (directory != nullptr) {
        while (struct dirent *entry = readdir(directory)) {
            if (strcmp(entry->d_name, ".") == 0) {
                continue;
            }
            if (strcmp(entry->d_name, "..") == 0) {
                if (strcmp(request_path, "/files/") != 0) {
                    prints("<TR BGCOLOR=#F0F0F0><TD COLSPAN=4><IMG SRC=/images/foldero.gif>");
                    prints("<A HREF=%s/> Parent Directory</A></TD>\n", "..");
                }
                continue;
            }
            list_entry(prefix, entry->d_name);
        }
        closedir(directory);
    }
    prints("</TABLE>\n");
    prints("</CENTER>\n");
    prints("</BODY></HTML>\n");
}

}  // namespace

int decode_docpath(char *path)
{
    if (has_encoded_separator(path)) {
        return -1;
    }
    decodeurl(path);
    fixslashes(path);
    if (strstr(path, "..") != nullptr || !within_docroot(path)) {
        return -1;
    }
    return 0;
}

int sendfile(int sid, char *file)
{
    struct stat status;
    if (decode_docpath(file) != 0 || stat(file, &status) != 0 || (status.st_mode & S_IFDIR) != 0) {
        return -1;
    }
    /* Opened before the header goes out, so that a file that cannot be read gets no
     * header announcing a body that never follows. */
    FILE *fp = fopen(file, "rb");
    if (fp == nullptr) {
        return -1;
    }
    send_fileheader(sid, 1, 200, "OK", "1", get_mime_type(file), (int)status.st_size,
                    status.st_mtime);

    char fileblock[fileblock_size];
    size_t count;
    while ((count = fread(fileblock, 1, sizeof fileblock, fp)) > 0) {
        if (send_body(sid, fileblock, count) != 0) {
            break;
        }
    }
    fclose(fp);
    end_reply(sid);
    return 0;
}

int dirlist(int sid)
{
    const char *request_path = conn[sid].dat->in_RequestURI;
    if (request_path[0] != '/') {
        return -1;
    }
    const char *part = request_path + 1;

    char target[path_size];
    boundf(target, path_size - 1, "%s/%s", config.server_htdocs_dir, part);
    if (decode_docpath(target) != 0) {
        return -1;
    }
    char prefix[path_size];
    boundf(prefix, path_size - 1, "%s", target);
    for (size_t length = strlen(target);
         length > 0 && (target[length - 1] == '/' || target[length - 1] == '\\');) {
        target[--length] = '\0';
    }

    struct stat status;
    char index[path_size];
    boundf(index, path_size - 1, "%s/%s/index.html", config.server_htdocs_dir, part);
    if (decode_docpath(index) == 0 && stat(index, &status) == 0) {
        sendfile(sid, index);
        return 0;
    }
    if (stat(target, &status) != 0) {
        return -1;
    }
    if ((status.st_mode & S_IFDIR) == 0) {
        return sendfile(sid, target);
    }
    list_directory(sid, target, prefix);
    return 0;
}

}  // namespace tarnweb
