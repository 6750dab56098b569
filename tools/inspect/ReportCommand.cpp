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

namespace {

QByteArray reportJson(const ReportContents &c, bool ok, const QString &error)
{
    const int n = c.HeaderValuesRead;
    auto text = [n](int index, const QString &value) { return Json::string(n > index ? value : QString()); };
    auto state = [n](int index, qint16 value) { return n > index ? Json::number(value) : QByteArray("null"); };
    QList<QByteArray> records;
    for (const LinkRecord &r : c.Records) {
        records << Json::Object()
                       .add("url", Json::string(r.URL))
                       .add("pageRank", Json::number(r.PageRank))
                       .add("isYours", Json::boolean(r.IsYours))
                       .compact();
    }
    return Json::Object()
        .add("ok", Json::boolean(ok))
        .add("error", Json::string(error))
        .add("yourUrl", text(0, c.YourURL))
        .add("competitorUrl", text(1, c.Competitor))
        .add("yourTag", text(2, c.YourTag))
        .add("yourState", state(3, c.YourState))
        .add("competitorTag", text(4, c.CompTag))
        .add("competitorState", state(5, c.CompState))
        .add("records", Json::array(records))
        .pretty();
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
    const QByteArray bytes = output == Output::Html ? HtmlReport::toBytes(contents)
        : output == Output::Csv                     ? CsvReport::toBytes(contents)
                                                    : ReportFile::toBytes(contents);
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
    writeStdout(reportJson(contents, status == 0, error));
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
