/* The codec libraries tell why a call failed only in their log ("Picture size
 * 100000x100000 is invalid"). While a zeltoLibraryErrors lives, the error
 * lines that the libraries log on its thread are kept, so that a failure can
 * be reported with the library's own reason; the log itself goes on as before
 * (libavutil's default output, at its level). */
#ifndef ZELTO_LIBRARY_ERRORS_H
#define ZELTO_LIBRARY_ERRORS_H

#include <string>

class zeltoLibraryErrors {
public:
    zeltoLibraryErrors();
    ~zeltoLibraryErrors();
    zeltoLibraryErrors(const zeltoLibraryErrors &) = delete;
    zeltoLibraryErrors &operator=(const zeltoLibraryErrors &) = delete;

    /* The last error line logged on this thread since construction, without
     * its line end; "" when there was none. */
    const std::string &last() const { return last_; }
    /* The last error line, else fallback. */
    std::string reasonOr(const std::string &fallback) const;
    void note(const char *line);

private:
    zeltoLibraryErrors *outer_;
    std::string last_;
};

#endif
