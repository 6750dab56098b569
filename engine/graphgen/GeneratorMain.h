// What quorvane-graphgen and quorvane-watgen share: their command line is declared, parsed and explained by
// the engine's own model, and their --site values are NAME:COUNT.
#pragma once

#include "cli/CommandLine.h"

#include <functional>
#include <string>
#include <utility>

// Answers --help and usage errors from `spec`; else runs `generate` on the parsed arguments.
int generatorMain(
    int argc, char **argv, const CommandSpec &spec, const std::function<int(const CommandArgs &)> &generate);
// "NAME:COUNT" split at its last colon; false for a value without a name or a whole count.
bool siteCount(const QString &value, std::pair<std::string, quint64> *site);
// The --site option both take: `valueName` says what its count counts.
OptionSpec siteOption(const QString &valueName, const QString &help);
