/* The example IOC's start-up script (iocs/zeltoIOC/iocBoot/iocZelto/st.cmd),
 * run in the shell of the framework stand-in: the real simulated detector and
 * plug-ins are created by its commands; the commands of EPICS base that the
 * stand-in lacks (dbLoadDatabase, the registration step, dbLoadRecords,
 * iocInit, dbpf) note what they are asked. The real frameworks cannot be
 * installed here, so this checks what can be checked without them: the script
 * uses only real IOC commands, each line is accepted, the plug-ins come into
 * being, and this module's templates load with every macro they need. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <NDPluginDriver.h>
#include <epicsExport.h>
#include <iocsh.h>

#include "dbTemplate.h"
#include "loopback.h"

using namespace dbtest;

// Each line declares the registrar's function pointer, pvar_func_ and the name, which the
// registration command calls through.
epicsImportRegistrar(asynRegister);
epicsImportRegistrar(simDetectorRegister);
epicsImportRegistrar(zeltoServerRegister);
epicsImportRegistrar(zeltoFileRegister);

namespace {

// The three paths build on each other and are initialised in the order written here.
const std::string sourceDir = ZELTO_SOURCE_DIR;
const std::string iocTop = sourceDir + "/iocs/zeltoIOC";
const std::string script = iocTop + "/iocBoot/iocZelto/st.cmd";

/* What the stand-in lacks, each call noted in order. */
std::vector<std::string> calls;
// Bound to the recorder's own list and not to a copy, so loads made later show up here.
const std::vector<Load> &loads = recordedLoads();
std::vector<std::pair<std::string, std::string>> dbpfCalls;

// Arguments that the script leaves out are null; this makes them safe to append to a string.
const char *text(const char *s)
{
    return s ? s : "";
}

const iocshArg fileArg = {"file", iocshArgString};
const iocshArg pdbbaseArg = {"pdbbase", iocshArgString};
const iocshArg pvArg = {"pv", iocshArgString};
const iocshArg valueArg = {"value", iocshArgString};
const iocshArg *const loadDatabaseArgs[] = {&fileArg};
const iocshArg *const registerArgs[] = {&pdbbaseArg};
const iocshArg *const dbpfArgs[] = {&pvArg, &valueArg};
// The number must match the length of the argument array, since the callback indexes its arguments
// without checking.
const iocshFuncDef loadDatabaseDef = {"dbLoadDatabase", 1, loadDatabaseArgs, nullptr};
const iocshFuncDef registerDef = {"zeltoApp_registerRecordDeviceDriver", 1, registerArgs, nullptr};
const iocshFuncDef iocInitDef = {"iocInit", 0, nullptr, nullptr};
const iocshFuncDef dbpfDef = {"dbpf", 2, dbpfArgs, nullptr};

/* The script's IOC, run once per test process in a folder with an envPaths
 * as the EPICS build writes it. */
struct ExampleIoc {
    std::string errors;
    std::vector<std::string> commands; /* first word of every command line, in order */

    // The order matters: the commands are registered, then the folder and environment are
    // prepared, and only then does the script run. What it did stays in calls, loads and
    // dbpfCalls, which the tests read afterwards.
    ExampleIoc()
    {
        // The callbacks capture nothing, as the shell takes plain function pointers; hence the
        // lists at file scope.
        iocshRegister(&loadDatabaseDef, [](const iocshArgBuf *a) {
            calls.push_back(std::string("dbLoadDatabase ") + text(a[0].sval));
        });
        iocshRegister(&registerDef, [](const iocshArgBuf *a) {
            calls.push_back(std::string("register ") + text(a[0].sval));
            // The drivers' registrars run when the script reaches this command and not earlier, as
            // in a real IOC, so the script has to issue it before it configures a driver.
            for (REGISTRAR *r : {&pvar_func_asynRegister, &pvar_func_simDetectorRegister,
                                 &pvar_func_zeltoServerRegister, &pvar_func_zeltoFileRegister})
                (*r)();
        });
        registerLoadRecorder();
        iocshRegister(&iocInitDef, [](const iocshArgBuf *) { calls.push_back("iocInit"); });
        iocshRegister(&dbpfDef, [](const iocshArgBuf *a) {
            calls.push_back(std::string("dbpf ") + text(a[0].sval));
            dbpfCalls.emplace_back(text(a[0].sval), text(a[1].sval));
        });

        // The process number keeps test processes that run at the same time out of each other's
        // folder.
        std::string folder = std::filesystem::temp_directory_path() /
                             ("zeltoIoc-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        std::ofstream env(folder + "/envPaths");
        env << "epicsEnvSet(\"IOC\",\"iocZelto\")\n"
            << "epicsEnvSet(\"TOP\",\"" << iocTop << "\")\n"
            << "epicsEnvSet(\"ZELTOSERVER\",\"" << sourceDir << "\")\n"
            << "epicsEnvSet(\"ASYN\",\"/opt/epics/support/asyn\")\n"
            << "epicsEnvSet(\"ADCORE\",\"/opt/epics/support/areaDetector/ADCore\")\n"
            << "epicsEnvSet(\"BUSY\",\"/opt/epics/support/busy\")\n"
            << "epicsEnvSet(\"ADSIMDETECTOR\",\"/opt/epics/support/areaDetector/ADSimDetector\")\n"
            << "epicsEnvSet(\"EPICS_BASE\",\"/opt/epics/base\")\n";
        // Closing writes the buffered text out before the shell reads the file.
        env.close();
        std::filesystem::copy_file(script, folder + "/st.cmd",
                                   std::filesystem::copy_options::overwrite_existing);
        // Without PREFIX the script falls back to its own default, which the tests below expect in
        // the record names.
        unsetenv("PREFIX");
        // A free port keeps the server that the script starts from colliding with one already
        // running on the machine.
        setenv("HTTP_PORT", std::to_string(freePort()).c_str(), 1);

        // Collects the commands from the script's text, independently of what the shell does with
        // them. Blank lines and comments are passed over.
        std::ifstream in(script);
        std::string line;
        while (std::getline(in, line)) {
            size_t start = line.find_first_not_of(" \t");
            if (start == std::string::npos || line[start] == '#')
                continue;
            // A command ends at a blank or an opening parenthesis, so dbLoadRecords("x") gives
            // dbLoadRecords. With neither, end is npos and substr takes the rest of the line.
            size_t end = line.find_first_of(" \t(", start);
            commands.push_back(line.substr(start, end - start));
        }

        char here[4096];
        // The script finds envPaths relative to the working directory, so the process moves there
        // and afterwards returns, before the folder is removed.
        std::string back = getcwd(here, sizeof here) ? here : sourceDir;
        EXPECT_EQ(chdir(folder.c_str()), 0);
        // Captured so that the shell's complaints about refused lines can be compared with an
        // empty text.
        testing::internal::CaptureStderr();
        EXPECT_EQ(iocsh("st.cmd"), 0);
        errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(chdir(back.c_str()), 0);
        std::filesystem::remove_all(folder);
    }
};

// The script runs on the first call, whichever test makes it, so each test also works alone. The
// object is never deleted.
ExampleIoc &ioc()
{
    static ExampleIoc *instance = new ExampleIoc;
    return *instance;
}

// Finds the first load of a file for a port. The result is a copy, or an empty map when there is
// none, so callers can index it directly and get "" for a missing macro.
std::map<std::string, std::string> loadOf(const std::string &file, const std::string &port)
{
    for (const Load &load : loads)
        if (load.file == file && load.macros.count("PORT") && load.macros.at("PORT") == port)
            return load.macros;
    return {};
}

}  // namespace

TEST(ExampleIoc, the_script_uses_only_real_ioc_commands_and_every_line_is_accepted)
{
    const std::set<std::string> real = {"<",
                                        "epicsEnvSet",
                                        "dbLoadDatabase",
                                        "zeltoApp_registerRecordDeviceDriver",
                                        "simDetectorConfig",
                                        "dbLoadRecords",
                                        "zeltoServerConfigure",
                                        "zeltoStreamConfigure",
                                        "zeltoFileConfigure",
                                        "iocInit",
                                        "dbpf"};
    // The names come from the script's text, so this catches a command that the shell here knows
    // but a real IOC does not.
    for (const std::string &command : ioc().commands)
        EXPECT_TRUE(real.count(command)) << command << " is not a command of a real IOC here";
    EXPECT_EQ(ioc().commands.front(), "<") << "envPaths comes first";
    EXPECT_EQ(ioc().errors, "") << "a line was refused";
}

TEST(ExampleIoc, the_database_is_loaded_and_registered_before_the_drivers_and_set_after_iocInit)
{
    // Called for its effect: calls is filled only once the script has run.
    ioc();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "dbLoadDatabase " + iocTop + "/dbd/zeltoApp.dbd");
    EXPECT_EQ(calls[1], "register pdbbase");
    auto init = std::find(calls.begin(), calls.end(), "iocInit");
    ASSERT_NE(init, calls.end());
    // rfind with position 0 tests whether the text starts with "dbpf", without searching further.
    for (auto it = calls.begin(); it != init; it++)
        EXPECT_NE(it->rfind("dbpf", 0), 0u) << *it << " before iocInit";
    // Every dbpf noted has to lie in the part from iocInit on, so the two counts agree.
    EXPECT_EQ(std::count_if(init, calls.end(),
                            [](const std::string &c) { return c.rfind("dbpf", 0) == 0; }),
              static_cast<long>(dbpfCalls.size()));
}

TEST(ExampleIoc, the_detector_acquires_continuously_at_about_25_frames_a_second)
{
    ioc();
    // Building the map from pairs keeps the first value when a record is set more than once.
    std::map<std::string, std::string> put(dbpfCalls.begin(), dbpfCalls.end());
    EXPECT_EQ(put["13ZELTO1:cam1:ImageMode"], "Continuous") << "PREFIX defaults to 13ZELTO1:";
    // A period of 0.04 s is 1 / 0.04 = 25 frames a second; the exposure time tested next must fit
    // within it.
    EXPECT_NEAR(atof(put["13ZELTO1:cam1:AcquirePeriod"].c_str()), 0.04, 1e-9);
    EXPECT_LE(atof(put["13ZELTO1:cam1:AcquireTime"].c_str()), 0.04);
    EXPECT_EQ(put["13ZELTO1:cam1:Acquire"], "1");
    EXPECT_NE(findAsynPortDriver("SIM1"), nullptr);
    EXPECT_EQ(loadOf("ADBase.template", "SIM1")["P"], "13ZELTO1:");
}

TEST(ExampleIoc, the_stream_and_the_file_plugin_exist_with_their_records_and_the_stream_is_enabled)
{
    ioc();
    for (const char *port : {"ZELTO1", "ZFILE1"}) {
        // The cast gives null both for a port that does not exist and for one that is no plugin.
        auto *plugin = dynamic_cast<NDPluginDriver *>(findAsynPortDriver(port));
        ASSERT_NE(plugin, nullptr) << port;
        EXPECT_EQ(loadOf("NDPluginBase.template", port)["NDARRAY_PORT"], "SIM1") << port;
    }
    EXPECT_EQ(loadOf("NDPluginBase.template", "ZELTO1")["ENABLED"], "1");
    EXPECT_FALSE(loadOf("NDFile.template", "ZFILE1").empty());

    /* This module's templates expand with the macros given, comments
     * included, as dbLoadRecords does; a dbpf names one of their records. */
    std::set<std::string> records;
    for (const auto &t : {std::make_pair("zeltoServer.template", "ZELTO1"),
                          std::make_pair("zeltoFile.template", "ZFILE1")}) {
        std::map<std::string, std::string> macros = loadOf(t.first, t.second);
        ASSERT_FALSE(macros.empty()) << t.first << " is not loaded for " << t.second;
        std::set<std::string> undefined;
        // Expanding before parsing yields record names with the real prefix, which is what the
        // dbpf names are compared with.
        std::string expanded = expandMacros(readFile(sourceDir + "/zeltoServerApp/Db/" + t.first),
                                            macros, &undefined);
        // The message is evaluated only when the check fails, and the set then has a first
        // element.
        EXPECT_TRUE(undefined.empty()) << t.first << ": " << *undefined.begin();
        std::vector<Record> parsed;
        std::string error;
        ASSERT_TRUE(parseTemplate(expanded, &parsed, &error)) << error;
        for (const Record &r : parsed)
            records.insert(r.name);
    }
    for (const auto &p : dbpfCalls) {
        // Records of the detector come from templates outside this module, so they are not in the
        // set and are passed over.
        if (p.first.find(":cam1:") == std::string::npos) {
            EXPECT_TRUE(records.count(p.first)) << p.first << " is no record of this module";
        }
    }
}

TEST(ModuleBuildFiles, the_readme_shows_them_as_they_are)
{
    std::string readme = readFile(sourceDir + "/README.md");
    for (const char *file :
         {"configure/RELEASE", "zeltoServerApp/src/Makefile", "zeltoServerApp/Db/Makefile",
          "iocs/zeltoIOC/zeltoApp/src/Makefile", "iocs/zeltoIOC/iocBoot/iocZelto/st.cmd"}) {
        std::string content = readFile(sourceDir + "/" + file);
        // An empty text would match at any line that starts with a fence, so it is ruled out
        // first.
        ASSERT_FALSE(content.empty()) << file;
        /* A code block of its own, which may name its language. */
        size_t at = readme.find("\n" + content + "```");
        ASSERT_NE(at, std::string::npos) << file << " differs from its copy in README.md";
        // Goes back to the nearest fence before the match. The line break that ends the fence's
        // line has to be the one at which the match starts: with "```make" the fence is at f and
        // at is f + 8. Text between the two would move that line break forward and fail the check.
        size_t fence = readme.rfind("\n```", at);
        EXPECT_EQ(readme.find('\n', fence + 1), at) << file << ": not a whole code block";
    }
}
