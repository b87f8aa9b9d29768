/* The demo IOC: registration, the start-up script, then the shell.
 *
 *   zeltoDemo [-S] [script]
 *
 * The script (default iocBoot/iocZeltoDemo/st.cmd) runs in its own folder.
 * Afterwards the shell reads standard input until `exit` or its end; with -S
 * the IOC runs without a shell until it is told to stop. Either way the exit
 * handlers run and the status is 0, also on SIGINT and SIGTERM: the HTTP server
 * of the script stops on them and then ends the IOC through epicsExit. */
#include <errno.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "epicsExit.h"
#include "epicsThread.h"
#include "iocsh.h"
#include "zeltoDemo.h"

namespace {

const char *defaultScript = "iocBoot/iocZeltoDemo/st.cmd";

int usage()
{
    fprintf(stderr,
            "usage: zeltoDemo [-S] [script]\n"
            "  script  start-up script (default %s), run in its own folder\n"
            "  -S      no interactive shell: run until SIGINT or SIGTERM\n",
            defaultScript);
    return 2;
}

/* The script named, or the default one: relative to the current folder, else
 * to the source tree. */
std::string scriptPath(const char *named)
{
    if (named)
        return named;
    if (access(defaultScript, R_OK) == 0)
        return defaultScript;
    return std::string(ZELTO_SOURCE_DIR) + "/" + defaultScript;
}

}  // namespace

int main(int argc, char **argv)
{
    bool withShell = true;
    const char *named = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-S") == 0)
            withShell = false;
        else if (argv[i][0] == '-' || named)
            return usage();
        else
            named = argv[i];
    }

    zeltoDemo_registerRecordDeviceDriver();

    std::string script = scriptPath(named);
    std::vector<char> folder(script.begin(), script.end());
    folder.push_back('\0');
    std::vector<char> file = folder;
    std::string base = basename(file.data());
    if (chdir(dirname(folder.data())) != 0) {
        fprintf(stderr, "zeltoDemo: cannot change to the folder of %s: %s\n", script.c_str(),
                strerror(errno));
        return 1;
    }
    if (iocsh(base.c_str()) != 0) {
        fprintf(stderr, "zeltoDemo: start-up script %s did not run\n", script.c_str());
        epicsExit(1);
    }

    if (withShell) {
        iocsh(nullptr);
    } else {
        for (;;)
            epicsThreadSleep(3600);
    }
    epicsExit(0);
}
