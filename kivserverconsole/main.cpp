// kivserverconsole: the KIV Server console. See kivserverconsole.h.
#include "kivserverconsole.h"

int main(int argc, char** argv) { return runKIVServerConsole(argc, argv); }
