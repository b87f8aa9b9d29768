/* File names from FILE_TEMPLATE. The template is a printf format applied to
 * (path, name, number); only formats whose conversions match those arguments
 * are accepted, so a template cannot read arguments that are not there. */
#ifndef NDFILENAME_H
#define NDFILENAME_H

#include <string>

/* True when the template's conversions are, in order, at most: a string, a
 * string, an integer (d, i, u, x, X, o), each with optional flags, width and
 * precision, besides literal text and "%%". Otherwise false with a reason. */
bool ndFileTemplateValid(const char *fileTemplate, std::string *reason);

/* The file name; the template must be valid. */
std::string ndFormatFileName(const char *fileTemplate, const char *path, const char *name,
                             int number);

#endif
