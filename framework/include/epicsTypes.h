/* Fixed-size scalar types of the IOC frameworks. */
#ifndef EPICSTYPES_H
#define EPICSTYPES_H

#include <stdint.h>

/* Gives the integer types exact widths through stdint.h, while the two floating-point names stand
   for plain float and double. */
typedef int8_t epicsInt8;
typedef uint8_t epicsUInt8;
typedef int16_t epicsInt16;
typedef uint16_t epicsUInt16;
typedef int32_t epicsInt32;
typedef uint32_t epicsUInt32;
typedef int64_t epicsInt64;
typedef uint64_t epicsUInt64;
typedef float epicsFloat32;
typedef double epicsFloat64;

#endif
