/*
 * Turns the answers to the gap and changes queries into text for a terminal table, a CSV file or a
 * JSON document. Each format has its own function per query, and all of them return a string
 * without printing it or changing the answer. The warnings come from one shared list per query,
 * gapProblems or changesProblems, so the three formats report the same things. Those lists hold
 * raw text, and each format escapes it on the way out: shownText for tables and CSV comment lines,
 * csvField for CSV cells, jsonString for JSON. A new output path must do the same, since names and
 * addresses can hold control characters.
 */
#include "query/QueryOutput.h"

#include "reports/CsvReport.h"

#include <QLocale>
#include <algorithm>
#include <array>
#include <cstdio>

namespace {

// Groups the digits by thousands, so 1234567 becomes "1,234,567" whatever the user's own locale
// is. It is for text people read; CSV cells and JSON numbers use std::to_string, since a comma
// there would split or break the value.
std::string number(quint64 n)
{
    return QLocale(QLocale::English).toString(n).toStdString();
}

// Columns on a terminal: one a code point, so that a name with Unicode labels lines up with the others.
std::size_t columns(std::string_view text)
{
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "é" is the two bytes
    // 0xc3 0xa9 and adds 1.
    for (char c : text)
        n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    return n;
}

// Text already wider than the width comes back whole, never cut.
std::string padded(std::string_view text, std::size_t width, bool right = false)
{
    std::string out;
    const std::size_t size = columns(text);
    // The sizes are unsigned, so subtracting without this test would wrap to a huge pad when the
    // text is the wider one.
    const std::size_t pad = width > size ? width - size : 0;
    if (right)
        out.append(pad, ' ');
    out.append(text);
    if (!right)
        out.append(pad, ' ');
    return out;
}

// An aligned table: a header, a rule, the rows; `right` marks the columns of numbers.
std::string table(const std::vector<std::string> &head, const std::vector<bool> &right,
    const std::vector<std::vector<std::string>> &rows)
{
    // Widths come from the header and every row before a line is written. The header sets the
    // number of columns: a row may not have more cells than head, and right needs an entry for
    // each column, as both are indexed without a check.
    std::vector<std::size_t> width(head.size());
    for (std::size_t c = 0; c < head.size(); ++c)
        width[c] = columns(head[c]);
    for (const auto &row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c)
            width[c] = std::max(width[c], columns(row[c]));
    }
    std::string out;
    const auto line = [&](const std::vector<std::string> &cells) {
        std::string text;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            if (c)
                text += "  ";
            text += padded(cells[c], width[c], right[c]);
        }
        // Padding after the last column is dropped, so a left-aligned last column leaves no blanks
        // at the line's end.
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        out += text + '\n';
    };
    line(head);
    std::vector<std::string> rule;
    rule.reserve(width.size());
    for (std::size_t w : width)
        rule.emplace_back(w, '-');
    line(rule);
    for (const auto &row : rows)
        line(row);
    return out;
}

// Fixed words for the JSON "miss" field, which programs may compare against, so they must not
// change with the wording of messages. The switch has no default, which lets a compiler warn when
// a value is added to Miss.
const char *missName(Miss miss)
{
    switch (miss) {
    case Miss::None:
        return "none";
    case Miss::NoHost:
        return "no-host";
    case Miss::IpAddress:
        return "ip-address";
    case Miss::NotInGraph:
        return "not-in-graph";
    case Miss::TooManyHosts:
        return "too-many-hosts";
    }
    return "none";
}

// One site as a phrase for the tables. With Scope::Domain, 3 nodes, 1204 in-links and 3 hosts it
// gives "example.com and its hosts (1,204 in-links, 3 hosts)". The host count is left out for a
// single host unless the scope is Domain.
std::string siteLine(const SiteMatch &m)
{
    // Without a match the address that was asked for is shown instead of the node's name, followed
    // by the reason. A miss with no case of its own, Miss::None included, reads as "not in this
    // graph".
    if (!m.id) {
        const std::string address = shownText(m.address.toStdString());
        switch (m.miss) {
        case Miss::IpAddress:
            return address + " (no match: an IP address; the graphs hold host names)";
        case Miss::NoHost:
            return address + " (no match: no host name)";
        case Miss::TooManyHosts:
            return address + " (no answer: more than " + number(kMaxScopeHosts) + " hosts)";
        default:
            return address + " (no match: not in this graph)";
        }
    }
    std::string out = shownText(m.name);
    if (m.nodes.size() > 1)
        out += m.scope == Scope::Domain ? " and its hosts" : " with its www twin";
    out += " (" + number(m.inlinks) + (m.inlinks == 1 ? " in-link" : " in-links");
    if (m.hosts > 1 || m.scope == Scope::Domain)
        out += ", " + number(m.hosts) + (m.hosts == 1 ? " host" : " hosts");
    out += m.platform ? "; a whole platform)" : ")";
    return out;
}

// Appends one site as an object. Exactly one of "name" and "miss" is null: a matched site has a
// name and no miss, an unmatched one a miss and no name.
void jsonSite(std::string &out, const SiteMatch &m)
{
    out += "{\"address\":" + jsonString(m.address.toStdString()) + ",\"name\":";
    out += m.id ? jsonString(m.name) : std::string("null");
    out += ",\"inlinks\":" + std::to_string(m.inlinks) + ",\"nodes\":" + std::to_string(m.nodes.size())
        + ",\"hosts\":" + std::to_string(m.hosts) + ",\"platform\":" + (m.platform ? "true" : "false") + ",\"miss\":";
    out += m.id ? std::string("null") : '"' + std::string(missName(m.miss)) + '"';
    out += '}';
}

// The lines an answer begins with in a table: what it covers and what the reader must know.
std::string headLines(Scope scope, GraphLevel level, const std::vector<std::string> &notes)
{
    // Notes can quote addresses as they were given, so they pass through shownText: a line break
    // in one becomes \x0a and cannot start a line of its own.
    std::string out = "scope: " + scopeText(scope, level) + '\n';
    for (const std::string &note : notes)
        out += "note:  " + shownText(note) + '\n';
    return out;
}

// The same as comment lines ahead of a CSV's header.
std::string csvHead(Scope scope, GraphLevel level, const std::vector<std::string> &notes)
{
    // A raw line break in a note would start a line without "#", which a reader would take for the
    // header or a row; shownText prevents that.
    std::string out = "# scope: " + scopeText(scope, level) + "\r\n";
    for (const std::string &note : notes)
        out += "# " + shownText(note) + "\r\n";
    return out;
}

} // namespace

// The level name goes between quotes unescaped, so levelName must keep to plain words without
// quotes or backslashes.
std::string indexJson(const IndexInfo &index)
{
    return "{\"release\":" + jsonString(index.release.toStdString()) + ",\"level\":\"" + levelName(index.level)
        + "\",\"built\":" + jsonString(index.built.toStdString()) + ",\"nodes\":" + std::to_string(index.nodes)
        + ",\"edges\":" + std::to_string(index.edges) + '}';
}

namespace {

// Appends a JSON array of strings; an empty list gives [].
void jsonStrings(std::string &out, const std::vector<std::string> &items)
{
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += i ? "," : "";
        out += jsonString(items[i]);
    }
    out += ']';
}

// Bit k of row.competitors stands for answer.them[k], so a value of 5 (binary 101) yields the
// names of them[0] and them[2], in the order of the list. The mask is built from 1u, so k must
// stay below 32, and reordering them would change what the bits mean.
std::vector<std::string> linkedNames(const GapAnswer &answer, const GapRow &row)
{
    std::vector<std::string> names;
    for (std::size_t k = 0; k < answer.them.size(); ++k) {
        if (row.competitors & (1u << k))
            names.push_back(answer.them[k].name);
    }
    return names;
}

// Competitors that really count: those that matched a node and do not repeat an earlier entry. A
// negative sameAs means "not a repeat". With four given, one unmatched and one repeated, the
// result is 2.
int countedCompetitors(const GapAnswer &answer)
{
    int n = 0;
    for (const SiteMatch &m : answer.them)
        n += m.id && m.sameAs < 0;
    return n;
}

} // namespace

// Makes control characters visible, so that a name or address cannot move the cursor, change
// colours or break a line: a tab becomes \x09. Other bytes pass through unchanged. A backslash
// already in the text is not doubled, so the result is for reading and cannot be turned back with
// certainty.
std::string shownText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    char buffer[8];
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because with a signed char the bytes from 0x80 up would be negative and pass
        // the test for less than 0x20.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
            out += buffer;
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80
            && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080 to U+009F: C1 controls, CSI among them, which some terminals obey as ESC [.
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned char>(text[++i]));
            out += buffer;
        } else {
            out += char(c);
        }
    }
    return out;
}

// Names must match exactly, in lower case. For an unknown one it returns false and leaves *format
// as it was, so a default set by the caller survives.
bool outputFormatOf(std::string_view text, OutputFormat *format)
{
    if (text == "table")
        *format = OutputFormat::Table;
    else if (text == "csv")
        *format = OutputFormat::Csv;
    else if (text == "json")
        *format = OutputFormat::Json;
    else
        return false;
    return true;
}

namespace {

// Whether text is UTF-8 as Unicode defines it (no overlong forms, surrogates or code points past U+10FFFF)
// and does not begin with a byte order mark, which Qt drops: such text comes out of a QString as it went in,
// so it is written as it is, without that round trip.
bool wellFormedUtf8(std::string_view text)
{
    if (text.starts_with("\xef\xbb\xbf"))
        return false;
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Also false past the end of the text, so a sequence cut short counts as malformed. The tests
    // below rely on this: byte(i + 1) is compared only after follows(i + 1) has shown that it
    // exists.
    const auto follows = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xc0) == 0x80; };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = byte(i);
        if (c < 0x80) {
            ++i;
        } else if (c >= 0xc2 && c <= 0xdf) {
            if (!follows(i + 1))
                return false;
            i += 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            // After 0xe0 a second byte below 0xa0 would be an overlong form of a code point under
            // U+0800; after 0xed one above 0x9f would be a surrogate, U+D800 to U+DFFF.
            if (!follows(i + 1) || !follows(i + 2) || (c == 0xe0 && byte(i + 1) < 0xa0)
                || (c == 0xed && byte(i + 1) > 0x9f))
                return false;
            i += 3;
        } else if (c >= 0xf0 && c <= 0xf4) {
            // After 0xf0 a second byte below 0x90 would be an overlong form of a code point under
            // U+10000; after 0xf4 one above 0x8f would go past U+10FFFF.
            if (!follows(i + 1) || !follows(i + 2) || !follows(i + 3) || (c == 0xf0 && byte(i + 1) < 0x90)
                || (c == 0xf4 && byte(i + 1) > 0x8f))
                return false;
            i += 4;
        } else {
            // Lands here for a continuation byte with no lead (0x80 to 0xbf), for 0xc0 and 0xc1,
            // which can only begin overlong forms, and for 0xf5 and up.
            return false;
        }
    }
    return true;
}

} // namespace

std::string jsonString(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    appendJsonString(out, text);
    return out;
}

void appendJsonString(std::string &out, std::string_view text)
{
    // 1: written escaped (or looked at: U+2028, U+2029 begin with 0xe2); 2: not ASCII.
    static constexpr auto kClass = [] {
        std::array<unsigned char, 256> table {};
        for (int c = 0; c < 256; ++c)
            table[std::size_t(c)]
                = (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == 0x7f || c == 0xe2) ? 1
                                                                                                                    : 0;
        // The classes are bits, so 0xe2 gets both and ends up as 3.
        for (int c = 0x80; c < 256; ++c)
            table[std::size_t(c)] |= 2;
        return table;
    }();
    // The classes of all bytes ORed together: if bit 2 is still clear, the text is pure ASCII and
    // needs no UTF-8 check.
    unsigned char seen = 0;
    for (char c : text)
        seen |= kClass[static_cast<unsigned char>(c)];
    // Declared outside the if because text becomes a view of it and is read until the end of the
    // function.
    std::string valid;
    if ((seen & 2) && !wellFormedUtf8(text)) {
        // Malformed text takes the way through QString, which puts U+FFFD in place of bad
        // sequences, so the output stays valid UTF-8.
        valid = QString::fromUtf8(text.data(), qsizetype(text.size())).toStdString();
        text = valid;
    }
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Most text needs no escape: it goes in runs.
        std::size_t plain = i;
        while (plain < text.size() && !(kClass[static_cast<unsigned char>(text[plain])] & 1))
            ++plain;
        if (plain > i) {
            out.append(text.data() + i, plain - i);
            // Set to the last byte of the run, as the loop's own ++i then moves on to the byte
            // that stopped it. For "ab<c" the run ends at plain = 2, i becomes 1, and the next
            // turn starts at "<".
            i = plain - 1;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '<':
        case '>':
        case '&':
        case 0x7f: {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
            break;
        }
        default:
            if (c < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
            } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80
                && (static_cast<unsigned char>(text[i + 2]) == 0xa8
                    || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
                // U+2028 and U+2029 end a line in older JavaScript.
                out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
                // Skips the two remaining bytes of the sequence, which the escape has replaced.
                i += 2;
            } else {
                // A 0xe2 that begins some other character, such as the euro sign 0xe2 0x82 0xac,
                // is copied alone; its other bytes are class 2 only and follow in the next plain
                // run.
                out += char(c);
            }
        }
    }
    out += '"';
}

// shownText goes first, so CsvReport::field gets no control characters: a line break inside a name
// arrives as the visible text \x0a and a row stays on one line.
std::string csvField(std::string_view text)
{
    const std::string shown = shownText(text);
    return CsvReport::field(QString::fromUtf8(shown.data(), qsizetype(shown.size()))).toStdString();
}

// The warnings for a gap answer, your site first and then the competitors in their order. The text
// is unescaped, which is left to the formatter. An empty list means there is nothing to report.
std::vector<std::string> gapProblems(const GapAnswer &answer, GraphLevel level)
{
    std::vector<std::string> out;
    // The first three cases exclude each other, and their order matters: a site without a node is
    // reported as such before its in-links are looked at, and a repeated one is not also reported
    // for having none. The platform note stands apart, so one site can give two lines.
    const auto add = [&](const SiteMatch &m, const char *role) {
        if (!m.id)
            out.push_back(std::string(role) + " \"" + m.address.toStdString() + "\" matches no node of this "
                + levelName(level) + " graph: " + missText(m, level));
        else if (m.sameAs >= 0)
            out.push_back(std::string(role) + " \"" + m.address.toStdString() + "\" names the same node as \""
                + answer.them[std::size_t(m.sameAs)].address.toStdString() + "\"; counted once");
        else if (m.inlinks == 0)
            out.push_back(std::string(role) + ' ' + missText(m, level));
        if (const std::string platform = platformText(m); !platform.empty())
            out.push_back(std::string(role) + ' ' + platform);
    };
    add(answer.you, "your site");
    if (answer.youMissing())
        out.push_back("as your site matches no node, no row can say it links to you: check --you");
    for (const SiteMatch &m : answer.them)
        add(m, "competitor");
    return out;
}

// Starts from the notes the answer already carries, then explains a site missing from one of the
// graphs, since that makes every change fall on one side: all gained if the older lacks it, all
// lost if the newer does. Only the newer match is checked for being a platform.
std::vector<std::string> changesProblems(const ChangesAnswer &answer, GraphLevel level)
{
    std::vector<std::string> out = answer.notes;
    const std::string kind = std::string(levelName(level)) + " graph";
    if (!answer.before.id)
        out.push_back("\"" + answer.before.address.toStdString() + "\" matches no node of the older " + kind + " ("
            + missText(answer.before, level) + "): every in-link it has now is new");
    if (!answer.after.id)
        out.push_back("\"" + answer.after.address.toStdString() + "\" matches no node of the newer " + kind + " ("
            + missText(answer.after, level) + "): every in-link it had is lost");
    if (const std::string platform = platformText(answer.after); !platform.empty())
        out.push_back(platform);
    return out;
}

std::string gapTable(const GapAnswer &answer, GraphLevel level)
{
    std::string out = headLines(answer.scope, level, gapProblems(answer, level));
    out += "you:  " + siteLine(answer.you) + '\n';
    // Width of the largest list number, so that with 12 competitors the first is written " 1" and
    // the names line up.
    const std::size_t digits = std::to_string(answer.them.size()).size();
    for (std::size_t k = 0; k < answer.them.size(); ++k) {
        const SiteMatch &m = answer.them[k];
        out += k ? "      " : "them: ";
        out += padded(std::to_string(k + 1), digits, true) + ' ';
        // A repeated site keeps its own number, because the "Links to" column refers to places in
        // this list. sameAs counts from 0 and the list from 1, so 0 is shown as "same as 1".
        if (m.id && m.sameAs >= 0)
            out += shownText(m.address.toStdString()) + " (same as " + std::to_string(m.sameAs + 1) + ")\n";
        else
            out += siteLine(m) + '\n';
    }
    out += '\n';
    std::vector<std::vector<std::string>> rows;
    rows.reserve(answer.rows.size());
    for (const GapRow &r : answer.rows) {
        // List numbers instead of names keep the column narrow: competitors = 5 gives "1 3".
        std::string which;
        for (std::size_t k = 0; k < answer.them.size(); ++k) {
            if (r.competitors & (1u << k)) {
                which += which.empty() ? "" : " ";
                which += std::to_string(k + 1);
            }
        }
        std::vector<std::string> row { shownText(r.name), std::to_string(r.rank), std::to_string(r.count), which,
            answer.youMissing() ? "?"
                : r.linksYou    ? "yes"
                                : "no" };
        // Hosts goes in at place 2, after Rank. The header and the alignment list below get the
        // same insertion; all three must agree, or cells would stand under the wrong heading.
        if (level == GraphLevel::Domain)
            row.insert(row.begin() + 2, number(r.hosts));
        rows.push_back(std::move(row));
    }
    std::vector<std::string> head { "Name", "Rank", "Competitors", "Links to", "Links to you" };
    std::vector<bool> right { false, true, true, false, false };
    if (level == GraphLevel::Domain) {
        head.insert(head.begin() + 2, "Hosts");
        right.insert(right.begin() + 2, true);
    }
    out += table(head, right, rows);
    // The summary counts against the competitors that matched, without repeats, not against all
    // that were listed. It can read "1,250 nodes link to at least 2 of 3 competitors; the first
    // 100 shown (limit 100); 40 of those shown do not link to you".
    const int competitors = countedCompetitors(answer);
    out += '\n' + number(answer.total) + (answer.total == 1 ? " node links" : " nodes link") + " to at least "
        + std::to_string(answer.minimum) + " of " + std::to_string(competitors)
        + (competitors == 1 ? " competitor" : " competitors");
    if (answer.rows.size() < answer.total)
        out += "; the first " + number(answer.rows.size()) + " shown (limit " + number(answer.limit) + ')';
    // Counted over the rows in the answer only, hence "of those shown": when the limit cuts the
    // list, the figure for the whole total is not known here.
    std::size_t gap = 0;
    for (const GapRow &r : answer.rows)
        gap += !r.linksYou;
    if (answer.youMissing())
        out += "; your site matches no node, so whether they link to you is not known\n";
    else
        out += "; " + number(gap) + " of those shown do not link to you\n";
    return out;
}

// Scope, warnings and column names, apart from the rows so that a caller can write rows one at a
// time after it. The columns must stay in step with gapCsvRow, including Hosts, which exists only
// at domain level.
std::string gapCsvHead(const GapAnswer &answer, GraphLevel level)
{
    std::string out = csvHead(answer.scope, level, gapProblems(answer, level));
    out += level == GraphLevel::Domain ? "Name,Rank,Hosts,Competitors,Links To,Links To You\r\n"
                                       : "Name,Rank,Competitors,Links To,Links To You\r\n";
    return out;
}

// "Links To" holds the competitors' names joined by spaces in one field, not list numbers as in
// the table, since the CSV has no numbered list to look them up in.
std::string gapCsvRow(const GapAnswer &answer, const GapRow &r, GraphLevel level)
{
    std::string which;
    for (const std::string &name : linkedNames(answer, r)) {
        which += which.empty() ? "" : " ";
        which += name;
    }
    return csvField(r.name) + ',' + std::to_string(r.rank) + ','
        + (level == GraphLevel::Domain ? std::to_string(r.hosts) + ',' : std::string()) + std::to_string(r.count) + ','
        + csvField(which) + ','
        + (answer.youMissing() ? "Unknown"
                : r.linksYou   ? "Yes"
                               : "No")
        + "\r\n";
}

std::string gapCsv(const GapAnswer &answer, GraphLevel level)
{
    std::string out = gapCsvHead(answer, level);
    for (const GapRow &r : answer.rows)
        out += gapCsvRow(answer, r, level);
    return out;
}

// Unlike the table and the CSV, rows carry "hosts" at both levels, so the shape of the document
// does not depend on the index.
std::string gapJson(const GapAnswer &answer, const IndexInfo &index)
{
    std::string out = "{\"index\":";
    out += indexJson(index);
    out += ",\"scope\":\"" + std::string(scopeName(answer.scope))
        + "\",\"scopeText\":" + jsonString(scopeText(answer.scope, index.level)) + ",\"you\":";
    jsonSite(out, answer.you);
    out += std::string(",\"youMatched\":") + (answer.youMissing() ? "false" : "true");
    out += ",\"them\":[";
    for (std::size_t k = 0; k < answer.them.size(); ++k) {
        if (k)
            out += ',';
        jsonSite(out, answer.them[k]);
    }
    out += "],\"min\":" + std::to_string(answer.minimum) + ",\"limit\":";
    // A limit of 0 is written as null.
    out += answer.limit ? std::to_string(answer.limit) : std::string("null");
    out += ",\"total\":" + std::to_string(answer.total) + ",\"shown\":" + std::to_string(answer.rows.size())
        + ",\"problems\":";
    jsonStrings(out, gapProblems(answer, index.level));
    out += ",\"rows\":[";
    for (std::size_t i = 0; i < answer.rows.size(); ++i) {
        const GapRow &r = answer.rows[i];
        // Each row starts on its own line, with the comma ending the line before; with no rows the
        // array is just [].
        out += i ? ",\n" : "\n";
        out += "{\"name\":" + jsonString(r.name) + ",\"rank\":" + std::to_string(r.rank)
            + ",\"hosts\":" + std::to_string(r.hosts) + ",\"competitors\":" + std::to_string(r.count) + ",\"links\":";
        jsonStrings(out, linkedNames(answer, r));
        // Three states: null says that your site matched no node and the link is unknown, which a
        // reader must not take for false.
        out += std::string(",\"linksYou\":") + (answer.youMissing() ? "null" : r.linksYou ? "true" : "false") + '}';
    }
    out += "]}\n";
    return out;
}

// Both matches are shown, as the site may have different nodes and in-link counts in the two
// graphs. In-links that stayed are only counted in the last line, not listed as rows.
std::string changesTable(const ChangesAnswer &answer, GraphLevel level)
{
    std::string out = headLines(answer.scope, level, changesProblems(answer, level));
    out += "older: " + siteLine(answer.before) + '\n';
    out += "newer: " + siteLine(answer.after) + "\n\n";
    std::vector<std::vector<std::string>> rows;
    rows.reserve(answer.rows.size());
    for (const ChangeRow &r : answer.rows)
        rows.push_back({ shownText(r.name), r.gained ? "gained" : "lost", std::to_string(r.rank) });
    out += table({ "Name", "Change", "Rank" }, { false, false, true }, rows);
    std::size_t gainedShown = 0;
    for (const ChangeRow &r : answer.rows)
        gainedShown += r.gained;
    // A row is either gained or lost, so what is not gained must be lost.
    const std::size_t lostShown = answer.rows.size() - gainedShown;
    // Mentions a cut only when there was one: 1200 gained with 50 in the rows reads "1,200 gained
    // (the first 50 shown)", while 7 of 7 reads "7 gained".
    const auto part = [](quint64 total, std::size_t shown, const char *what) {
        std::string s = number(total) + ' ' + what;
        if (shown < total)
            s += " (the first " + number(shown) + " shown)";
        return s;
    };
    out += '\n' + part(answer.gainedTotal, gainedShown, "gained") + ", " + part(answer.lostTotal, lostShown, "lost")
        + ", " + number(answer.kept) + " kept\n";
    return out;
}

// Gained and lost rows share one list in the answer's order, told apart by the Change column. The
// totals and the kept count are not written here; the table and the JSON have them.
std::string changesCsv(const ChangesAnswer &answer, GraphLevel level)
{
    std::string out = csvHead(answer.scope, level, changesProblems(answer, level)) + "Name,Change,Rank\r\n";
    for (const ChangeRow &r : answer.rows)
        out += csvField(r.name) + ',' + (r.gained ? "Gained" : "Lost") + ',' + std::to_string(r.rank) + "\r\n";
    return out;
}

// The scope text and the problems are worded with the newer index's level, so they fit both sides
// only when the two indexes are of the same level. "gained" and "lost" are full totals and can
// exceed the number of rows when a limit applies.
std::string changesJson(const ChangesAnswer &answer, const IndexInfo &before, const IndexInfo &after)
{
    std::string out = "{\"old\":";
    out += indexJson(before);
    out += ",\"new\":";
    out += indexJson(after);
    out += ",\"scope\":\"" + std::string(scopeName(answer.scope)) + "\",\"scopeText\":"
        + jsonString(scopeText(answer.scope, after.level)) + ",\"bySite\":" + (answer.bySite ? "true" : "false");
    out += ",\"site\":" + jsonString(answer.before.address.toStdString()) + ",\"oldSite\":";
    jsonSite(out, answer.before);
    out += ",\"newSite\":";
    jsonSite(out, answer.after);
    out += ",\"limit\":";
    out += answer.limit ? std::to_string(answer.limit) : std::string("null");
    out += ",\"gained\":" + std::to_string(answer.gainedTotal) + ",\"lost\":" + std::to_string(answer.lostTotal)
        + ",\"kept\":" + std::to_string(answer.kept) + ",\"problems\":";
    jsonStrings(out, changesProblems(answer, after.level));
    out += ",\"rows\":[";
    for (std::size_t i = 0; i < answer.rows.size(); ++i) {
        const ChangeRow &r = answer.rows[i];
        out += i ? ",\n" : "\n";
        out += "{\"name\":" + jsonString(r.name) + ",\"change\":\"" + (r.gained ? "gained" : "lost")
            + "\",\"rank\":" + std::to_string(r.rank) + '}';
    }
    out += "]}\n";
    return out;
}
