/*
 * Turns the texts that describe an IOC's database into plain data for comparison: templates into
 * records, asyn links into their parts, macro lists into maps. The template parser works down the
 * text with a Scanner, whose take and word skip blanks and comments first and then advance past
 * what they accept. Macro expansion is a separate step on the raw text, so callers that need final
 * record names expand before they parse. The load recorder appends to one list shared by the whole
 * process, which recordedLoads exposes.
 */
#include "dbTemplate.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include <iocsh.h>

namespace dbtest {

namespace {

/* A cursor over the text that skips blanks and comments. */
class Scanner {
public:
    // Keeps a reference only: the text has to outlive the scanner.
    explicit Scanner(const std::string &text) : text_(text) {}

    void skip()
    {
        while (pos_ < text_.size()) {
            if (isspace((unsigned char)text_[pos_])) {
                pos_++;
            } else if (text_[pos_] == '#') {
                while (pos_ < text_.size() && text_[pos_] != '\n')
                    pos_++;
            } else {
                break;
            }
        }
    }
    bool atEnd()
    {
        skip();
        return pos_ >= text_.size();
    }
    bool take(char c)
    {
        skip();
        if (pos_ < text_.size() && text_[pos_] == c) {
            pos_++;
            return true;
        }
        return false;
    }
    bool peek(char c)
    {
        skip();
        return pos_ < text_.size() && text_[pos_] == c;
    }
    /* A bare word (letters, digits, _) or a double-quoted text. */
    bool word(std::string *out)
    {
        skip();
        out->clear();
        // A quoted text may be empty and still counts as a word, whereas a bare word needs at
        // least one character.
        if (pos_ < text_.size() && text_[pos_] == '"') {
            size_t end = text_.find('"', pos_ + 1);
            if (end == std::string::npos)
                return false;
            *out = text_.substr(pos_ + 1, end - pos_ - 1);
            pos_ = end + 1;
            return true;
        }
        while (pos_ < text_.size() && (isalnum((unsigned char)text_[pos_]) || text_[pos_] == '_'))
            out->push_back(text_[pos_++]);
        return !out->empty();
    }
    // Counts line breaks from the start on each call, which is enough as only error messages ask
    // for it.
    size_t line() const
    {
        size_t n = 1;
        for (size_t i = 0; i < pos_ && i < text_.size(); i++)
            if (text_[i] == '\n')
                n++;
        return n;
    }

private:
    const std::string &text_;
    size_t pos_ = 0;
};

// Always returns false, so that a parser can report and leave in one statement.
bool fail(std::string *error, const Scanner &s, const char *what)
{
    *error = "line " + std::to_string(s.line()) + ": " + what;
    return false;
}

}  // namespace

std::string Record::field(const std::string &name) const
{
    auto it = fields.find(name);
    return it == fields.end() ? "" : it->second;
}

bool parseTemplate(const std::string &text, std::vector<Record> *records, std::string *error)
{
    Scanner s(text);
    // Old contents go first; after a failure the list holds the records completed before the
    // error.
    records->clear();
    while (!s.atEnd()) {
        std::string keyword;
        if (!s.word(&keyword) || keyword != "record")
            return fail(error, s, "expected record");
        Record r;
        if (!s.take('(') || !s.word(&r.type) || !s.take(',') || !s.word(&r.name) || !s.take(')'))
            return fail(error, s, "expected (type, \"name\")");
        if (!s.take('{'))
            return fail(error, s, "expected {");
        // A text that ends inside the braces does not loop for ever: take finds no brace, then
        // word fails.
        while (!s.take('}')) {
            std::string kind, name, value;
            if (!s.word(&kind) || (kind != "field" && kind != "info"))
                return fail(error, s, "expected field or info");
            if (!s.take('(') || !s.word(&name) || !s.take(',') || !s.word(&value) || !s.take(')'))
                return fail(error, s, "expected (NAME, \"value\")");
            // An info entry has to be well formed but is not kept.
            if (kind == "field") {
                if (r.fields.count(name))
                    return fail(error, s, "field given twice");
                r.fields[name] = value;
            }
        }
        records->push_back(r);
    }
    return true;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool readTemplate(const std::string &path, std::vector<Record> *records, std::string *error)
{
    // Opened here only to tell an unreadable file from an empty one, since readFile gives "" for
    // both.
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    if (!parseTemplate(readFile(path), records, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

bool parseAsynLink(const std::string &link, AsynLink *out)
{
    const std::string head = "@asyn(";
    if (link.compare(0, head.size(), head) != 0)
        return false;
    /* The arguments are macros "$(X)", so the closing parenthesis of asyn(...)
     * is the first one at nesting depth zero. */
    int depth = 0;
    std::vector<std::string> args(1);
    size_t i = head.size();
    for (; i < link.size(); i++) {
        char c = link[i];
        if (c == '(')
            depth++;
        // The depth is tested before it is lowered: in "$(PORT))" the first parenthesis sees 1 and
        // leaves 0, the second sees 0 and ends the arguments. Other characters never reach the
        // decrement.
        if (c == ')' && depth-- == 0)
            break;
        if (c == ',' && depth == 0)
            args.emplace_back();
        else
            args.back().push_back(c);
    }
    // Reaching the end of the link means that asyn(...) was not closed; exactly three arguments
    // are required.
    if (i >= link.size() || args.size() != 3)
        return false;
    out->port = args[0];
    out->addr = args[1];
    out->timeout = args[2];
    out->drvInfo = link.substr(i + 1);
    return !out->drvInfo.empty();
}

bool isOutputRecord(const Record &record)
{
    static const char *outputs[] = {"ao", "longout", "bo", "mbbo", "stringout", "int64out"};
    for (const char *t : outputs)
        if (record.type == t)
            return true;
    // A waveform can go either way, so its device type decides.
    return record.type == "waveform" && record.field("DTYP") == "asynOctetWrite";
}

std::string linkOf(const Record &record)
{
    // A waveform has its link in INP even when it writes, so this test must come before the choice
    // by direction.
    if (record.type == "waveform")
        return record.field("INP");
    return record.field(isOutputRecord(record) ? "OUT" : "INP");
}

std::map<std::string, std::string> parseMacros(const std::string &text)
{
    std::map<std::string, std::string> macros;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        // Splits at the first "=", so "A=1=2" defines A as "1=2". Items without one are dropped,
        // and a later definition of a name replaces an earlier one.
        size_t eq = item.find('=');
        if (eq != std::string::npos)
            macros[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return macros;
}

namespace {

/* The end of the macro whose opening bracket is at text[open], or npos. */
size_t macroEnd(const std::string &text, size_t open)
{
    // Only brackets of the opening kind are counted: for "$(A${B})" the braces do not matter.
    char opening = text[open], closing = opening == '(' ? ')' : '}';
    int depth = 0;
    for (size_t i = open; i < text.size(); i++) {
        if (text[i] == opening)
            depth++;
        if (text[i] == closing && --depth == 0)
            return i;
    }
    return std::string::npos;
}

std::string expand(const std::string &text, const std::map<std::string, std::string> &macros,
                   std::set<std::string> *undefined, int depth)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        size_t end;
        // Anything that is not a complete macro is copied as it stands. The depth limit ends the
        // recursion of a macro that refers to itself, such as A=$(A), by leaving its text
        // unexpanded.
        if (text[i] != '$' || i + 1 >= text.size() || (text[i + 1] != '(' && text[i + 1] != '{') ||
            (end = macroEnd(text, i + 1)) == std::string::npos || depth > 20) {
            out.push_back(text[i]);
            continue;
        }
        // The inside is expanded before the lookup, so names can be composed: with N=1, $(P$(N))
        // looks up P1.
        std::string inner = expand(text.substr(i + 2, end - i - 2), macros, undefined, depth + 1);
        size_t eq = inner.find('=');
        std::string name = inner.substr(0, eq);
        // A definition wins over the default: $(ADDR=0) gives 0 only when ADDR is not defined.
        auto it = macros.find(name);
        if (it != macros.end())
            out += expand(it->second, macros, undefined, depth + 1);
        else if (eq != std::string::npos)
            out += inner.substr(eq + 1);
        else {
            undefined->insert(name);
            out += "$(" + name + ",undefined)";
        }
        // Stops on the closing bracket, which the loop's increment then passes.
        i = end;
    }
    return out;
}

}  // namespace

std::string expandMacros(const std::string &text, const std::map<std::string, std::string> &macros,
                         std::set<std::string> *undefined)
{
    return expand(text, macros, undefined, 0);
}

namespace {

// At file scope because the shell callback receives nothing but its arguments.
std::vector<Load> loads;

const iocshArg loadArg0 = {"file", iocshArgString};
const iocshArg loadArg1 = {"macros", iocshArgString};
const iocshArg *const loadArgs[] = {&loadArg0, &loadArg1};
const iocshFuncDef loadFuncDef = {"dbLoadRecords", 2, loadArgs, nullptr};
void loadCallFunc(const iocshArgBuf *args)
{
    // An argument left out arrives as a null pointer, which std::string must not be given.
    loads.push_back(
        {args[0].sval ? args[0].sval : "", parseMacros(args[1].sval ? args[1].sval : "")});
}

}  // namespace

void registerLoadRecorder()
{
    iocshRegister(&loadFuncDef, loadCallFunc);
}

const std::vector<Load> &recordedLoads()
{
    return loads;
}

std::vector<std::string> readRegistrars(const std::string &path)
{
    std::vector<std::string> names;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Comments are cut first, so a registrar that is commented out is not listed.
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        const std::string head = "registrar(";
        size_t at = line.find(head);
        // With at equal to npos this search also gives npos, so one test afterwards covers both.
        size_t close = line.find(')', at);
        if (at == std::string::npos || close == std::string::npos)
            continue;
        names.push_back(line.substr(at + head.size(), close - at - head.size()));
    }
    return names;
}

}  // namespace dbtest
