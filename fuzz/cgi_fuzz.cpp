/* Fuzz target of the CGI argument and environment builders: a connection slot
 * whose request fields (and the server's directories and host name) come from
 * the input, as the request reader and the configuration leave them: bounded
 * and terminated. cgi_makeargs and cgi_makeenv build the program's arguments
 * and environment from it; every text they make must stay within its bound and
 * be terminated, each list must end with a null pointer, and freeing what they
 * allocated as cgi_main does must leave nothing behind (LeakSanitizer). The
 * first input byte makes the n-th allocation fail (0: none), so that the
 * builders' paths after a failed allocation are taken as well.
 *
 * Input: byte 0, then newline-separated fields: method, URI, Content-Type,
 * Connection, Cookie, Host, User-Agent, remote address, CGI directory,
 * document directory, server host name, Content-Length. */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "fuzz_check.h"
#include "syscalls.h"
#include "tarnweb_private.h"

using namespace tarnweb;

namespace {

const int max_args = 10; /* as cgi_main declares them */
const int max_env = 50;
const size_t arg_size = 255;
const size_t env_size = 1024;

long allocations = 0;
long failAt = 0;

void *failingCalloc(size_t count, size_t size)
{
    return ++allocations == failAt ? nullptr : calloc(count, size);
}

template <size_t N>
void setField(char (&field)[N], const std::vector<std::string> &fields, size_t index)
{
    snprintf(field, N, "%s", index < fields.size() ? fields[index].c_str() : "");
}

/* Every entry up to the first null is a text within `size` bytes; every entry
 * after it is null too. Returns the number of texts. */
int checkList(char *const list[], int entries, size_t size)
{
    int count = 0;
    while (count < entries && list[count] != nullptr) {
        FUZZ_CHECK(strnlen(list[count], size) < size - 1);
        count++;
    }
    for (int i = count; i < entries; i++)
        FUZZ_CHECK(list[i] == nullptr);
    return count;
}

void freeList(char *list[], int entries)
{
    for (int i = 0; i < entries; i++) {
        free(list[i]);
        list[i] = nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static CONNECTION slot;
    static CONNDATA dat;
    conn = &slot;
    tw_sys.calloc = failingCalloc;
    allocations = 0;
    failAt = data[0];

    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
        size_t end = text.find('\n', start);
        fields.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    memset(&slot, 0, sizeof slot);
    memset(&dat, 0, sizeof dat);
    slot.dat = &dat;
    slot.socket = 1;
    setField(dat.in_RequestMethod, fields, 0);
    setField(dat.in_RequestURI, fields, 1);
    setField(dat.in_ContentType, fields, 2);
    setField(dat.in_Connection, fields, 3);
    setField(dat.in_Cookie, fields, 4);
    setField(dat.in_Host, fields, 5);
    setField(dat.in_UserAgent, fields, 6);
    setField(dat.in_RemoteAddr, fields, 7);
    setField(config.server_cgi_dir, fields, 8);
    setField(config.server_htdocs_dir, fields, 9);
    setField(config.server_hostname, fields, 10);
    dat.in_ContentLength = fields.size() > 11 ? atoi(fields[11].c_str()) : 0;
    slot.ClientAddr.sin_port = (unsigned short)(size * 257);

    char *args[max_args] = {};
    char *env[max_env] = {};
    cgi_makeargs(0, args);
    /* Program, query text, extra path: the latter two may be missing each. */
    for (int i = 0; i < max_args; i++) {
        if (i >= 3)
            FUZZ_CHECK(args[i] == nullptr);
        if (args[i] != nullptr)
            FUZZ_CHECK(strnlen(args[i], arg_size) < arg_size - 1);
    }
    bool isCgi = strncmp(dat.in_RequestURI, "/cgi-bin/", 9) == 0;
    if (!isCgi)
        FUZZ_CHECK(args[0] == nullptr && args[1] == nullptr && args[2] == nullptr);
    if (isCgi && failAt == 0)
        FUZZ_CHECK(args[0] != nullptr);
    cgi_makeenv(0, env, args);
    /* The builder gives up the query and path texts once they are in the environment. */
    FUZZ_CHECK(args[1] == nullptr && args[2] == nullptr);
    checkList(args, max_args, arg_size);
    int nenv = checkList(env, max_env, env_size);
    if (!isCgi)
        FUZZ_CHECK(nenv == 0);
    for (int i = 0; i < nenv; i++) {
        size_t name = strspn(env[i], "ABCDEFGHIJKLMNOPQRSTUVWXYZ_");
        FUZZ_CHECK(name > 0 && env[i][name] == '=');
    }
    if (isCgi && failAt == 0) {
        const char *first = strcasecmp(dat.in_RequestMethod, "POST") == 0 ? "CONTENT_LENGTH="
                                                                          : "DOCUMENT_ROOT=";
        FUZZ_CHECK(nenv > 0 && strncmp(env[0], first, strlen(first)) == 0);
    }
    freeList(args, max_args);
    freeList(env, max_env);
    tw_sys.calloc = calloc;
    return 0;
}
