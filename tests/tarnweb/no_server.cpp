/* The two routines that the server library requires of its embedding program, for test
 * executables that call its routines directly and start no server. */
#include "tarnweb.h"

extern "C" void dorequest(int) {}

int config_read()
{
    return 0;
}
