/* The trace facility: masks per port, output with time stamp and port name. */
#include <gtest/gtest.h>

#include <stdio.h>

#include <regex>
#include <string>

#include "asynPortDriver.h"

namespace {

class TracePort : public asynPortDriver {
public:
    explicit TracePort(const char *name) : asynPortDriver(name, 1, 0, 0, 0, 1, 0, 0) {}
};

// Reads back everything written to fp so far. The flush and rewind are also what C requires
// between writing and reading on one stream.
std::string contents(FILE *fp)
{
    fflush(fp);
    rewind(fp);
    std::string text;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, fp)) > 0)
        text.append(buffer, n);
    return text;
}

}  // namespace

TEST(AsynTrace, OnlyTheErrorClassIsOnByDefault)
{
    TracePort port("TR_DEFAULT");
    EXPECT_EQ(pasynTrace->getTraceMask(port.pasynUserSelf), ASYN_TRACE_ERROR);
    EXPECT_EQ(pasynTrace->getTraceMask(nullptr), ASYN_TRACE_ERROR);
}

TEST(AsynTrace, PrintWritesOneLineWithTimeStampPortNameAndMessage)
{
    TracePort port("TR_PRINT");
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    pasynTrace->setTraceFile(port.pasynUserSelf, fp);
    asynPrint(port.pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: failed %d\n", "zeltoFile", "openFile",
              3);
    // FLOW is outside the default mask. Since regex_match must cover the whole text, this line
    // would fail the test if it were written.
    asynPrint(port.pasynUserSelf, ASYN_TRACE_FLOW, "%s:%s: not shown\n", "zeltoFile", "openFile");
    std::string text = contents(fp);
    // The port lets go of the file before it is closed, so no later trace output can reach a
    // closed stream.
    pasynTrace->setTraceFile(port.pasynUserSelf, nullptr);
    fclose(fp);
    EXPECT_TRUE(std::regex_match(
        text,
        std::regex(
            R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} TR_PRINT zeltoFile:openFile: failed 3\n)")))
        << text;
}

TEST(AsynTrace, SetTraceMaskChoosesTheClassesOfOnePort)
{
    TracePort a("TR_MASK_A");
    TracePort b("TR_MASK_B");
    pasynTrace->setTraceMask(a.pasynUserSelf, ASYN_TRACE_ERROR | ASYN_TRACE_FLOW);
    // The two classes are separate bits: 0x01 for errors and 0x10 for flow give 0x11.
    EXPECT_EQ(pasynTrace->getTraceMask(a.pasynUserSelf), 0x11);
    EXPECT_EQ(pasynTrace->getTraceMask(b.pasynUserSelf), ASYN_TRACE_ERROR);
    // An empty mask silences errors too, which the empty file below confirms, while the earlier
    // check on b shows that masks are not shared between ports.
    pasynTrace->setTraceMask(a.pasynUserSelf, 0);
    FILE *fp = tmpfile();
    pasynTrace->setTraceFile(a.pasynUserSelf, fp);
    asynPrint(a.pasynUserSelf, ASYN_TRACE_ERROR, "silenced\n");
    EXPECT_EQ(contents(fp), "");
    pasynTrace->setTraceFile(a.pasynUserSelf, nullptr);
    fclose(fp);
}
