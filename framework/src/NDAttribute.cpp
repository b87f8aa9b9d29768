/*
 * Holds one named value, numeric or text, and hands numbers back in whichever numeric type the
 * reader asks for. setValue keeps the raw bytes in a union, or the text in a string, along with
 * the type. getValue first widens the stored number to long long or double and then narrows it to
 * the requested type. Text and numbers are not converted into each other, and the class takes no
 * lock of its own.
 */
#include "NDAttribute.h"

#include <math.h>
#include <string.h>

#include <limits>

namespace {

// Gives 0 for text and undefined values, which have no fixed size.
size_t valueSize(NDAttrDataType_t type)
{
    switch (type) {
    case NDAttrInt8:
    case NDAttrUInt8: return 1;
    case NDAttrInt16:
    case NDAttrUInt16: return 2;
    case NDAttrInt32:
    case NDAttrUInt32:
    case NDAttrFloat32: return 4;
    case NDAttrFloat64: return 8;
    default: return 0;
    }
}

/* Converts a floating-point value as a C cast would, with values outside the
 * destination's range clamped to it instead of being undefined. */
template <typename T>
T fromDouble(double v)
{
    if (isnan(v))
        return T(0);
    // Both limits are tested before the cast, which would be undefined outside them. For
    // epicsUInt8, 300.7 gives 255, -5.0 gives 0 and 3.9 gives 3.
    if (v <= static_cast<double>(std::numeric_limits<T>::lowest()))
        return std::numeric_limits<T>::lowest();
    if (v >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

// Integer sources are cast and therefore wrap instead of being clamped: an integer 300 stored as
// epicsUInt8 gives 44, while a floating-point 300.0 gives 255. memcpy spares the destination any
// alignment requirement.
template <typename T>
void store(void *pValue, bool isFloat, long long i, double d)
{
    T v = isFloat ? fromDouble<T>(d) : static_cast<T>(i);
    memcpy(pValue, &v, sizeof v);
}

// Floating-point destinations skip fromDouble, so NaN and infinity are passed on instead of
// turning into 0 or a limit.
template <>
void store<float>(void *pValue, bool isFloat, long long i, double d)
{
    float v = isFloat ? static_cast<float>(d) : static_cast<float>(i);
    memcpy(pValue, &v, sizeof v);
}

template <>
void store<double>(void *pValue, bool isFloat, long long i, double d)
{
    double v = isFloat ? d : static_cast<double>(i);
    memcpy(pValue, &v, sizeof v);
}

}  // namespace

NDAttribute::NDAttribute(const char *pName, const char *pDescription, NDAttrSource_t sourceType,
                         const char *pSource, NDAttrDataType_t dataType, const void *pValue)
    : name_(pName ? pName : ""),
      description_(pDescription ? pDescription : ""),
      source_(pSource ? pSource : ""),
      sourceType_(sourceType),
      dataType_(NDAttrUndefined),
      hasValue_(false)
{
    value_.f64 = 0;
    // Going through setValue applies its type check. An unknown type leaves the attribute
    // undefined, and a null pValue gives a typed attribute without a value.
    setValue(dataType, pValue);
}

// The text is duplicated along with the union, so the copy shares nothing with its source and can
// outlive it.
NDAttribute::NDAttribute(const NDAttribute &other)
    : name_(other.name_),
      description_(other.description_),
      source_(other.source_),
      sourceType_(other.sourceType_),
      dataType_(other.dataType_),
      hasValue_(other.hasValue_),
      value_(other.value_),
      string_(other.string_)
{
}

NDAttribute::~NDAttribute() = default;

const char *NDAttribute::getName() const
{
    return name_.c_str();
}
const char *NDAttribute::getDescription() const
{
    return description_.c_str();
}
const char *NDAttribute::getSource() const
{
    return source_.c_str();
}
NDAttrSource_t NDAttribute::getSourceType() const
{
    return sourceType_;
}
NDAttrDataType_t NDAttribute::getDataType() const
{
    return dataType_;
}

// Keeps the current type, so pValue must point at data of that type; on an undefined attribute
// nothing is stored.
int NDAttribute::setValue(const void *pValue)
{
    return setValue(dataType_, pValue);
}

int NDAttribute::setValue(NDAttrDataType_t dataType, const void *pValue)
{
    // The range test relies on NDAttrInt8 being the lowest and NDAttrUndefined the highest
    // enumerator. A refused type leaves the old value in place.
    if (dataType < NDAttrInt8 || dataType > NDAttrUndefined)
        return ND_ERROR;
    dataType_ = dataType;
    // The old value is dropped before pValue is looked at, so passing null clears the attribute
    // but still changes its type.
    hasValue_ = false;
    string_.clear();
    if (!pValue || dataType == NDAttrUndefined)
        return ND_SUCCESS;
    if (dataType == NDAttrString)
        string_ = static_cast<const char *>(pValue);
    else
        memcpy(&value_, pValue, valueSize(dataType));
    hasValue_ = true;
    return ND_SUCCESS;
}

// Fails when there is no value or when just one side is text. A dataSize of 0 means that the
// caller vouches for the room at pValue; otherwise text is cut to fit and a number that does not
// fit is refused.
int NDAttribute::getValue(NDAttrDataType_t dataType, void *pValue, size_t dataSize) const
{
    if (!hasValue_ || !pValue)
        return ND_ERROR;
    if (dataType_ == NDAttrString || dataType == NDAttrString) {
        if (dataType_ != dataType)
            return ND_ERROR;
        char *out = static_cast<char *>(pValue);
        size_t n = string_.size();
        // One byte stays reserved for the terminator: with dataSize 4, "hello" comes out as "hel".
        if (dataSize > 0 && n > dataSize - 1)
            n = dataSize - 1;
        memcpy(out, string_.data(), n);
        out[n] = '\0';
        return ND_SUCCESS;
    }
    if (dataSize > 0 && dataSize < valueSize(dataType))
        return ND_ERROR;

    // long long holds every integer type here exactly, including the full epicsUInt32 range, so
    // widening loses nothing.
    bool isFloat = dataType_ == NDAttrFloat32 || dataType_ == NDAttrFloat64;
    long long i = 0;
    double d = 0;
    switch (dataType_) {
    case NDAttrInt8: i = value_.i8; break;
    case NDAttrUInt8: i = value_.ui8; break;
    case NDAttrInt16: i = value_.i16; break;
    case NDAttrUInt16: i = value_.ui16; break;
    case NDAttrInt32: i = value_.i32; break;
    case NDAttrUInt32: i = value_.ui32; break;
    case NDAttrFloat32: d = value_.f32; break;
    case NDAttrFloat64: d = value_.f64; break;
    default: return ND_ERROR;
    }
    switch (dataType) {
    case NDAttrInt8: store<epicsInt8>(pValue, isFloat, i, d); break;
    case NDAttrUInt8: store<epicsUInt8>(pValue, isFloat, i, d); break;
    case NDAttrInt16: store<epicsInt16>(pValue, isFloat, i, d); break;
    case NDAttrUInt16: store<epicsUInt16>(pValue, isFloat, i, d); break;
    case NDAttrInt32: store<epicsInt32>(pValue, isFloat, i, d); break;
    case NDAttrUInt32: store<epicsUInt32>(pValue, isFloat, i, d); break;
    case NDAttrFloat32: store<epicsFloat32>(pValue, isFloat, i, d); break;
    case NDAttrFloat64: store<epicsFloat64>(pValue, isFloat, i, d); break;
    default: return ND_ERROR;
    }
    return ND_SUCCESS;
}

int NDAttribute::getValueInfo(NDAttrDataType_t *pDataType, size_t *pDataSize) const
{
    if (pDataType)
        *pDataType = dataType_;
    // The length of a text includes its terminator, so a buffer of this size receives it uncut
    // from getValue.
    if (pDataSize)
        *pDataSize = dataType_ == NDAttrString ? string_.size() + 1 : valueSize(dataType_);
    return ND_SUCCESS;
}

void NDAttribute::report(FILE *fp, int details) const
{
    (void)details;
    fprintf(fp, "  attribute %s (type %d)", name_.c_str(), static_cast<int>(dataType_));
    if (!hasValue_) {
        fprintf(fp, " without value\n");
    } else if (dataType_ == NDAttrString) {
        fprintf(fp, " = \"%s\"\n", string_.c_str());
    } else {
        double v = 0;
        // Every numeric type the attribute can hold fits a double exactly, so one output format
        // serves them all.
        getValue(NDAttrFloat64, &v);
        fprintf(fp, " = %.15g\n", v);
    }
}
