/* File names from FILE_TEMPLATE. The template is a printf format applied to
 * (path, name, number); only formats whose conversions match those arguments
 * are accepted, so a template cannot read arguments that are not there. */
#ifndef NDFILENAME_H
#define NDFILENAME_H

#include <string>

/* Digits a field width or a precision may have: 999 characters of padding at
 * most, so that no template makes a name of more than a few kB. */
#define NDFileFieldDigits 3
/* Characters a full file name may have: the longest path Linux opens
 * (PATH_MAX 4096 with the terminator). */
#define NDFileNameMaxLength 4095

/* True when the template's conversions are, in order, at most: a string, a
 * string, an integer (d, i, u, x, X, o), each with optional flags, and a width
 * and precision of at most NDFileFieldDigits digits, besides literal text and
 * "%%". Otherwise false with a reason. */
bool ndFileTemplateValid(const char *fileTemplate, std::string *reason);

/* The file name; the template must be valid. */
std::string ndFormatFileName(const char *fileTemplate, const char *path, const char *name,
                             int number);

#endif
