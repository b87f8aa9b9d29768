/* The module's EPICS files against the real plugins: the start-up snippet runs
 * in the shell (with a dbLoadRecords that records what it is asked to load),
 * the registrars named in the .dbd are called through their export variables,
 * and every record of each template is checked against the parameters of the
 * plugin port the snippet loads it for, and the reverse. */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <set>

#include <NDPluginFile.h>
#include <epicsExport.h>
#include <iocsh.h>

#include "dbTemplate.h"
#include "zeltoJpegEncoder.h"
#include "zeltoLevels.h"
#include "zeltoTestSupport.h"

using namespace dbtest;

// Most tests here share one IOC, built on the first call of ioc(): it calls the registrars,
// creates a source port and passes the start-up snippet to the shell line by line, which fills the
// list of recorded loads. Tests that read that list have to call ioc() first. The TemplateOfPlugin
// fixture looks up a template's load, takes the live port from its PORT macro, parses the template
// from the source tree and subtracts the base plugin's parameters to get the plugin's own. The
// ports outlive each test, so tests that write parameters put the old values back. The
// TemplateReader tests need no IOC and check the parser and macro expander that the others rely
// on.
epicsImportRegistrar(zeltoServerRegister);
epicsImportRegistrar(zeltoFileRegister);

namespace {

// Has to stay above the paths built from it: objects in one source file are initialised in the
// order of their definitions.
const std::string sourceDir = ZELTO_SOURCE_DIR;
const std::string snippetPath = sourceDir + "/iocBoot/commonPlugins_zelto.cmd";
const std::string dbdPath = sourceDir + "/zeltoServerApp/src/zeltoServerSupport.dbd";
/* A real module installs zeltoServerApp/Db into $(ZELTOSERVER)/db. */
const std::string installedDb = "/db/";
// The recorded loads name the installed path, but the text is read from here. The two are matched
// by file name alone, which is the test parameter.
const std::string sourceDb = "/zeltoServerApp/Db/";

/* The registrars this module exports, by the name a .dbd gives them. */
struct ExportedRegistrar {
    const char *name;
    // The address of the export variable, not the registrar itself, so a call goes through it as
    // (*r.pvar)().
    REGISTRAR *pvar;
};
// A new registrar needs an entry here and an import above; without the entry the shell never
// learns its commands and the .dbd test reports the name as foreign.
const ExportedRegistrar exportedRegistrars[] = {
    {"zeltoServerRegister", &pvar_func_zeltoServerRegister},
    {"zeltoFileRegister", &pvar_func_zeltoFileRegister},
};
bool isExported(const std::string &name)
{
    for (const ExportedRegistrar &r : exportedRegistrars)
        if (name == r.name)
            return true;
    return false;
}

// Empty until ioc() has run the snippet. A loop over it before that would pass without checking
// anything.
const std::vector<Load> &loads = recordedLoads();

/* A file plugin that writes nothing: its parameters are those every file
 * plugin (and every plugin) has from the areaDetector bases. */
class BaseFilePlugin : public NDPluginFile {
public:
    BaseFilePlugin()
        : NDPluginFile("ZTPL_BASE", 1, 1, "", 0, 1, 0, size_t(0), asynGenericPointerMask,
                       asynGenericPointerMask, 0, 1, 50, 0, 1)
    {
    }
    // The four overrides only make the class concrete. They return asynError so that a call could
    // not pass for a successful file operation.
    asynStatus openFile(const char *, NDFileOpenMode_t, NDArray *) override { return asynError; }
    asynStatus readFile(NDArray **) override { return asynError; }
    asynStatus writeFile(NDArray *) override { return asynError; }
    asynStatus closeFile() override { return asynError; }
};

// Parameter indexes run from 0 without gaps in a port's list. The result is a set, so that two
// ports can be compared by name whatever order they created their parameters in.
std::set<std::string> parameterNames(asynPortDriver *port)
{
    std::set<std::string> names;
    for (int i = 0; i < port->getNumParams(); i++) {
        const char *name = nullptr;
        if (port->getParamName(i, &name) == asynSuccess && name)
            names.insert(name);
    }
    return names;
}

/* The IOC of the snippet, started once per test process. */
struct SnippetIoc {
    // Kept rather than reported in the constructor, so that the remaining lines still run and one
    // test can list all the refusals.
    std::vector<std::string> refusedLines;
    std::set<std::string> baseParameters;

    SnippetIoc()
    {
        // The registrars and the load recorder have to come before the snippet, since the shell
        // can only run commands that are already registered.
        for (const ExportedRegistrar &r : exportedRegistrars)
            (*r.pvar)();
        registerLoadRecorder();
        // The array source the snippet's plugins are pointed at through PORT below. Neither this
        // port nor the base plugin is deleted; both stay registered for the life of the process.
        new zeltotest::TestSource("ZTPL_DET");
        baseParameters = parameterNames(new BaseFilePlugin);

        // The shell expands macros in a line from the environment as it reads it, so these have to
        // be set before the first line runs.
        setenv("PREFIX", "ZTPL:", 1);
        setenv("PORT", "ZTPL_DET", 1);
        setenv("QSIZE", "2", 1);
        setenv("ZELTOSERVER", sourceDir.c_str(), 1);
        // A port found free at run time, so that the test does not depend on a fixed number being
        // available.
        setenv("ZELTO_HTTP_PORT", std::to_string(freePort()).c_str(), 1);

        std::ifstream in(snippetPath);
        std::string line;
        // A snippet that cannot be opened gives no lines and no refusals; it shows up only through
        // the count of loads in the first test.
        while (std::getline(in, line)) {
            // Finds the first character that is not blank, so an indented "  # text" (start = 2)
            // is skipped as a comment just like one in the first column.
            size_t start = line.find_first_not_of(" \t");
            if (start == std::string::npos || line[start] == '#')
                continue;
            if (iocshCmd(line.c_str()) != 0)
                refusedLines.push_back(line);
        }
    }
};

SnippetIoc &ioc()
{
    // A local static is initialised once, on first use, even with several threads. The object is
    // never deleted, so no destructor runs at exit while port threads may still be active.
    static SnippetIoc *instance = new SnippetIoc;
    return *instance;
}

// An unknown DTYP gives asynParamNotDefined, which no created parameter has as its type, so a
// misspelt device type fails the comparison instead of slipping through.
asynParamType typeOfDtyp(const std::string &dtyp)
{
    if (dtyp == "asynInt32")
        return asynParamInt32;
    if (dtyp == "asynFloat64")
        return asynParamFloat64;
    if (dtyp == "asynOctetRead" || dtyp == "asynOctetWrite")
        return asynParamOctet;
    return asynParamNotDefined;
}

bool endsWith(const std::string &text, const std::string &end)
{
    // The size test has to come first: for "A" and "_RBV" the unsigned 1 - 4 would wrap round and
    // compare() would throw.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

TEST(ModuleFiles, the_start_up_snippet_runs_in_the_shell_with_every_line_accepted)
{
    for (const std::string &line : ioc().refusedLines)
        ADD_FAILURE() << "refused: " << line;
    // Guards against an empty run: with an unreadable snippet the loop above has nothing to
    // report, and only this line fails.
    EXPECT_GE(loads.size(), 2u);
}

TEST(ModuleFiles, the_dbd_names_exactly_the_registrars_the_module_exports)
{
    std::vector<std::string> named = readRegistrars(dbdPath);
    std::set<std::string> namedSet(named.begin(), named.end());
    // The set drops duplicates, so three names with one repeated give 2 against 3.
    EXPECT_EQ(namedSet.size(), named.size()) << "a registrar named twice";
    for (const ExportedRegistrar &r : exportedRegistrars)
        EXPECT_TRUE(namedSet.count(r.name)) << r.name << " is missing from " << dbdPath;
    for (const std::string &name : named) {
        EXPECT_TRUE(isExported(name)) << name << " is not a registrar of the module";
    }
}

TEST(ModuleFiles, the_snippet_loads_each_template_with_every_macro_for_a_port_that_exists)
{
    ioc();
    int ours = 0;
    for (const Load &load : loads) {
        // Keeps only files whose path begins with the module's installed directory; templates
        // loaded from elsewhere carry other macros.
        if (load.file.find(sourceDir + installedDb) != 0)
            continue;
        ours++;
        for (const char *macro : {"P", "R", "PORT", "ADDR", "TIMEOUT"})
            EXPECT_TRUE(load.macros.count(macro)) << load.file << " without " << macro;
        // A missing macro becomes an empty string here because at() would throw and end the test
        // before the other loads were checked.
        std::string port = load.macros.count("PORT") ? load.macros.at("PORT") : "";
        EXPECT_NE(findAsynPortDriver(port.c_str()), nullptr) << load.file << ": no port " << port;
        EXPECT_EQ(load.macros.count("ADDR") ? load.macros.at("ADDR") : "", "0");
    }
    // One load for each template in the list of test parameters. Without this count a wrong
    // directory would skip every load and the test would still pass.
    EXPECT_EQ(ours, 2);
}

/* One template and the plugin port the snippet loads it for. */
class TemplateOfPlugin : public ::testing::TestWithParam<const char *> {
protected:
    // A fatal failure in here keeps the test body from running, so the bodies can use port and
    // records without checking them again.
    void SetUp() override
    {
        ioc();
        std::string installed = sourceDir + installedDb + GetParam();
        for (const Load &load : loads)
            if (load.file == installed) {
                macros = load.macros;
                auto it = load.macros.find("PORT");
                if (it != load.macros.end())
                    port = findAsynPortDriver(it->second.c_str());
            }
        ASSERT_NE(port, nullptr) << "the snippet loads " << GetParam() << " for no port";
        std::string error;
        ASSERT_TRUE(readTemplate(sourceDir + sourceDb + GetParam(), &records, &error)) << error;
        ASSERT_FALSE(records.empty());
        // What is left after removing the names of the base file plugin. That set also contains
        // the parameters of the general plugin base, so it serves for a plugin that writes no
        // files too.
        for (const std::string &name : parameterNames(port))
            if (!ioc().baseParameters.count(name))
                ownParameters.insert(name);
        // With no parameters of its own the plugin would pass the test for missing records without
        // a single check.
        ASSERT_FALSE(ownParameters.empty());
    }

    bool link(const Record &r, AsynLink *out) { return parseAsynLink(linkOf(r), out); }
    // The pointer refers into records and holds only as long as that vector is not changed. Null
    // means there is no such record.
    const Record *find(const std::string &name)
    {
        for (const Record &r : records)
            if (r.name == name)
                return &r;
        return nullptr;
    }

    // Not owned: the port belongs to the process-wide IOC and is shared with the other tests.
    asynPortDriver *port = nullptr;
    std::map<std::string, std::string> macros; /* those the snippet loads it with */
    std::vector<Record> records;
    std::set<std::string> ownParameters;
};

TEST_P(TemplateOfPlugin, every_record_names_a_parameter_the_plugin_creates_with_its_type)
{
    for (const Record &r : records) {
        AsynLink l;
        ASSERT_TRUE(link(r, &l)) << r.name << ": no asyn link";
        int index = -1;
        ASSERT_EQ(port->findParam(l.drvInfo.c_str(), &index), asynSuccess)
            << r.name << ": the plugin has no parameter " << l.drvInfo;
        asynParamType type = asynParamNotDefined;
        port->getParamType(index, &type);
        EXPECT_EQ(typeOfDtyp(r.field("DTYP")), type) << r.name << " (" << r.field("DTYP") << ")";
        // Parameters of the base classes have their records in the areaDetector templates; a
        // second record here would be a rival control for the same value.
        EXPECT_TRUE(ownParameters.count(l.drvInfo))
            << r.name << ": " << l.drvInfo << " belongs to the areaDetector base template";
    }
}

// The reverse of the test above: a parameter added to the plugin without a record in the template
// is reported here by name.
TEST_P(TemplateOfPlugin, every_parameter_of_the_plugin_s_own_has_a_record)
{
    std::set<std::string> linked;
    for (const Record &r : records) {
        AsynLink l;
        if (link(r, &l))
            linked.insert(l.drvInfo);
    }
    for (const std::string &name : ownParameters)
        EXPECT_TRUE(linked.count(name)) << name << " has no record";
}

TEST_P(TemplateOfPlugin, every_output_has_an_rbv_read_back_of_the_same_parameter_on_io_intr)
{
    for (const Record &r : records) {
        // A record that is not an output has to be a read-back itself, both in its name and in
        // being updated by the driver's callbacks instead of by polling.
        if (!isOutputRecord(r)) {
            EXPECT_TRUE(endsWith(r.name, "_RBV")) << r.name;
            EXPECT_EQ(r.field("SCAN"), "I/O Intr") << r.name;
            continue;
        }
        const Record *rbv = find(r.name + "_RBV");
        ASSERT_NE(rbv, nullptr) << r.name << " has no read-back";
        EXPECT_FALSE(isOutputRecord(*rbv)) << rbv->name;
        EXPECT_EQ(rbv->field("SCAN"), "I/O Intr") << rbv->name;
        AsynLink out, in;
        ASSERT_TRUE(link(r, &out) && link(*rbv, &in));
        /* A plugin that shows the value in use apart from the one asked for
         * (the level window, the colour map) has a parameter <name>_RBV. */
        int index = -1;
        std::string inUse = out.drvInfo + "_RBV";
        if (port->findParam(inUse.c_str(), &index) == asynSuccess)
            EXPECT_EQ(in.drvInfo, inUse) << rbv->name;
        else
            EXPECT_EQ(in.drvInfo, out.drvInfo) << rbv->name;
    }
}

/* The states of a multi-bit record: (value, name) for ZRST/ZRVL, ONST/ONVL, ... */
std::vector<std::pair<int, std::string>> states(const Record &r)
{
    // The sixteen states in the order of the record's fields. Reading stops at the first without a
    // name, so states have to be filled from ZR on without gaps; one after a gap would not be
    // seen.
    static const char *prefixes[] = {"ZR", "ON", "TW", "TH", "FR", "FV", "SX", "SV",
                                     "EI", "NI", "TE", "EL", "TV", "TT", "FT", "FF"};
    std::vector<std::pair<int, std::string>> out;
    for (const char *p : prefixes) {
        std::string name = r.field(std::string(p) + "ST");
        if (name.empty())
            break;
        // A missing value field is read as 0, since atoi of an empty string gives 0.
        out.emplace_back(atoi(r.field(std::string(p) + "VL").c_str()), name);
    }
    return out;
}

TEST_P(TemplateOfPlugin, every_state_of_a_choice_is_a_value_the_plugin_takes_and_the_next_is_refused)
{
    for (const Record &r : records) {
        if (r.type != "mbbo")
            continue;
        std::vector<std::pair<int, std::string>> choices = states(r);
        ASSERT_FALSE(choices.empty()) << r.name;
        const Record *rbv = find(r.name + "_RBV");
        ASSERT_NE(rbv, nullptr);
        EXPECT_EQ(rbv->type, "mbbi") << rbv->name;
        EXPECT_EQ(states(*rbv), choices) << rbv->name << " names the states otherwise";
        AsynLink l;
        ASSERT_TRUE(link(r, &l));
        // Remembered because the writes below reach the shared port and would otherwise change
        // what later tests see.
        epicsInt32 initial = readIntParam(port, l.drvInfo.c_str());
        int highest = 0;
        for (const auto &choice : choices) {
            EXPECT_EQ(writeIntParam(port, l.drvInfo.c_str(), choice.first), asynSuccess)
                << r.name << " " << choice.second;
            highest = std::max(highest, choice.first);
        }
        // With the values 0, 1 and 2 this writes 3. If the plugin takes it, the plugin has a
        // choice that the record does not offer.
        EXPECT_NE(writeIntParam(port, l.drvInfo.c_str(), highest + 1), asynSuccess) << r.name;
        EXPECT_NE(writeIntParam(port, l.drvInfo.c_str(), -1), asynSuccess) << r.name;
        // The test of values written at start compares the same live parameters with the template,
        // so a changed value left here could make it fail.
        writeIntParam(port, l.drvInfo.c_str(), initial);
    }
}

/* A longout's DRVL/DRVH hold its value to the range, and only when DRVH is above
 * DRVL; the plugin takes both bounds and refuses (or clamps into the range)
 * what lies beyond, so the record and the plugin agree. A longout without them
 * must be one whose parameter takes any value. */
TEST_P(TemplateOfPlugin, integer_outputs_drive_limits_are_the_range_the_plugin_takes)
{
    for (const Record &r : records) {
        if (r.type != "longout")
            continue;
        AsynLink l;
        ASSERT_TRUE(link(r, &l));
        const char *param = l.drvInfo.c_str();
        epicsInt32 initial = readIntParam(port, param);
        std::string low = r.field("DRVL"), high = r.field("DRVH");
        // Only when both are missing does the parameter count as unlimited. If just one is given,
        // the other is read as 0: DRVH 100 alone means the range 0 to 100.
        if (low.empty() && high.empty()) {
            for (epicsInt32 v : {-1000000, 1000000}) {
                EXPECT_EQ(writeIntParam(port, param, v), asynSuccess) << r.name << " " << v;
                // Success alone is not enough: a plugin that clamps also returns success, and only
                // reading the value back shows it.
                EXPECT_EQ(readIntParam(port, param), v) << r.name << " has a limit but no DRVL/DRVH";
            }
        } else {
            epicsInt32 drvl = atoi(low.c_str()), drvh = atoi(high.c_str());
            ASSERT_LT(drvl, drvh) << r.name << ": DRVL/DRVH limit nothing unless DRVH > DRVL";
            auto inRange = [&](epicsInt32 v) { return v >= drvl && v <= drvh; };
            EXPECT_EQ(writeIntParam(port, param, drvl), asynSuccess) << r.name << " DRVL";
            // The low bound has to be stored exactly, while the high bound below need only end up
            // within the range, which leaves the plugin room to reduce it.
            EXPECT_EQ(readIntParam(port, param), drvl) << r.name;
            EXPECT_EQ(writeIntParam(port, param, drvh), asynSuccess) << r.name << " DRVH";
            EXPECT_TRUE(inRange(readIntParam(port, param))) << r.name;
            // For a range of 1 to 100 this writes 0 and 101. Either answer will do: a refusal, or
            // success with a stored value that is back within 1 to 100.
            for (epicsInt32 beyond : {drvl - 1, drvh + 1}) {
                asynStatus status = writeIntParam(port, param, beyond);
                EXPECT_TRUE(status != asynSuccess || inRange(readIntParam(port, param)))
                    << r.name << " takes " << beyond << " beyond its DRVL/DRVH";
            }
        }
        writeIntParam(port, param, initial);
    }
}

TEST(StreamTemplate, the_names_of_colour_maps_and_encoders_are_the_plugin_s_own)
{
    std::vector<Record> records;
    std::string error;
    ASSERT_TRUE(readTemplate(sourceDir + sourceDb + "zeltoServer.template", &records, &error))
        << error;
    struct Choice {
        std::string record;
        const char *const *names;
        int count;
    } const choices[] = {
        {"$(P)$(R)FalseColor", zeltoFalseColourNames, ZELTO_FALSE_COLOUR_MAPS},
        {"$(P)$(R)Encoder", zeltoEncoderNames, ZELTO_ENCODERS},
    };
    // The position in the plugin's array is the value the record has to write, so a name inserted
    // in the middle of the array shifts all later states and fails here until the template
    // follows.
    for (const Choice &choice : choices) {
        std::vector<std::pair<int, std::string>> expected;
        for (int i = 0; i < choice.count; i++)
            expected.emplace_back(i, choice.names[i]);
        int found = 0;
        for (const Record &r : records) {
            if (r.name != choice.record && r.name != choice.record + "_RBV")
                continue;
            EXPECT_EQ(states(r), expected) << r.name;
            found++;
        }
        // The record and its _RBV. A renamed record would match neither name and so would never be
        // compared.
        EXPECT_EQ(found, 2) << choice.record;
    }
}

TEST_P(TemplateOfPlugin, strings_are_character_waveforms)
{
    for (const Record &r : records) {
        if (typeOfDtyp(r.field("DTYP")) != asynParamOctet)
            continue;
        // An EPICS string field holds no more than 40 bytes; a CHAR waveform holds as many as NELM
        // says, which longer texts need.
        EXPECT_EQ(r.type, "waveform") << r.name;
        EXPECT_EQ(r.field("FTVL"), "CHAR") << r.name;
        EXPECT_GT(atoi(r.field("NELM").c_str()), 0) << r.name;
    }
}

TEST_P(TemplateOfPlugin, names_and_links_use_the_template_macros)
{
    std::set<std::string> names;
    for (const Record &r : records) {
        // rfind with position 0 can match only at the start, so this is a test for a prefix.
        EXPECT_EQ(r.name.rfind("$(P)$(R)", 0), 0u) << r.name;
        EXPECT_TRUE(names.insert(r.name).second) << r.name << " defined twice";
        AsynLink l;
        ASSERT_TRUE(link(r, &l)) << r.name;
        // The template is read unexpanded, so the macro texts themselves are compared. A fixed
        // port or address would tie the template to one plugin instance.
        EXPECT_EQ(l.port, "$(PORT)") << r.name;
        EXPECT_EQ(l.addr, "$(ADDR)") << r.name;
        EXPECT_EQ(l.timeout, "$(TIMEOUT)") << r.name;
    }
}

TEST_P(TemplateOfPlugin, outputs_written_at_start_carry_the_value_the_plugin_starts_with)
{
    for (const Record &r : records) {
        // PINI makes the record process when the IOC starts and write its VAL to the plugin,
        // replacing the value the plugin was created with.
        if (!isOutputRecord(r) || r.field("PINI") != "YES")
            continue;
        ASSERT_FALSE(r.field("VAL").empty()) << r.name << " writes no defined value at start";
        AsynLink l;
        ASSERT_TRUE(link(r, &l));
        int index = -1;
        ASSERT_EQ(port->findParam(l.drvInfo.c_str(), &index), asynSuccess);
        asynParamType type = asynParamNotDefined;
        port->getParamType(index, &type);
        if (type == asynParamFloat64) {
            epicsFloat64 value = 0;
            ASSERT_EQ(port->getDoubleParam(index, &value), asynSuccess) << l.drvInfo;
            // Exact equality suits a decimal that reads back as the same double, such as 0.5 in
            // the template and 0.5 in the plugin.
            EXPECT_EQ(atof(r.field("VAL").c_str()), value) << r.name;
        } else {
            epicsInt32 value = 0;
            ASSERT_EQ(port->getIntegerParam(index, &value), asynSuccess) << l.drvInfo;
            EXPECT_EQ(atoi(r.field("VAL").c_str()), value) << r.name;
        }
    }
}

TEST_P(TemplateOfPlugin, expands_with_the_snippet_s_macros_leaving_none_undefined_comments_included)
{
    std::set<std::string> undefined;
    // The whole text is expanded before it is parsed, so a macro in a comment line counts as well.
    std::string expanded = expandMacros(readFile(sourceDir + sourceDb + GetParam()), macros,
                                        &undefined);
    // The message is evaluated only when the check fails, that is, when the set has at least one
    // element to show.
    EXPECT_TRUE(undefined.empty()) << "undefined: " << *undefined.begin();
    EXPECT_EQ(expanded.find("$("), std::string::npos);
    EXPECT_EQ(expanded.find("${"), std::string::npos);
    std::vector<Record> expandedRecords;
    std::string error;
    ASSERT_TRUE(parseTemplate(expanded, &expandedRecords, &error)) << error;
    // Expansion must not add or swallow records, for instance through a macro value that contains
    // a quote.
    EXPECT_EQ(expandedRecords.size(), records.size());
    for (const Record &r : expandedRecords)
        EXPECT_EQ(r.name.rfind(macros["P"] + macros["R"], 0), 0u) << r.name;
}

INSTANTIATE_TEST_SUITE_P(Templates, TemplateOfPlugin,
                         ::testing::Values("zeltoServer.template", "zeltoFile.template"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             // Test names may not contain a dot, so "zeltoServer.template" becomes
                             // "zeltoServer".
                             std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });

TEST(ModuleFiles, the_snippet_enables_the_stream_from_the_start_and_leaves_the_file_plugin_off)
{
    ioc();
    std::map<std::string, std::string> enabled;
    for (const Load &load : loads) {
        if (load.file != "NDPluginBase.template")
            continue;
        auto it = load.macros.find("ENABLED");
        // An omitted macro is recorded as a text of its own, which tells a load that relies on the
        // default from one that sets 0 outright.
        enabled[load.macros.at("PORT")] = it == load.macros.end() ? "(default 0)" : it->second;
    }
    // A port that was never loaded gives an empty string here, which matches neither expected
    // value, so a missing load fails too.
    EXPECT_EQ(enabled["ZELTO1"], "1") << "a stream without arrays shows nothing";
    EXPECT_EQ(enabled["ZFILE1"], "(default 0)");
}

TEST(TemplateReader, expands_macros_as_dbLoadRecords_does)
{
    // R itself contains $(P), so "$(R)X" has to be expanded twice: first to "$(P)cam:X", then to
    // "IOC:cam:X".
    const std::map<std::string, std::string> macros = {{"P", "IOC:"}, {"R", "$(P)cam:"}, {"N", "2"}};
    const struct {
        const char *text, *expanded, *undefined;
    } cases[] = {
        {"$(P)A ${P}B", "IOC:A IOC:B", ""},
        {"# comment $(P)", "# comment IOC:", ""},
        {"$(R)X", "IOC:cam:X", ""},
        {"$(T=1) $(P=x)", "1 IOC:", ""},
        {"$(Q$(N))", "$(Q2,undefined)", "Q2"},
        {"# dbLoadRecords(\"$(ADCORE)/db/x\")", "# dbLoadRecords(\"$(ADCORE,undefined)/db/x\")",
         "ADCORE"},
        {"$ and $(unclosed", "$ and $(unclosed", ""},
    };
    for (const auto &c : cases) {
        // New for each case, so that an undefined name from one cannot appear in the next. A macro
        // with a default, such as $(T=1), does not count as undefined.
        std::set<std::string> undefined;
        EXPECT_EQ(expandMacros(c.text, macros, &undefined), c.expanded) << c.text;
        EXPECT_EQ(undefined.empty() ? "" : *undefined.begin(), std::string(c.undefined)) << c.text;
    }
}

TEST(TemplateReader, reads_records_fields_and_asyn_links_and_refuses_broken_text)
{
    std::vector<Record> records;
    std::string error;
    ASSERT_TRUE(parseTemplate("# c\nrecord(longout, \"$(P)A\")\n{\n field(OUT, "
                              "\"@asyn($(PORT),$(ADDR=0),$(TIMEOUT))X_Y\") # c\n}\n",
                              &records, &error))
        << error;
    ASSERT_EQ(records.size(), 1u);
    AsynLink l;
    ASSERT_TRUE(parseAsynLink(records[0].field("OUT"), &l));
    EXPECT_EQ(l.port, "$(PORT)");
    // The link is split without expanding it, so the default stays part of the address text.
    EXPECT_EQ(l.addr, "$(ADDR=0)");
    EXPECT_EQ(l.drvInfo, "X_Y");
    // In turn: no comma after the record type, a field without a value, a body that is never
    // closed, and a misspelt keyword.
    for (const char *broken : {"record(longout \"A\") {}", "record(longout, \"A\") { field(VAL) }",
                               "record(longout, \"A\") {", "recrd(ai, \"A\") {}"})
        EXPECT_FALSE(parseTemplate(broken, &records, &error)) << broken;
    // The link names no timeout, and the parser insists on all three arguments. The next line is a
    // hardware link of another kind.
    EXPECT_FALSE(parseAsynLink("@asyn($(PORT),$(ADDR))X", &l));
    EXPECT_FALSE(parseAsynLink("#C0 S0 @X", &l));
}
