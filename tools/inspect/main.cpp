// quorvane-inspect: diagnostics shipped beside the program, one subcommand per task.
#include "Commands.h"

#include <QCoreApplication>

namespace {

struct Subcommand
{
    const char *name;
    int (*run)(const QStringList &args);
    const char *synopsis;
};

// One line per subcommand.
constexpr Subcommand Subcommands[] = {
    { "page", runPageCommand, "page [--utf8] FILE    parse a results page or googleparse.log, print it as JSON" },
    { "encode", runEncodeCommand, "encode TEXT           print TEXT encoded as the program puts it into a query" },
    { "report", runReportCommand, "report FILE           read a report file as Open does, print it as JSON" },
    { "resave", runResaveCommand, "resave FILE OUT       read a report file and write it to OUT as Save does" },
    { "html", runHtmlCommand, "html FILE OUT         write the HTML report of a report file to OUT" },
    { "csv", runCsvCommand, "csv FILE OUT          write the CSV export of a report file to OUT" },
};

QString usage()
{
    QString text = QStringLiteral("usage: quorvane-inspect COMMAND [ARGS...]\ncommands:");
    for (const Subcommand &c : Subcommands)
        text += QStringLiteral("\n  ") + QString::fromUtf8(c.synopsis);
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (!args.isEmpty() && (args.first() == u"--help" || args.first() == u"-h")) {
        writeStdout((usage() + u'\n').toLocal8Bit());
        return 0;
    }
    if (args.isEmpty()) {
        writeStderr(usage());
        return 2;
    }
    const QString name = args.takeFirst();
    for (const Subcommand &c : Subcommands) {
        if (name == QLatin1StringView(c.name))
            return c.run(args);
    }
    writeStderr(QStringLiteral("unknown command ") + name + u'\n' + usage());
    return 2;
}
