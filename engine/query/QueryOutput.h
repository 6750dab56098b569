#pragma once
// The answers of gap and changes written out: an aligned table with a total line for a terminal, RFC 4180
// CSV (UTF-8, CR LF, formulas made inert as the desktop's export does) and one JSON document that echoes
// the question. All in UTF-8.
#include "query/Changes.h"
#include "query/Gap.h"

#include <string>
#include <string_view>

enum class OutputFormat
{
    Table,
    Csv,
    Json
};

// "table", "csv", "json"; false for anything else.
bool outputFormatOf(std::string_view text, OutputFormat *format);

// The table and the CSV begin with the scope and the notes (the CSV as "#" comment lines).
std::string gapTable(const GapAnswer &answer, GraphLevel level);
std::string gapCsv(const GapAnswer &answer, GraphLevel level);
// The CSV in parts, for an answer written a piece at a time: the comment lines and the header, then each row.
std::string gapCsvHead(const GapAnswer &answer, GraphLevel level);
std::string gapCsvRow(const GapAnswer &answer, const GapRow &row, GraphLevel level);
std::string gapJson(const GapAnswer &answer, const IndexInfo &index);

std::string changesTable(const ChangesAnswer &answer, GraphLevel level);
std::string changesCsv(const ChangesAnswer &answer, GraphLevel level);
std::string changesJson(const ChangesAnswer &answer, const IndexInfo &before, const IndexInfo &after);

// What the user must be told of the addresses (no match and why, repeated, no in-links, a whole platform) and
// of the comparison, one line each.
std::vector<std::string> gapProblems(const GapAnswer &answer, GraphLevel level);
std::vector<std::string> changesProblems(const ChangesAnswer &answer, GraphLevel level);

// A JSON string literal of UTF-8 text (bytes that are not UTF-8 become U+FFFD); <, > and & escaped too, so
// the text is inert wherever it lands.
std::string jsonString(std::string_view text);
// The same, appended to `out`.
void appendJsonString(std::string &out, std::string_view text);
// An index's release, level, build date and counts as a JSON object.
std::string indexJson(const IndexInfo &index);
// Text for a terminal or a spreadsheet: control characters (C0, DEL and C1) written as \x1b or \u009b, so that
// a name can neither move the cursor, recolour nor retitle the terminal, nor split a CSV record.
std::string shownText(std::string_view text);
// One CSV field, as the desktop's export writes it, its control characters shown as shownText does.
std::string csvField(std::string_view text);
