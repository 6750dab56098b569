#pragma once
#include "cli/CommandLine.h"
#include <atomic>

// `quorvane-engine pages`: a page index from WAT files, one WAT file to a run file, or run files to an index.
const CommandSpec &pagesSpec();
int pagesCommand(const CommandArgs &args, const std::atomic<bool> *cancel);
