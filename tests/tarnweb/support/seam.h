// Replaces one entry of the server's system-call table while the guard lives.
#pragma once

#include "syscalls.h"

namespace testkit {

template <typename Function>
class SeamGuard {
public:
    SeamGuard(Function &entry, Function replacement) : entry_(entry), saved_(entry)
    {
        entry_ = replacement;
    }
    ~SeamGuard() { entry_ = saved_; }
    SeamGuard(const SeamGuard &) = delete;
    SeamGuard &operator=(const SeamGuard &) = delete;

private:
    Function &entry_;
    Function saved_;
};

template <typename Function>
SeamGuard(Function &, Function) -> SeamGuard<Function>;

}  // namespace testkit
