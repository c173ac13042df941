// The console's entry and its two executors.
//
// runKIVServerConsole is the whole program: it reads the configuration file
// beside the program, initialises the XML parser, and then runs one command
// from the command line (argc of 2 or more) or the interactive prompt loop.
// executeCmdFromString splits a line into tokens and runs them;
// executeCmd runs a token list, including the credential prompt after a
// login refused with 401 in interactive operation. Both return 0 for success
// and 1 for failure. SIGINT, SIGTERM and SIGHUP end the program only after
// its server sessions are ended (kivstopsignal.h). Single-threaded.
#pragma once

#include "kivtvalorderedvector.h"
#include "obsoletestring.h"

// True when the program was started without arguments. Set once by
// runKIVServerConsole before the first command runs.
extern bool CONSOLE_INTERACTIVE_MODE;

int executeCmdFromString(const ObsoleteString& line);
int executeCmd(KIVTValOrderedVector<ObsoleteString>& tokens);

// The program; returns the exit status.
int runKIVServerConsole(int argc, char** argv);
