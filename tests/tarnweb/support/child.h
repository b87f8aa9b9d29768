// For checks inside a child process forked by a death test.
#pragma once

#include <cstdio>
#include <unistd.h>

namespace testkit {

// Ends a child without running the parent's exit handlers, output flushed first.
[[noreturn]] inline void child_exit(int status)
{
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

}  // namespace testkit

// A failed check inside a child: say which, and end with status 2.
#define CHILD_CHECK(condition)                                                            \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            testkit::child_exit(2);                                                       \
        }                                                                                 \
    } while (0)
