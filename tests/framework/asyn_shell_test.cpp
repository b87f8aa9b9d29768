/* The asyn shell commands: paramSet, paramGet, paramList, asynSetTraceMask,
 * asynReport. */
#include <gtest/gtest.h>

#include <string>

#include "asynPortDriver.h"
#include "epicsExport.h"
#include "iocsh.h"
#include "testSupport.h"

// Runs shell command lines against small test ports and compares the printed text, and where it
// matters the port's parameters, with what is expected. The registrar declared here makes the asyn
// commands known to the shell before each test. The fixture's run then executes one line and keeps
// its two output streams apart. Each test creates ports under names of its own, because the
// commands find a port by name. The port's write method lets a test tell a write that passes
// through the driver from one that merely stores a value.
epicsImportRegistrar(asynRegister);

namespace {

/* A driver that reacts to client writes: LIMIT refuses values above 100, and a
 * write of GAIN also sets the read-back GAIN_RBV. */
class ShellPort : public asynPortDriver {
public:
    explicit ShellPort(const char *name) : asynPortDriver(name, 1, 0, 0, 0, 1, 0, 0)
    {
        createParam("GAIN", asynParamInt32, &gain);
        createParam("GAIN_RBV", asynParamInt32, &gainRbv);
        createParam("LIMIT", asynParamInt32, &limit);
        createParam("PERIOD", asynParamFloat64, &period);
        createParam("NAME", asynParamOctet, &label);
        createParam("DATA", asynParamGenericPointer, &data);
        // A value other than 0 lets a test see that a refused write has left LIMIT alone.
        setIntegerParam(limit, 10);
        // Posts the initial value now, before a test can add a listener and count it.
        callParamCallbacks();
    }
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override
    {
        // Refuses before the base class stores anything: 100 is accepted, 101 is not.
        if (pasynUser->reason == limit && value > 100)
            return asynError;
        // The base class stores and posts the written value; the read-back below is posted
        // separately, so one write of GAIN gives two updates.
        asynStatus status = asynPortDriver::writeInt32(pasynUser, value);
        if (pasynUser->reason == gain) {
            setIntegerParam(gainRbv, value * 2);
            callParamCallbacks();
        }
        return status;
    }
    int gain, gainRbv, limit, period, label, data;
};

class AsynShell : public testing::Test {
protected:
    void SetUp() override { pvar_func_asynRegister(); }

    /* Runs a command line, keeping what it printed on stdout and stderr. */
    void run(const std::string &line)
    {
        // Each run replaces both texts, so a check has to come before the next run.
        ShellRun result = runShellLine(line);
        out = result.out;
        err = result.err;
    }
    std::string out, err;
};

int lines(const std::string &text)
{
    // Counts line ends, so a last line without a newline would not count.
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

TEST_F(AsynShell, ParamGetPrintsExactlyOneLinePortNameEqualsValue)
{
    ShellPort port("SH_GET");
    // Sets the values directly in the parameter library, without going through writeInt32.
    port.setIntegerParam(port.gain, 7);
    port.setDoubleParam(port.period, 0.04);
    port.setStringParam(port.label, "two words");
    run("paramGet SH_GET GAIN");
    EXPECT_EQ(out, "SH_GET GAIN = 7\n");
    run("paramGet SH_GET PERIOD");
    EXPECT_EQ(out, "SH_GET PERIOD = 0.04\n");
    // The form with parentheses and commas must work like the one with spaces.
    run("paramGet(\"SH_GET\", \"NAME\")");
    EXPECT_EQ(out, "SH_GET NAME = two words\n");
    EXPECT_EQ(err, "");
}

TEST_F(AsynShell, ParamSetWritesThroughTheDriverSoItReacts)
{
    ShellPort port("SH_SET");
    int posted = 0;
    port.addParamListener([&posted](const asynParamUpdate &) { posted++; });
    run("paramSet SH_SET GAIN 21");
    EXPECT_EQ(err, "");
    epicsInt32 rbv = 0;
    port.getIntegerParam(port.gainRbv, &rbv);
    // 42 is twice 21, which only the driver's own write method sets.
    EXPECT_EQ(rbv, 42);
    EXPECT_EQ(posted, 2) << "GAIN and GAIN_RBV were posted";
    run("paramSet SH_SET PERIOD 2.5e-1");
    run("paramSet SH_SET NAME \"a b\"");
    run("paramGet SH_SET PERIOD");
    // The value is printed in its short form, not as it was typed: 2.5e-1 becomes 0.25.
    EXPECT_EQ(out, "SH_SET PERIOD = 0.25\n");
    run("paramGet SH_SET NAME");
    EXPECT_EQ(out, "SH_SET NAME = a b\n");
    run("paramSet SH_SET GAIN 0x10");
    run("paramGet SH_SET GAIN");
    // A 0x prefix is read as hexadecimal, so 0x10 is 16.
    EXPECT_EQ(out, "SH_SET GAIN = 16\n");
}

struct BadInput {
    const char *name;
    const char *line;
    const char *expected; /* part of the one error line */
};

// GoogleTest finds this by the argument's type and shows the command line in place of the raw
// bytes of the struct.
void PrintTo(const BadInput &c, std::ostream *os)
{
    *os << c.line;
}

class AsynShellBadInput : public AsynShell, public testing::WithParamInterface<BadInput> {};

TEST_P(AsynShellBadInput, PrintsOneErrorLineAndChangesNothing)
{
    ShellPort port("SH_BAD");
    // Known values that differ from those in the bad commands, so a partly applied write shows up
    // in the checks below.
    port.setIntegerParam(port.gain, 3);
    port.setDoubleParam(port.period, 1.0);
    run(GetParam().line);
    EXPECT_EQ(out, "");
    EXPECT_EQ(lines(err), 1) << err;
    EXPECT_NE(err.find(GetParam().expected), std::string::npos) << err;
    epicsInt32 gain = 0, limit = 0;
    double period = 0;
    port.getIntegerParam(port.gain, &gain);
    port.getIntegerParam(port.limit, &limit);
    port.getDoubleParam(port.period, &period);
    EXPECT_EQ(gain, 3);
    EXPECT_EQ(limit, 10);
    EXPECT_EQ(period, 1.0);
}

// Leading digits are not enough: 1.5 and 12abc are refused whole. 99999999999 is beyond the 32-bit
// maximum of 2147483647, and 101 is the first value the driver itself refuses.
INSTANTIATE_TEST_SUITE_P(
    Cases, AsynShellBadInput,
    testing::Values(BadInput{"UnknownPort", "paramSet NOPORT GAIN 1", "port NOPORT not found"},
                    BadInput{"UnknownName", "paramSet SH_BAD NOPE 1", "has no parameter NOPE"},
                    BadInput{"NotAnInteger", "paramSet SH_BAD GAIN 1.5", "takes an integer"},
                    BadInput{"TrailingJunk", "paramSet SH_BAD GAIN 12abc", "takes an integer"},
                    BadInput{"OutOfRange", "paramSet SH_BAD GAIN 99999999999", "takes an integer"},
                    BadInput{"NotANumber", "paramSet SH_BAD PERIOD fast", "takes a number"},
                    BadInput{"MissingValue", "paramSet SH_BAD GAIN", "missing value"},
                    BadInput{"RefusedByDriver", "paramSet SH_BAD LIMIT 101", "refused"},
                    BadInput{"PointerHasNoValue", "paramSet SH_BAD DATA 1", "no value"},
                    BadInput{"GetUnknownPort", "paramGet NOPORT GAIN", "port NOPORT not found"},
                    BadInput{"GetUnknownName", "paramGet SH_BAD NOPE", "has no parameter NOPE"},
                    BadInput{"ListUnknownPort", "paramList NOPORT", "port NOPORT not found"}),
    [](const testing::TestParamInfo<BadInput> &info) { return std::string(info.param.name); });

TEST_F(AsynShell, ParamListPrintsEveryValueInTheSameForm)
{
    ShellPort port("SH_LIST");
    port.setStringParam(port.label, "n");
    run("paramList SH_LIST");
    // The lines follow the order of creation, and numbers that were never set print as 0. DATA is
    // left out, since a pointer has no value to print.
    EXPECT_EQ(out, "SH_LIST GAIN = 0\nSH_LIST GAIN_RBV = 0\nSH_LIST LIMIT = 10\n"
                   "SH_LIST PERIOD = 0\nSH_LIST NAME = n\n");
}

TEST_F(AsynShell, AsynSetTraceMaskSetsThePortsMask)
{
    ShellPort port("SH_TRACE");
    run("asynSetTraceMask SH_TRACE 0 0x11");
    // Asks through the port's own asynUser, so the mask must have reached this port: 0x11 sets two
    // separate bits.
    EXPECT_EQ(pasynTrace->getTraceMask(port.pasynUserSelf), 0x11);
    run("asynSetTraceMask SH_NOTHERE 0 1");
    EXPECT_NE(err.find("port SH_NOTHERE not found"), std::string::npos);
}

TEST_F(AsynShell, AsynReportNamesThePortsAndShowsParametersAtLevelOne)
{
    ShellPort a("SH_REPORT_A");
    ShellPort b("SH_REPORT_B");
    run("asynReport 0");
    EXPECT_NE(out.find("Port: SH_REPORT_A"), std::string::npos);
    EXPECT_NE(out.find("Port: SH_REPORT_B"), std::string::npos);
    // Level 0 names the ports without their parameters; level 1 adds them, and a port name limits
    // the report to that port.
    EXPECT_EQ(out.find("GAIN"), std::string::npos);
    run("asynReport 1 SH_REPORT_B");
    EXPECT_EQ(out.find("SH_REPORT_A"), std::string::npos);
    EXPECT_NE(out.find("GAIN"), std::string::npos);
}
