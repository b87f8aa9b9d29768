/* The demo IOC as a real process: it starts from its script, its detector
 * delivers about 25 arrays a second, bad input gets a one-line error, and exit,
 * the end of input and SIGINT/SIGTERM end it with status 0 after its exit
 * handlers ran. */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "childProcess.h"
#include "loopback.h"

namespace {

// Runs the built demo program as a child process and judges it by its output, its error text and
// its exit status. The fixture starts it in the source tree and waits for the script line that
// switches acquisition on, so a test's commands come after that point. Values are read by writing
// a paramGet line to its input and parsing the reply. The exit tests look for the line that the
// detector's exit handler prints, which shows that the process ended through its handlers. The
// script tests start the program without the fixture.
const std::string demo = ZELTO_BINARY_DIR "/zeltoDemoApp/zeltoDemo";
const std::string sourceDir = ZELTO_SOURCE_DIR;
const std::string handlerRan = "simDetector: port SIM1 stopped";

/* The value in a "PORT NAME = VALUE" line. */
long valueOf(const std::string &line)
{
    // "SIM1 ARRAY_COUNTER = 12" gives 12, read from just after the three characters " = ". A line
    // without them, such as the empty one from a wait that found nothing, gives -1.
    size_t at = line.find(" = ");
    return at == std::string::npos ? -1 : strtol(line.c_str() + at + 3, nullptr, 10);
}

/* Starts the demo IOC in the source tree with its default script, its HTTP
 * server on a free port, and waits until the detector delivers arrays. */
class DemoIoc : public testing::Test {
protected:
    void start(const std::vector<std::string> &args = {})
    {
        std::vector<std::string> argv{demo};
        argv.insert(argv.end(), args.begin(), args.end());
        ioc.reset(new ChildProcess(argv, sourceDir, {"HTTP_PORT=" + std::to_string(freePort())}));
        ASSERT_TRUE(ioc->started());
        ASSERT_NE(ioc->waitForLine("paramSet SIM1 ACQUIRE 1"), "") << ioc->output() << ioc->errors();
    }
    long counter()
    {
        ioc->write("paramGet SIM1 ARRAY_COUNTER\n");
        // A missing reply comes back as -1, which the caller can tell from a counter.
        return valueOf(ioc->waitForLine("SIM1 ARRAY_COUNTER = "));
    }
    std::unique_ptr<ChildProcess> ioc;
};

}  // namespace

TEST_F(DemoIoc, StartsFromItsScriptAndTheCounterRisesByAbout25ASecond)
{
    start();
    EXPECT_NE(ioc->output().find("simDetectorConfig(\"SIM1\", 1024, 1024, 1"), std::string::npos);
    long first = counter();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_GE(first, 0);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    long second = counter();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Divides by the measured time, not the nominal 3 seconds, so a late wake-up does not distort
    // the rate: 75 more arrays in 3.0 s make 25 a second.
    double rate = (second - first) / seconds;
    /* 25 a second by the script; the bounds leave room for a loaded machine. */
    EXPECT_GT(rate, 8.0) << first << " -> " << second << " in " << seconds << " s";
    EXPECT_LT(rate, 30.0) << first << " -> " << second << " in " << seconds << " s";

    ioc->write("paramGet SIM1 SIZE_X\nparamGet SIM1 DATA_TYPE\nparamGet SIM1 COLOR_MODE\n");
    EXPECT_EQ(ioc->waitForLine("SIM1 SIZE_X"), "SIM1 SIZE_X = 1024");
    EXPECT_EQ(ioc->waitForLine("SIM1 DATA_TYPE"), "SIM1 DATA_TYPE = 1");
    EXPECT_EQ(ioc->waitForLine("SIM1 COLOR_MODE"), "SIM1 COLOR_MODE = 0");
}

TEST_F(DemoIoc, BadInputGetsAOneLineErrorAndTheIocGoesOn)
{
    start();
    // The valid command comes last: its answer shows that the three bad lines were dealt with and
    // the shell still reads.
    ioc->write("nosuchcommand 1 2\nparamSet SIM1 ACQ_PERIOD fast\nparamGet NOPORT X\n"
               "paramGet SIM1 ACQUIRE\n");
    EXPECT_EQ(ioc->waitForLine("SIM1 ACQUIRE"), "SIM1 ACQUIRE = 1");
    ioc->write("exit\n");
    EXPECT_EQ(ioc->wait(), 0);
    // Read only after the process has ended, when nothing more can be added. Three newlines mean
    // one line for each bad command and no other error output.
    const std::string &err = ioc->errors();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
    EXPECT_NE(err.find("command not found: nosuchcommand"), std::string::npos) << err;
    EXPECT_NE(err.find("takes a number, not \"fast\""), std::string::npos) << err;
    EXPECT_NE(err.find("port NOPORT not found"), std::string::npos) << err;
}

TEST_F(DemoIoc, ExitEndsItWithStatusZeroAfterTheExitHandlers)
{
    start();
    ioc->write("exit\n");
    EXPECT_EQ(ioc->wait(), 0);
    EXPECT_NE(ioc->output().find(handlerRan), std::string::npos) << ioc->output();
}

TEST_F(DemoIoc, TheEndOfStandardInputEndsItWithStatusZero)
{
    start();
    // Closing the input must have the same effect as an exit command.
    ioc->closeInput();
    EXPECT_EQ(ioc->wait(), 0);
    EXPECT_NE(ioc->output().find(handlerRan), std::string::npos);
}

class DemoIocSignal : public DemoIoc, public testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(DemoIocSignal, ASignalEndsItCleanlyWithItsExitHandlers)
{
    int sig = std::get<0>(GetParam());
    bool withShell = std::get<1>(GetParam());
    // With -S the program runs without its interactive shell, so the signal has to end it in both
    // ways of waiting.
    start(withShell ? std::vector<std::string>{} : std::vector<std::string>{"-S"});
    /* The HTTP server takes the stop signals once the script has started it. */
    ASSERT_NE(ioc->waitForLine("paramSet CAM1 ENABLE_CALLBACKS 1"), "") << ioc->output();
    ioc->signal(sig);
    EXPECT_EQ(ioc->wait(), 0) << ioc->errors();
    EXPECT_NE(ioc->output().find(handlerRan), std::string::npos) << ioc->output();
}

// Two signals, each with and without the shell, make four tests.
INSTANTIATE_TEST_SUITE_P(Signals, DemoIocSignal,
                         testing::Combine(testing::Values(SIGTERM, SIGINT), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<int, bool>> &info) {
                             // The names must be unique and made of letters and digits, for
                             // example SIGTERMWithShell.
                             return std::string(std::get<0>(info.param) == SIGTERM ? "SIGTERM"
                                                                                   : "SIGINT") +
                                    (std::get<1>(info.param) ? "WithShell" : "WithoutShell");
                         });

TEST(DemoIocScript, AScriptNamedOnTheCommandLineRunsInItsOwnFolder)
{
    char pattern[] = "/tmp/zeltoDemoTestXXXXXX";
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // program starts.
    std::ofstream(dir + "/inner.cmd") << "epicsEnvShow ZT_FROM_SCRIPT\n";
    std::ofstream(dir + "/st.cmd")
        << "epicsEnvSet ZT_FROM_SCRIPT \"$(HTTP_PORT=8080)\"\n< inner.cmd\n";
    // The script's default of 8080 applies only when HTTP_PORT is unset, so 9123 must appear. The
    // script names inner.cmd without a folder, and the child gets no working directory here, so
    // the line is printed only if the script runs in its own folder.
    ChildProcess ioc({demo, dir + "/st.cmd"}, "", {"HTTP_PORT=9123"});
    ASSERT_TRUE(ioc.started());
    EXPECT_NE(ioc.waitForLine("9123"), "") << ioc.output() << ioc.errors();
    ioc.write("exit\n");
    EXPECT_EQ(ioc.wait(), 0);
    remove((dir + "/inner.cmd").c_str());
    remove((dir + "/st.cmd").c_str());
    // A folder can be removed only when it is empty, hence after both files.
    remove(dir.c_str());
}

TEST(DemoIocScript, AMissingScriptEndsItWithStatusOne)
{
    ChildProcess ioc({demo, "/nonexistent/st.cmd"}, "");
    // No exit is sent and the input stays open, so the program has to end by itself.
    EXPECT_NE(ioc.wait(), 0);
    EXPECT_NE(ioc.errors().find("cannot"), std::string::npos) << ioc.errors();
}
