#pragma once
// `quorvane-engine fetch LISTING FOLDER [--base URL] [--sample PERCENT] [--connections N] [--tries N]
// [--retry-wait MS]`: the files of a `*.paths.gz` listing (a crawl's WAT files, a web graph's host parts)
// downloaded into FOLDER, where `index` and `pages` look for them; or one file, when LISTING is the address
// of a file that is not a listing.
#include "cli/CommandLine.h"

// The arguments after "fetch": 0 when every file is there, 1 when some failed, 2 on a usage error, 130 when
// interrupted (the .part files stay for the next run).
const CommandSpec &fetchSpec();
int fetchCommand(const CommandArgs &args);

// The data host the listings' keys are paths on.
inline constexpr const char *kDefaultDataHost = "https://data.commoncrawl.org/";
