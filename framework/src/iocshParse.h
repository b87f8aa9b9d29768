/* Line handling of the IOC shell: macro expansion and splitting into words. */
#ifndef IOCSHPARSE_H
#define IOCSHPARSE_H

#include <string>
#include <vector>

/* Replaces $(NAME), ${NAME}, $(NAME=default) and ${NAME=default} by the value
 * of the environment variable NAME, or by the (itself expanded) default when
 * NAME is not set. References inside single quotes stay as they are. A
 * reference to an unset name without a default is left in place and its name
 * appended to undefinedNames. False when a reference is not closed. */
bool iocshExpandMacros(const std::string &line, std::string &expanded,
                       std::vector<std::string> &undefinedNames);

/* Splits an expanded line into words at blanks, '(', ',' and ')' outside quotes.
 * "..." and '...' group text (the quotes are removed); a backslash outside
 * single quotes takes the next character literally; an unquoted '#' that
 * begins a word ends the line. False, with an error text, for an unbalanced quote. */
bool iocshSplitWords(const std::string &line, std::vector<std::string> &words, std::string &error);

#endif
