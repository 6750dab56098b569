#pragma once
// `quorvane-engine serve INDEX-FOLDER [--port P] [--listen ADDR] ...`: returns the exit code once the server
// stops (SIGINT or SIGTERM).
#include "cli/CommandLine.h"

const CommandSpec &serveSpec();
int serveCommand(const CommandArgs &args);
