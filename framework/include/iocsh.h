/* The IOC shell: command registration and the command interpreter.
 *
 * Input lines are expanded ($(NAME), ${NAME}, $(NAME=default), from the process
 * environment that epicsEnvSet writes), then split into words at blanks, '(',
 * ',' and ')' outside quotes, so `cmd a 2` and `cmd("a", 2)` are the same
 * command. A word beginning with '#' ends the line. `< file` runs a file of
 * commands. Built in: epicsEnvSet NAME VALUE, epicsEnvShow [NAME], help [NAME],
 * exit (`help NAME` shows a command's arguments and usage text). An unknown command, an argument that does not convert or a macro that
 * is not defined (and has no default) prints one line on standard error, the
 * command is not run, and the shell goes on with the next line. */
#ifndef IOCSH_H
#define IOCSH_H

typedef enum { iocshArgInt = 0, iocshArgDouble = 1, iocshArgString = 2 } iocshArgType;

typedef union iocshArgBuf {
    int ival;
    double dval;
    char *sval; /* null when the argument was left out */
} iocshArgBuf;

typedef struct iocshArg {
    const char *name;
    iocshArgType type;
} iocshArg;

typedef struct iocshFuncDef {
    const char *name;
    int nargs;
    const iocshArg *const *arg;
    const char *usage; /* help text that `help NAME` prints after the arguments; may be null */
} iocshFuncDef;

/* Receives one converted value per declared argument, in the declared order.
 * Left-out arguments are 0, 0.0 or null. */
typedef void (*iocshCallFunc)(const iocshArgBuf *argBuf);

/* Offers the command under def->name (a later registration of the same name
 * replaces the earlier one). def and its arguments must stay valid. */
void iocshRegister(const iocshFuncDef *piocshFuncDef, iocshCallFunc func);

/* Runs the commands of the file pathname, or of standard input when pathname is
 * null (with a prompt when standard input is a terminal), until the end of the
 * input or `exit`. Lines read from a file are echoed to standard output.
 * Returns 0, or -1 when the file cannot be opened. */
int iocsh(const char *pathname);

/* Runs one command line. Returns 0, or -1 when the line was refused. */
int iocshCmd(const char *cmd);

#endif
