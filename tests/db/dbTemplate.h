/* Reading EPICS database templates and the links of asyn records, for tests
 * that compare a module's templates with the parameters its plugins create. */
#ifndef DB_TEMPLATE_H
#define DB_TEMPLATE_H

#include <map>
#include <set>
#include <string>
#include <vector>

namespace dbtest {

struct Record {
    std::string type; /* longout, waveform, ... */
    std::string name; /* as written, macros unexpanded */
    std::map<std::string, std::string> fields;
    std::string field(const std::string &name) const;
};

/* The records of a template: record(type, "name") { field(NAME, "value") ... }.
 * Comments (#) and blank lines are skipped. False, with a message in error,
 * when the text does not follow that form. */
bool parseTemplate(const std::string &text, std::vector<Record> *records, std::string *error);
bool readTemplate(const std::string &path, std::vector<Record> *records, std::string *error);

/* An asyn link "@asyn(PORT,ADDR,TIMEOUT)drvInfo" split into its parts. */
struct AsynLink {
    std::string port, addr, timeout, drvInfo;
};
bool parseAsynLink(const std::string &link, AsynLink *out);

/* True for record types that write to the driver. */
bool isOutputRecord(const Record &record);
/* OUT of an output record, INP of an input record. */
std::string linkOf(const Record &record);

/* Macro definitions "A=1,B=x" as dbLoadRecords takes them. */
std::map<std::string, std::string> parseMacros(const std::string &text);

/* The text with every $(NAME), ${NAME} and $(NAME=default) replaced, as
 * dbLoadRecords does over the whole file, comment lines included; names and
 * values may hold macros themselves. A macro without definition or default
 * becomes "$(NAME,undefined)" and its name goes into *undefined. */
std::string expandMacros(const std::string &text, const std::map<std::string, std::string> &macros,
                         std::set<std::string> *undefined);

/* A dbLoadRecords command for the shell of the framework stand-in, which
 * cannot load records: it notes each call, the file and its macros, in order. */
struct Load {
    std::string file;
    std::map<std::string, std::string> macros;
};
void registerLoadRecorder();
const std::vector<Load> &recordedLoads();

/* The registrar(...) entries of a database definition file. */
std::vector<std::string> readRegistrars(const std::string &path);

std::string readFile(const std::string &path);

}  // namespace dbtest

#endif
