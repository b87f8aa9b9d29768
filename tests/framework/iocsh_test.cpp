/* The IOC shell: both command forms, quotes, comments, macros, includes, and a
 * one-line error for every bad line after which the shell goes on. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "iocsh.h"
#include "testSupport.h"

namespace {

// One call of the record command. The string is held as a copy, so a check does not depend on how
// long the shell keeps its argument buffer.
struct Call {
    int i;
    double d;
    std::string s; /* "(null)" for a left-out string */
};
// Filled by recordCall and emptied in SetUp, so the counts checked in a test cover that test
// alone.
std::vector<Call> calls;

void recordCall(const iocshArgBuf *args)
{
    // A std::string must not be built from a null pointer, so null is replaced first. This also
    // keeps two inputs apart: "record 1 2" gives "(null)", while an empty pair of quotes gives "".
    calls.push_back(Call{args[0].ival, args[1].dval, args[2].sval ? args[2].sval : "(null)"});
}

const iocshArg arg0 = {"count", iocshArgInt};
const iocshArg arg1 = {"rate", iocshArgDouble};
const iocshArg arg2 = {"label", iocshArgString};
const iocshArg *const recordArgs[] = {&arg0, &arg1, &arg2};
// The 3 must match the length of recordArgs, and the order of the entries must match the fields
// recordCall reads: ival, then dval, then sval.
const iocshFuncDef recordDef = {"record", 3, recordArgs, "Records its arguments.\n"};

// Each test gets the record command, one macro that is set, one that is not, and a directory of
// its own. Tests go through run or runFile, which overwrite out and err, so the output of one run
// must be checked before the next.
class Iocsh : public testing::Test {
protected:
    void SetUp() override
    {
        calls.clear();
        // Repeated for each test because one test puts its own command under the name record, and
        // registering again brings this one back.
        iocshRegister(&recordDef, recordCall);
        setenv("ZT_CAMERA", "SIM1", 1);
        unsetenv("ZT_UNSET");
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/iocshTestXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        // rmdir removes only an empty directory, so the files go first. A file created other than
        // through writeFile would leave the directory behind.
        for (const std::string &f : files)
            unlink(f.c_str());
        rmdir(dir.c_str());
    }
    std::string writeFile(const std::string &name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the text is
        // in the file before the shell opens it.
        std::ofstream(path) << text;
        files.push_back(path);
        return path;
    }
    /* Runs the line or the file, keeping what it printed. */
    int run(const std::string &line) { return keep(runShellLine(line)); }
    int runFile(const std::string &path) { return keep(runShellFile(path)); }
    int keep(const ShellRun &result)
    {
        out = result.out;
        err = result.err;
        return result.status;
    }
    std::string dir, out, err;
    std::vector<std::string> files;
};

// A shell line with the three values record must receive from it. The name becomes part of the
// test's name, so it must be unique and made of letters and digits.
struct LineCase {
    const char *name;
    const char *line;
    int i;
    double d;
    const char *s;
};

// Found by GoogleTest through the argument's namespace; failures then show the shell line and not
// the bytes of the struct.
void PrintTo(const LineCase &c, std::ostream *os)
{
    *os << c.line;
}

class IocshLines : public Iocsh, public testing::WithParamInterface<LineCase> {};

// Counts newline characters, so a last line without one is left out: "a\nb" gives 1.
int lineCount(const std::string &text)
{
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

TEST_P(IocshLines, ParsesTheLineIntoTheDeclaredArguments)
{
    const LineCase &c = GetParam();
    ASSERT_EQ(run(c.line), 0) << err;
    EXPECT_EQ(err, "");
    // Stops the test unless there was exactly one call, since calls[0] is read next.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].i, c.i);
    EXPECT_DOUBLE_EQ(calls[0].d, c.d);
    EXPECT_EQ(calls[0].s, c.s);
}

// Several rows are different spellings of one call: the first three must all give 1, 2.5 and
// "abc". In the nested default ZT_UNSET is not set, so its default is used, and that is itself a
// macro which expands to SIM1. Inside single quotes the macro text is passed on as it stands.
INSTANTIATE_TEST_SUITE_P(
    Forms, IocshLines,
    testing::Values(
        LineCase{"Words", "record 1 2.5 abc", 1, 2.5, "abc"},
        LineCase{"Parentheses", "record(1, 2.5, \"abc\")", 1, 2.5, "abc"},
        LineCase{"ParenthesesWithoutBlanks", "record(1,2.5,abc)", 1, 2.5, "abc"},
        LineCase{"QuotedNumbersConvert", "record \"7\" '0.5' x", 7, 0.5, "x"},
        LineCase{"QuotesKeepBlanksAndSeparators", "record 1 2 \"a b, (c)\"", 1, 2, "a b, (c)"},
        LineCase{"SingleQuotes", "record 1 2 'it\"s'", 1, 2, "it\"s"},
        LineCase{"BackslashEscapes", "record 1 2 a\\ b", 1, 2, "a b"},
        LineCase{"EmptyQuotesGiveAnEmptyString", "record 1 2 \"\"", 1, 2, ""},
        LineCase{"LeftOutArgumentsAreZeroAndNull", "record", 0, 0, "(null)"},
        LineCase{"HexadecimalInteger", "record 0x1000", 4096, 0, "(null)"},
        LineCase{"NegativeNumbers", "record -3 -1e-3", -3, -0.001, "(null)"},
        LineCase{"LeadingBlanksAndTrailingComment", "   record 3 4 x # a comment", 3, 4, "x"},
        LineCase{"QuotedHashIsText", "record 3 4 \"#1\"", 3, 4, "#1"},
        LineCase{"MacroFromTheEnvironment", "record 1 2 $(ZT_CAMERA)", 1, 2, "SIM1"},
        LineCase{"MacroInBraces", "record 1 2 ${ZT_CAMERA}:image", 1, 2, "SIM1:image"},
        LineCase{"MacroInDoubleQuotes", "record 1 2 \"$(ZT_CAMERA) x\"", 1, 2, "SIM1 x"},
        LineCase{"MacroDefaultWhenUnset", "record 1 2 $(ZT_UNSET=8080)", 1, 2, "8080"},
        LineCase{"MacroDefaultIgnoredWhenSet", "record 1 2 $(ZT_CAMERA=other)", 1, 2, "SIM1"},
        LineCase{"NestedDefault", "record 1 2 $(ZT_UNSET=$(ZT_CAMERA))", 1, 2, "SIM1"},
        LineCase{"MacroGivesANumber", "record $(ZT_UNSET=12) 1", 12, 1, "(null)"},
        LineCase{"NoExpansionInSingleQuotes", "record 1 2 '$(ZT_CAMERA)'", 1, 2, "$(ZT_CAMERA)"}),
    [](const testing::TestParamInfo<LineCase> &info) { return std::string(info.param.name); });

// A shell line that must fail; expected is only a part of the message, so the rest of the wording
// may change.
struct BadLine {
    const char *name;
    const char *line;
    const char *expected;
};

void PrintTo(const BadLine &c, std::ostream *os)
{
    *os << c.line;
}

// A second class is needed because a parameterised fixture has one parameter type.
class IocshBadLines : public Iocsh, public testing::WithParamInterface<BadLine> {};

TEST_P(IocshBadLines, PrintOneErrorLineAndCallNothing)
{
    EXPECT_EQ(run(GetParam().line), -1);
    EXPECT_TRUE(calls.empty());
    // Exactly one newline: a second message fails the check, and so does a message without a line
    // end.
    EXPECT_EQ(lineCount(err), 1) << err;
    EXPECT_NE(err.find(GetParam().expected), std::string::npos) << err;
}

// 99999999999 is beyond the 2147483647 a 32-bit int can hold and must be refused, not cut down. An
// empty quoted integer is an error too, although an argument left out altogether counts as 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, IocshBadLines,
    testing::Values(
        BadLine{"UnknownCommand", "recrod 1", "command not found: recrod"},
        BadLine{"IntegerWithLetters", "record abc",
                "argument 1 (count) must be an integer, not \"abc\""},
        BadLine{"IntegerWithFraction", "record 1.5", "must be an integer"},
        BadLine{"IntegerTooLarge", "record 99999999999", "must be an integer"},
        BadLine{"DoubleWithLetters", "record 1 fast", "argument 2 (rate) must be a number"},
        BadLine{"EmptyQuotedInteger", "record \"\"", "must be an integer"},
        BadLine{"TooManyArguments", "record 1 2 x y", "takes 3 arguments, not 4"},
        BadLine{"UnbalancedQuote", "record 1 2 \"abc", "unbalanced quote"},
        BadLine{"UndefinedMacro", "record 1 2 $(ZT_UNSET)", "macro ZT_UNSET is undefined"},
        BadLine{"UnterminatedMacro", "record 1 2 $(ZT_CAMERA", "unterminated macro"},
        BadLine{"MissingIncludeFile", "< /nonexistent/zt.cmd", "cannot open /nonexistent/zt.cmd"}),
    [](const testing::TestParamInfo<BadLine> &info) { return std::string(info.param.name); });

TEST_F(Iocsh, BlankAndCommentLinesDoNothing)
{
    EXPECT_EQ(run(""), 0);
    EXPECT_EQ(run("   "), 0);
    EXPECT_EQ(run("# record 1"), 0);
    EXPECT_EQ(run("  #record 1"), 0);
    // The comment has to be recognised before macros are expanded; otherwise the undefined
    // ZT_UNSET and the unclosed parenthesis would each be an error.
    EXPECT_EQ(run("# record $(ZT_UNSET) $(ZT_CAMERA"), 0) << "comments are not expanded";
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(err, "");
}

TEST_F(Iocsh, EpicsEnvSetDefinesMacrosForLaterLines)
{
    run("epicsEnvSet ZT_NEW \"a value\"");
    EXPECT_STREQ(getenv("ZT_NEW"), "a value");
    // ZT_UNSET is not set, so the default applies and ZT_PORT receives 8080.
    run("epicsEnvSet(\"ZT_PORT\", \"$(ZT_UNSET=8080)\")");
    // The value of ZT_NEW contains a blank; the quotes around the macro keep it one argument.
    run("record $(ZT_PORT) 0 \"$(ZT_NEW)\"");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].i, 8080);
    EXPECT_EQ(calls[0].s, "a value");
    run("epicsEnvShow ZT_PORT");
    EXPECT_EQ(out, "8080\n");
    // The environment belongs to the whole process, so without this later tests would see both
    // names.
    unsetenv("ZT_NEW");
    unsetenv("ZT_PORT");
}

TEST_F(Iocsh, AScriptRunsEveryLineEchoedAndGoesOnAfterABadOne)
{
    std::string script = writeFile("st.cmd", "# set-up\n"
                                             "record 1\n"
                                             "nosuchcommand\n"
                                             "record(2, 0.5, \"two\")\n"
                                             "record x\n"
                                             "record 3\n");
    // Bad lines inside a script do not change its result, unlike a bad line given to run, which
    // returns -1.
    EXPECT_EQ(runFile(script), 0);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].s, "two");
    EXPECT_EQ(calls[2].i, 3);
    // One line each for "nosuchcommand" and "record x"; the three good record lines and the
    // comment add none.
    EXPECT_EQ(lineCount(err), 2) << err;
    EXPECT_NE(out.find("record(2, 0.5, \"two\")\n"), std::string::npos) << "lines are echoed";
}

TEST_F(Iocsh, IncludedFilesRunInPlaceAndExitEndsOnlyTheirOwnFile)
{
    // exit stops this file before record 99 but must not stop the file that included it.
    std::string inner = writeFile("inner.cmd", "record 2\nexit\nrecord 99\n");
    std::string outer = writeFile("outer.cmd",
                                  "record 1\n< " + inner + "\n<" + inner + "\nrecord 3\n");
    EXPECT_EQ(runFile(outer), 0);
    std::vector<int> order;
    for (const Call &c : calls)
        order.push_back(c.i);
    // 1 from the outer file, 2 from each of the two includes, with and without a blank after "<",
    // then 3 from the outer file again.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 2, 3}));
}

TEST_F(Iocsh, AFileThatIncludesItselfStopsAtTheDepthLimit)
{
    // The path is worked out beforehand because the file's own text has to name it; writeFile
    // builds the same path.
    std::string path = dir + "/loop.cmd";
    writeFile("loop.cmd", "record 1\n< " + path + "\n");
    EXPECT_EQ(runFile(path), 0);
    // The file itself and 20 nested includes each run record 1 once, which makes 21; the next
    // include is refused.
    EXPECT_EQ(calls.size(), 21u);
    EXPECT_NE(err.find("included more than 20 deep"), std::string::npos);
}

TEST_F(Iocsh, AMissingScriptGivesMinusOne)
{
    EXPECT_EQ(runFile(dir + "/missing.cmd"), -1);
    EXPECT_NE(err.find("cannot open"), std::string::npos);
}

TEST_F(Iocsh, HelpListsCommandsAndShowsTheArgumentsAndUsageOfOne)
{
    run("help");
    EXPECT_NE(out.find("  record\n"), std::string::npos);
    EXPECT_NE(out.find("  epicsEnvSet\n"), std::string::npos);
    run("help record");
    EXPECT_EQ(out, "record \"count\" \"rate\" \"label\"\nRecords its arguments.\n");
}

TEST_F(Iocsh, ALaterRegistrationOfTheSameNameReplacesTheCommand)
{
    // Static because a lambda without captures is needed to convert to the plain function pointer,
    // and such a lambda can reach only static variables.
    static int replaced = 0;
    static const iocshFuncDef def = {"record", 0, nullptr, nullptr};
    iocshRegister(&def, [](const iocshArgBuf *) { replaced++; });
    run("record");
    EXPECT_EQ(replaced, 1);
    // The earlier handler must not run as well as the new one.
    EXPECT_TRUE(calls.empty());
}
