/* The IOC shell: the command table, argument conversion and the line loop. */
#include "iocsh.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "iocshParse.h"
#include "textToNumber.h"

extern char **environ;

namespace {

// Both pointers are stored as given, so a registered definition and its argument descriptions must
// stay alive for as long as the table can be used.
struct Command {
    const iocshFuncDef *def;
    iocshCallFunc func;
};

// The mutex guards the map. It must not be held while a command runs: help locks it again, and a
// std::mutex cannot be locked twice by one thread.
struct CommandTable {
    std::mutex mutex;
    std::map<std::string, Command> commands;
};

void registerBuiltins(CommandTable &table);

/* Never destroyed: registrars and exit handlers may use it while the process ends. */
CommandTable &commandTable()
{
    // The initialiser runs once, at the first call, even if several threads arrive together.
    // Whoever calls first, even during static initialisation, therefore finds the built-ins in
    // place.
    static CommandTable *table = [] {
        CommandTable *t = new CommandTable;
        registerBuiltins(*t);
        return t;
    }();
    return *table;
}

// Copies the entry out under the lock, so the caller can run the command after the mutex is
// released. When the name is unknown, command is left as it was.
bool findCommand(const std::string &name, Command &command)
{
    CommandTable &table = commandTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    auto it = table.commands.find(name);
    if (it == table.commands.end())
        return false;
    command = it->second;
    return true;
}

const char *typeName(iocshArgType type)
{
    switch (type) {
    case iocshArgInt: return "an integer";
    case iocshArgDouble: return "a number";
    default: return "a string";
    }
}

/* Converts the words after the command name and calls the command. */
bool callCommand(const Command &command, std::vector<std::string> &words)
{
    const iocshFuncDef *def = command.def;
    // The command name is words[0], so three words mean two arguments.
    int given = static_cast<int>(words.size()) - 1;
    if (given > def->nargs) {
        fprintf(stderr, "iocsh: %s takes %d argument%s, not %d\n", def->name, def->nargs,
                def->nargs == 1 ? "" : "s", given);
        return false;
    }
    // Resizing also has to come before the loop below, because it may move the strings that the
    // sval pointers refer to.
    words.resize(static_cast<size_t>(def->nargs) + 1); /* left-out arguments as empty words */
    // At least one element, so that args.data() is a real buffer even for a command without
    // arguments.
    std::vector<iocshArgBuf> args(def->nargs > 0 ? def->nargs : 1);
    for (int i = 0; i < def->nargs; i++) {
        const iocshArg *arg = def->arg[i];
        iocshArgBuf &buf = args[i];
        // A left-out argument skips conversion and keeps 0, 0.0 or null; its empty word would
        // otherwise be refused as a number.
        bool present = i < given;
        std::string &word = words[i + 1];
        bool converted = true;
        switch (arg->type) {
        case iocshArgInt:
            buf.ival = 0;
            converted = !present || textToInt(word.c_str(), &buf.ival);
            break;
        case iocshArgDouble:
            buf.dval = 0.0;
            converted = !present || textToDouble(word.c_str(), &buf.dval);
            break;
        // The pointer refers to the caller's words and ends with them, so a command that needs the
        // text later must copy it. An explicit "" arrives as an empty string, a left-out argument
        // as null.
        default: buf.sval = present ? &word[0] : nullptr; break;
        }
        if (!converted) {
            fprintf(stderr, "iocsh: %s: argument %d (%s) must be %s, not \"%s\"\n", def->name,
                    i + 1, arg->name, typeName(arg->type), word.c_str());
            return false;
        }
    }
    command.func(args.data());
    return true;
}

// Declared here because runLine and runFile call each other: an include line runs a file, whose
// lines come back to runLine.
int runFile(const char *pathname, int depth);

/* Runs one line. Sets exitRequested for `exit`. False when the line was refused. */
bool runLine(const std::string &line, int depth, bool &exitRequested)
{
    /* A comment line is skipped before macros are expanded: a macro it
     * mentions needs no definition. */
    size_t start = line.find_first_not_of(" \t");
    if (start != std::string::npos && line[start] == '#')
        return true;
    std::string expanded;
    std::vector<std::string> undefinedNames;
    // Expansion comes before splitting, so a value with blanks or commas becomes several words
    // unless the reference stands in double quotes.
    if (!iocshExpandMacros(line, expanded, undefinedNames)) {
        fprintf(stderr, "iocsh: unterminated macro reference in: %s\n", line.c_str());
        return false;
    }
    /* A command must not run with a value missing from its arguments. */
    if (!undefinedNames.empty()) {
        fprintf(stderr, "iocsh: macro %s is undefined in: %s\n", undefinedNames[0].c_str(),
                line.c_str());
        return false;
    }

    std::vector<std::string> words;
    std::string error;
    if (!iocshSplitWords(expanded, words, error)) {
        fprintf(stderr, "iocsh: %s in: %s\n", error.c_str(), line.c_str());
        return false;
    }
    // Also reached when the macros of a line expand to nothing; the tests below need words[0].
    if (words.empty())
        return true;

    // Both forms are accepted: "<st.cmd" is one word and gives "st.cmd" through substr, while "<
    // st.cmd" takes the name from words[1].
    if (words[0][0] == '<') {
        std::string file = words[0].size() > 1 ? words[0].substr(1)
                                               : (words.size() > 1 ? words[1] : std::string());
        if (file.empty()) {
            fprintf(stderr, "iocsh: < needs a file name\n");
            return false;
        }
        // Succeeds once the file has been opened and read, even if lines in it were refused. An
        // exit in that file ends only that file, since each runFile has its own flag.
        return runFile(file.c_str(), depth + 1) == 0;
    }
    // Tested before the table lookup, so a registered command named exit is not reached.
    if (words[0] == "exit") {
        exitRequested = true;
        return true;
    }
    Command command;
    if (!findCommand(words[0], command)) {
        fprintf(stderr, "iocsh: command not found: %s (\"help\" lists the commands)\n",
                words[0].c_str());
        return false;
    }
    return callCommand(command, words);
}

// Stops a file that includes itself. The outermost file has depth 0, so depths 0 to 20 run and
// depth 21 is refused.
const int maxIncludeDepth = 20;

/* Runs the lines of a file (null: standard input) until its end or `exit`. */
int runFile(const char *pathname, int depth)
{
    if (depth > maxIncludeDepth) {
        fprintf(stderr, "iocsh: files included more than %d deep: %s\n", maxIncludeDepth, pathname);
        return -1;
    }
    FILE *fp = stdin;
    if (pathname) {
        fp = fopen(pathname, "r");
        if (!fp) {
            fprintf(stderr, "iocsh: cannot open %s: %s\n", pathname, strerror(errno));
            return -1;
        }
    }
    // The prompt appears only when standard input is a terminal, so piped input produces none.
    bool interactive = !pathname && isatty(fileno(stdin));
    const char *prompt = getenv("IOCSH_PS1");
    if (!prompt)
        prompt = "epics> ";

    char *buffer = nullptr;
    size_t capacity = 0;
    bool exitRequested = false;
    while (!exitRequested) {
        if (interactive) {
            fputs(prompt, stdout);
            fflush(stdout);
        }
        // getline allocates and enlarges the buffer, reusing it for each line; it is freed once
        // after the loop. A last line without a newline is still returned and run.
        ssize_t length = getline(&buffer, &capacity, fp);
        if (length < 0)
            break;
        std::string line(buffer, static_cast<size_t>(length));
        // Removing '\r' as well lets files with CRLF line ends work.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        // Lines from a file are echoed as read, before macros are expanded.
        if (pathname)
            printf("%s\n", line.c_str());
        // The result is ignored on purpose of control flow: a refused line does not stop the lines
        // after it.
        runLine(line, depth, exitRequested);
        fflush(stdout);
        fflush(stderr);
    }
    free(buffer);
    if (pathname)
        fclose(fp);
    return 0;
}

// Holds the table lock while printing, so no registration can change the map during the walk. The
// map is ordered, so the names come out sorted.
void helpCommand(const iocshArgBuf *args)
{
    const char *name = args[0].sval;
    CommandTable &table = commandTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    if (name) {
        auto it = table.commands.find(name);
        if (it == table.commands.end()) {
            fprintf(stderr, "help: command not found: %s\n", name);
            return;
        }
        const iocshFuncDef *def = it->second.def;
        printf("%s", def->name);
        for (int i = 0; i < def->nargs; i++)
            printf(" \"%s\"", def->arg[i]->name);
        printf("\n");
        if (def->usage)
            printf("%s", def->usage);
        return;
    }
    printf("Commands (\"help NAME\" shows the arguments of NAME; also \"< file\" and exit):\n");
    for (const auto &entry : table.commands)
        printf("  %s\n", entry.first.c_str());
}

void epicsEnvSetCommand(const iocshArgBuf *args)
{
    const char *name = args[0].sval;
    // A left-out value sets an empty string. The name then counts as set, so $(NAME=default) gives
    // the empty text and not the default.
    const char *value = args[1].sval ? args[1].sval : "";
    // setenv refuses an empty name or one with '=', so these are reported here first.
    if (!name || !*name || strchr(name, '=')) {
        fprintf(stderr, "epicsEnvSet: usage: epicsEnvSet NAME VALUE\n");
        return;
    }
    setenv(name, value, 1);
}

void epicsEnvShowCommand(const iocshArgBuf *args)
{
    const char *name = args[0].sval;
    if (name) {
        const char *value = getenv(name);
        printf("%s\n", value ? value : "");
        return;
    }
    for (char **e = environ; *e; e++)
        printf("%s\n", *e);
}

const iocshArg helpArg0 = {"command", iocshArgString};
const iocshArg *const helpArgs[] = {&helpArg0};
// The count must match the array length: callCommand and help index arg[0] up to arg[nargs - 1].
const iocshFuncDef helpDef = {"help", 1, helpArgs,
                              "Lists the commands, or shows the arguments and usage of one.\n"};

const iocshArg envSetArg0 = {"name", iocshArgString};
const iocshArg envSetArg1 = {"value", iocshArgString};
const iocshArg *const envSetArgs[] = {&envSetArg0, &envSetArg1};
const iocshFuncDef envSetDef = {"epicsEnvSet", 2, envSetArgs,
                                "Sets the environment variable (and macro) name to value.\n"};

const iocshArg envShowArg0 = {"name", iocshArgString};
const iocshArg *const envShowArgs[] = {&envShowArg0};
const iocshFuncDef envShowDef = {"epicsEnvShow", 1, envShowArgs,
                                 "Prints the value of name, or the whole environment.\n"};

// Works on the table passed in, without locking: it runs inside the initialiser of commandTable(),
// before another thread can get the table. Calling commandTable() or iocshRegister from here would
// re-enter that initialiser.
void registerBuiltins(CommandTable &table)
{
    table.commands[helpDef.name] = Command{&helpDef, helpCommand};
    table.commands[envSetDef.name] = Command{&envSetDef, epicsEnvSetCommand};
    table.commands[envShowDef.name] = Command{&envShowDef, epicsEnvShowCommand};
}

}  // namespace

// Registering a name again replaces the earlier entry, built-ins included. A null definition, name
// or function is ignored silently.
void iocshRegister(const iocshFuncDef *piocshFuncDef, iocshCallFunc func)
{
    if (!piocshFuncDef || !piocshFuncDef->name || !func)
        return;
    CommandTable &table = commandTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    table.commands[piocshFuncDef->name] = Command{piocshFuncDef, func};
}

int iocsh(const char *pathname)
{
    return runFile(pathname, 0);
}

// Runs one line at depth 0. An exit is accepted and returns 0 but ends nothing, as the flag is
// dropped here; blank and comment lines return 0 too.
int iocshCmd(const char *cmd)
{
    if (!cmd)
        return -1;
    bool exitRequested = false;
    bool ok = runLine(cmd, 0, exitRequested);
    fflush(stdout);
    fflush(stderr);
    return ok ? 0 : -1;
}
