/* NDAttribute: a named, typed value attached to an NDArray (for example
 * "ColorMode"). */
#ifndef NDATTRIBUTE_H
#define NDATTRIBUTE_H

#include <stddef.h>
#include <stdio.h>

#include <string>

#include "epicsTypes.h"

#define ND_SUCCESS 0
#define ND_ERROR (-1)

typedef enum {
    NDAttrInt8 = 0,
    NDAttrUInt8 = 1,
    NDAttrInt16 = 2,
    NDAttrUInt16 = 3,
    NDAttrInt32 = 4,
    NDAttrUInt32 = 5,
    NDAttrFloat32 = 6,
    NDAttrFloat64 = 7,
    NDAttrString = 8,
    NDAttrUndefined = 9
} NDAttrDataType_t;

typedef enum {
    NDAttrSourceDriver = 0,
    NDAttrSourceParam = 1,
    NDAttrSourceEPICSPV = 2,
    NDAttrSourceFunct = 3,
    NDAttrSourceConst = 4
} NDAttrSource_t;

class NDAttribute {
public:
    /* pValue points at a value of dataType (a C string for NDAttrString), or is
     * null for an attribute without a value yet. */
    NDAttribute(const char *pName, const char *pDescription, NDAttrSource_t sourceType,
                const char *pSource, NDAttrDataType_t dataType, const void *pValue);
    NDAttribute(const NDAttribute &other);
    NDAttribute &operator=(const NDAttribute &) = delete;
    virtual ~NDAttribute();

    const char *getName() const;
    const char *getDescription() const;
    const char *getSource() const;
    NDAttrSource_t getSourceType() const;
    NDAttrDataType_t getDataType() const;

    /* Replaces the value (same type as the attribute's). */
    int setValue(const void *pValue);
    /* Sets a new type and value. */
    int setValue(NDAttrDataType_t dataType, const void *pValue);

    /* Reads the value converted to dataType into pValue. Numeric values convert
     * to any numeric type (as a C cast does); a string is read only as
     * NDAttrString, into dataSize bytes (0: as long as needed), always
     * terminated. ND_ERROR when there is no value or the types do not convert. */
    int getValue(NDAttrDataType_t dataType, void *pValue, size_t dataSize = 0) const;
    /* Type and size in bytes of the value (strings: length plus terminator). */
    int getValueInfo(NDAttrDataType_t *pDataType, size_t *pDataSize) const;

    void report(FILE *fp, int details) const;

private:
    std::string name_;
    std::string description_;
    std::string source_;
    NDAttrSource_t sourceType_;
    NDAttrDataType_t dataType_;
    bool hasValue_;
    union {
        epicsInt8 i8;
        epicsUInt8 ui8;
        epicsInt16 i16;
        epicsUInt16 ui16;
        epicsInt32 i32;
        epicsUInt32 ui32;
        epicsFloat32 f32;
        epicsFloat64 f64;
    } value_;
    std::string string_;
};

#endif
