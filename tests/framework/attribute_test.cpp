/* NDAttribute and NDAttributeList: values read with type conversion, lookup. */
#include <gtest/gtest.h>

#include <string.h>

#include "NDAttributeList.h"

// Checks attributes first on their own and then in a list. An attribute is built from a pointer to
// its value and read back through a pointer to a variable of the requested type, converting
// between numeric types but not between numbers and strings. Failed reads must return ND_ERROR and
// leave the caller's variable as it was. The list tests cover lookup by name, replacement,
// iteration, copying and removal.
TEST(NDAttribute, AnInt32ValueReadsAsEveryNumericType)
{
    epicsInt32 value = 7;
    NDAttribute a("N", "", NDAttrSourceDriver, "", NDAttrInt32, &value);
    epicsInt32 i32 = 0;
    epicsUInt8 u8 = 0;
    epicsInt16 i16 = 0;
    epicsFloat32 f32 = 0;
    epicsFloat64 f64 = 0;
    EXPECT_EQ(a.getValue(NDAttrInt32, &i32), ND_SUCCESS);
    EXPECT_EQ(a.getValue(NDAttrUInt8, &u8), ND_SUCCESS);
    EXPECT_EQ(a.getValue(NDAttrInt16, &i16), ND_SUCCESS);
    EXPECT_EQ(a.getValue(NDAttrFloat32, &f32), ND_SUCCESS);
    EXPECT_EQ(a.getValue(NDAttrFloat64, &f64), ND_SUCCESS);
    EXPECT_EQ(i32, 7);
    EXPECT_EQ(u8, 7);
    EXPECT_EQ(i16, 7);
    EXPECT_EQ(f32, 7.0f);
    EXPECT_EQ(f64, 7.0);
}

struct FloatToIntCase {
    const char *name;
    double value;
    NDAttrDataType_t type;
    long long expected;
};

// Makes GoogleTest show the value under test instead of the raw bytes of the struct.
void PrintTo(const FloatToIntCase &c, std::ostream *os)
{
    *os << c.value;
}

class NDAttributeFloatTest : public testing::TestWithParam<FloatToIntCase> {};

TEST_P(NDAttributeFloatTest, AFloatValueReadAsIntegerTruncatesAndClampsToTheRange)
{
    const FloatToIntCase &c = GetParam();
    NDAttribute a("F", "", NDAttrSourceDriver, "", NDAttrFloat64, &c.value);
    // Wide enough for every result type, so one comparison at the end serves all the cases.
    long long result = 0;
    // getValue writes as many bytes as the requested type has, so each case passes a variable of
    // exactly that type.
    switch (c.type) {
    case NDAttrInt32: {
        epicsInt32 v = 0;
        ASSERT_EQ(a.getValue(c.type, &v), ND_SUCCESS);
        result = v;
        break;
    }
    case NDAttrInt16: {
        epicsInt16 v = 0;
        ASSERT_EQ(a.getValue(c.type, &v), ND_SUCCESS);
        result = v;
        break;
    }
    case NDAttrUInt8: {
        epicsUInt8 v = 0;
        ASSERT_EQ(a.getValue(c.type, &v), ND_SUCCESS);
        result = v;
        break;
    }
    // A type without a case here fails the test instead of comparing the initial 0.
    default: FAIL();
    }
    EXPECT_EQ(result, c.expected);
}

// Truncation goes towards zero, so -3.7 gives -3, not -4. Values out of range stop at the limit
// and do not wrap: 300 as an unsigned byte gives 255, not 300 - 256 = 44.
INSTANTIATE_TEST_SUITE_P(
    Conversions, NDAttributeFloatTest,
    testing::Values(FloatToIntCase{"PositiveTruncates", 3.7, NDAttrInt32, 3},
                    FloatToIntCase{"NegativeTruncates", -3.7, NDAttrInt32, -3},
                    FloatToIntCase{"LargeClampsToInt16", 1e10, NDAttrInt16, 32767},
                    FloatToIntCase{"SmallClampsToInt32", -1e10, NDAttrInt32, INT32_MIN},
                    FloatToIntCase{"LargeClampsToUInt8", 300.0, NDAttrUInt8, 255},
                    FloatToIntCase{"NegativeClampsToUInt8", -5.0, NDAttrUInt8, 0}),
    [](const testing::TestParamInfo<FloatToIntCase> &info) { return std::string(info.param.name); });

TEST(NDAttribute, AStringReadsOnlyAsAStringBoundedByTheDataSize)
{
    NDAttribute a("S", "", NDAttrSourceDriver, "", NDAttrString, "hello world");
    // Room for five characters and the terminator, so "hello world" must be cut to "hello" and
    // still be terminated.
    char buffer[6];
    EXPECT_EQ(a.getValue(NDAttrString, buffer, sizeof buffer), ND_SUCCESS);
    EXPECT_STREQ(buffer, "hello");
    // The 99 must survive, which shows that the refused read wrote nothing.
    epicsInt32 i = 99;
    EXPECT_EQ(a.getValue(NDAttrInt32, &i), ND_ERROR);
    EXPECT_EQ(i, 99);
    size_t size = 0;
    NDAttrDataType_t type;
    a.getValueInfo(&type, &size);
    EXPECT_EQ(type, NDAttrString);
    // Eleven characters and the terminator.
    EXPECT_EQ(size, 12u);
}

TEST(NDAttribute, ANumberDoesNotReadAsAStringAndNoValueReadsAsNothing)
{
    epicsInt32 value = 1;
    NDAttribute a("N", "", NDAttrSourceDriver, "", NDAttrInt32, &value);
    char buffer[16];
    EXPECT_EQ(a.getValue(NDAttrString, buffer, sizeof buffer), ND_ERROR);
    // A null value pointer makes an attribute that has a type but no value.
    NDAttribute empty("E", "", NDAttrSourceDriver, "", NDAttrInt32, nullptr);
    epicsInt32 i = 5;
    EXPECT_EQ(empty.getValue(NDAttrInt32, &i), ND_ERROR);
    EXPECT_EQ(i, 5);
}

TEST(NDAttributeList, FindIgnoresCaseAndAddingTheSameNameReplacesTheValue)
{
    NDAttributeList list;
    int mode = 0;
    NDAttribute *first = list.add("ColorMode", "Color mode", NDAttrInt32, &mode);
    mode = 2;
    NDAttribute *second = list.add("COLORMODE", "Color mode", NDAttrInt32, &mode);
    // Replacing keeps the same object, so a pointer obtained earlier stays usable and sees the new
    // value. The names differ only in case and count as one.
    EXPECT_EQ(first, second);
    EXPECT_EQ(list.count(), 1);
    NDAttribute *found = list.find("colormode");
    ASSERT_NE(found, nullptr);
    int read = -1;
    found->getValue(NDAttrInt32, &read);
    EXPECT_EQ(read, 2);
    EXPECT_EQ(list.find("Missing"), nullptr);
}

TEST(NDAttributeList, IterationRemovalAndCopy)
{
    NDAttributeList list;
    double d = 1.5;
    int i = 3;
    list.add("A", "", NDAttrFloat64, &d);
    // The list takes over the attribute made with new, so the test does not delete it.
    list.add(new NDAttribute("B", "", NDAttrSourceDriver, "", NDAttrInt32, &i));
    // Passing null asks for the first attribute; passing an attribute asks for its successor, in
    // the order of adding, until null marks the end.
    NDAttribute *a = list.next(nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->getName(), "A");
    NDAttribute *b = list.next(a);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->getName(), "B");
    EXPECT_EQ(list.next(b), nullptr);

    NDAttributeList other;
    ASSERT_EQ(list.copy(&other), ND_SUCCESS);
    EXPECT_EQ(other.count(), 2);
    EXPECT_NE(other.find("A"), list.find("A")) << "copies, not shared attributes";

    EXPECT_EQ(list.remove("A"), ND_SUCCESS);
    // The name is already gone, so a second removal is an error.
    EXPECT_EQ(list.remove("A"), ND_ERROR);
    EXPECT_EQ(list.count(), 1);
    list.clear();
    EXPECT_EQ(list.count(), 0);
    // The copy owns its attributes, so removing from and clearing the source leaves both in place.
    EXPECT_EQ(other.count(), 2);
}
