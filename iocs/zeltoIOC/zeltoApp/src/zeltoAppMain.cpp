/* The example IOC's main program: runs the start-up script given as its
 * argument, then the IOC shell until exit. */
#include <stddef.h>

#include "epicsExit.h"
#include "epicsThread.h"
#include "iocsh.h"

int main(int argc, char *argv[])
{
    if (argc >= 2) {
        iocsh(argv[1]);
        /* Lets the messages of threads started by the script come out first. */
        epicsThreadSleep(.2);
    }
    iocsh(NULL);
    epicsExit(0);
    return 0;
}
