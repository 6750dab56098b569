#pragma once
// `quorvane-engine gap` and `quorvane-engine changes`: each returns the exit code (0 answered, 1 nothing to
// answer from, 2 bad arguments).
#include "cli/CommandLine.h"

const CommandSpec &gapSpec();
const CommandSpec &changesSpec();
int gapCommand(const CommandArgs &args);
int changesCommand(const CommandArgs &args);
// `quorvane-engine info INDEX-FOLDER`: what the index holds and how it was built, read without changing it.
const CommandSpec &infoSpec();
int infoCommand(const CommandArgs &args);
