// `quorvane-engine show PAGE-INDEX URL`: a linking page's WARC record as Common Crawl archived it, fetched by
// Range from where the index says it lies, checked, and printed as a terminal shows text.
#pragma once

#include "cli/CommandLine.h"
#include "crawl/ArchiveFetch.h"
#include "error/EngineError.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class PageIndex;

// Where the index says the record of a linking page lies: not found for a page it does not hold, damaged where
// reading it failed.
Result<RecordLocation> recordOfPage(const PageIndex &index, std::string_view url);

// The crawls the index was built from, whose listings say where its WARC files lie.
std::vector<std::string> crawlsOf(const PageIndex &index);

const CommandSpec &showSpec();
int showCommand(const CommandArgs &args);
