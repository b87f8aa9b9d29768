/* Strict conversion of shell text to numbers: the whole text must be the
 * number (decimal or 0x hexadecimal for integers) and fit the type. */
#ifndef TEXTTONUMBER_H
#define TEXTTONUMBER_H

bool textToInt(const char *text, int *value);
bool textToDouble(const char *text, double *value);

#endif
