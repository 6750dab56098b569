// quorvane-inspect report FILE | resave FILE OUT | html FILE OUT | csv FILE OUT: shows a report file the way Open
// reads it, and writes it again with Save's writer or as the HTML or CSV export, to check a report by hand.
#include "Commands.h"
#include "Json.h"
#include "core/RegularFile.h"
#include "core/SafeSave.h"
#include "reports/CsvReport.h"
#include "reports/HtmlReport.h"
#include "reports/ReportFile.h"

#include <QFile>
#include <charconv>
#include <cstring>
#include <vector>

namespace {

// Prints the report as JSON in the layout of Json::Object::pretty, the records one a line. Written to
// stdout a piece at a time: a million records made a 70 MB text copied whole several times, and
// printing took four times as long as the reading.
void printReportJson(const ReportContents &c, bool ok, const QString &error)
{
    const int n = c.HeaderValuesRead;
    QByteArray out;
    out.reserve(1 << 20);
    auto field = [&](const char *key, const QByteArray &json) {
        out += "  \"";
        out += key;
        out += "\": ";
        out += json;
        out += ",\n";
    };
    auto text = [&](const char *key, int index, const QString &value) {
        out += "  \"";
        out += key;
        out += "\": ";
        Json::appendString(out, index < 0 || n > index ? QStringView(value) : QStringView());
        out += ",\n";
    };
    auto state = [n](int index, qint16 value) { return n > index ? Json::number(value) : QByteArray("null"); };
    out += "{\n";
    field("ok", Json::boolean(ok));
    text("error", -1, error);
    text("yourUrl", 0, c.YourURL);
    text("competitorUrl", 1, c.Competitor);
    text("yourTag", 2, c.YourTag);
    field("yourState", state(3, c.YourState));
    text("competitorTag", 4, c.CompTag);
    field("competitorState", state(5, c.CompState));
    if (c.Records.empty()) {
        out += "  \"records\": []\n}\n";
        writeStdout(out);
        return;
    }
    out += "  \"records\": [\n";
    writeStdout(out);
    // Each record is put straight into a buffer of bytes that is written out whenever it is nearly full.
    std::vector<char> buffer(size_t(1) << 20);
    char *const begin = buffer.data();
    char *const end = begin + buffer.size();
    char *d = begin;
    auto put = [&d]<size_t N>(const char(&literal)[N]) {
        std::memcpy(d, literal, N - 1);
        d += N - 1;
    };
    QByteArray special;
    for (size_t i = 0; i < c.Records.size(); ++i) {
        const LinkRecord &r = c.Records[i];
        // A URL of plain ASCII is copied as it is; any other goes through the general string writer.
        const qsizetype worst = r.URL.size() * 12 + 80;
        if (end - d < worst) {
            writeStdout(QByteArrayView(begin, d - begin));
            d = begin;
        }
        put("    {\"url\": \"");
        const char16_t *u = QStringView(r.URL).utf16();
        const qsizetype units = r.URL.size();
        qsizetype k = 0;
        while (k < units && u[k] >= 0x20 && u[k] < 0x80 && u[k] != u'"' && u[k] != u'\\')
            *d++ = char(u[k++]);
        if (k < units) {
            d -= k + 1; // back to the opening quote: the general writer puts the whole string
            special.clear();
            Json::appendString(special, r.URL);
            if (end - d < special.size() + 80) {
                writeStdout(QByteArrayView(begin, d - begin));
                d = begin;
                writeStdout(special);
            } else {
                std::memcpy(d, special.constData(), size_t(special.size()));
                d += special.size();
            }
        } else {
            *d++ = '"';
        }
        put(", \"pageRank\": ");
        d = std::to_chars(d, d + 12, r.PageRank).ptr;
        if (r.IsYours)
            put(", \"isYours\": true}");
        else
            put(", \"isYours\": false}");
        if (i + 1 < c.Records.size())
            put(",\n");
        else
            put("\n");
    }
    writeStdout(QByteArrayView(begin, d - begin));
    out.clear();
    out += "  ]\n}\n";
    writeStdout(out);
}

// 0 read, 1 the file is no valid report (error says why), 2 it cannot be opened (reported on stderr).
int readReport(const QString &path, ReportContents &contents, QString &error)
{
    QFile file;
    QString reason;
    if (!RegularFile::openForReading(path, file, &reason)) {
        writeStderr(QStringLiteral("cannot read %1: %2").arg(path, reason));
        return 2;
    }
    return ReportFile::read(file, contents, &error) ? 0 : 1;
}

enum class Output
{
    Report,
    Html,
    Csv,
};

int writeOut(const char *command, const QString &in, const QString &out, Output output)
{
    ReportContents contents;
    QString error;
    if (const int status = readReport(in, contents, error)) {
        if (status == 1)
            writeStderr(QStringLiteral("%1: %2 is no valid report: %3").arg(QLatin1String(command), in, error));
        return status;
    }
    QByteArray bytes;
    if (output == Output::Html)
        bytes = HtmlReport::toBytes(contents);
    else if (output == Output::Csv)
        bytes = CsvReport::toBytes(contents);
    else if (!ReportFile::encode(contents, bytes, &error)) {
        writeStderr(QStringLiteral("cannot write %1: %2").arg(out, error));
        return 2;
    }
    if (!SafeSave::writeFile(out, bytes, &error)) {
        writeStderr(QStringLiteral("cannot write %1: %2").arg(out, error));
        return 2;
    }
    return 0;
}

} // namespace

int runReportCommand(const QStringList &args)
{
    if (args.size() != 1 || args.first().startsWith(u"--")) {
        writeStderr(QStringLiteral("usage: quorvane-inspect report FILE"));
        return 2;
    }
    ReportContents contents;
    QString error;
    const int status = readReport(args.first(), contents, error);
    if (status == 2)
        return status;
    printReportJson(contents, status == 0, error);
    return status;
}

int runResaveCommand(const QStringList &args)
{
    if (args.size() != 2) {
        writeStderr(QStringLiteral("usage: quorvane-inspect resave FILE OUT"));
        return 2;
    }
    return writeOut("resave", args[0], args[1], Output::Report);
}

int runHtmlCommand(const QStringList &args)
{
    if (args.size() != 2) {
        writeStderr(QStringLiteral("usage: quorvane-inspect html FILE OUT"));
        return 2;
    }
    return writeOut("html", args[0], args[1], Output::Html);
}

int runCsvCommand(const QStringList &args)
{
    if (args.size() != 2) {
        writeStderr(QStringLiteral("usage: quorvane-inspect csv FILE OUT"));
        return 2;
    }
    return writeOut("csv", args[0], args[1], Output::Csv);
}
