/* What the server library expects of the program that embeds it, for fuzz
 * targets that drive the server's routines directly: no dispatcher runs. */
#include <cstdlib>

#include "tarnweb.h"

extern "C" void dorequest(int sid)
{
    (void)sid;
    abort();  /* the targets call the routines under test themselves */
}

int config_read()
{
    return 0;
}
