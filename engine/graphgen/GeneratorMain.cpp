/*
 * Runs a generator's command line, answering help before parsing so that incomplete arguments
 * can't hide it, and splits site values with siteCount, which also serves as the check in
 * siteOption.
 */
#include "graphgen/GeneratorMain.h"

#include <QCoreApplication>

int generatorMain(
    int argc, char **argv, const CommandSpec &spec, const std::function<int(const CommandArgs &)> &generate)
{
    // Must exist before arguments() is called, which reads from it.
    const QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (asksForHelp(args)) {
        std::fputs(spec.help().toUtf8().constData(), stdout);
        return 0;
    }
    Result<CommandArgs> parsed = parseArguments(spec, args);
    if (!parsed)
        return usageError(spec, parsed.error());
    return generate(*parsed);
}

bool siteCount(const QString &value, std::pair<std::string, quint64> *site)
{
    const qsizetype colon = value.lastIndexOf(u':');
    bool ok = false;
    // No colon (-1) or an empty name (0) leaves ok false; "a:b:12" gives "a:b" and 12. On failure
    // *site stays untouched.
    const quint64 count = colon > 0 ? value.mid(colon + 1).toULongLong(&ok) : 0;
    if (!ok)
        return false;
    *site = { value.left(colon).toStdString(), count };
    return true;
}

OptionSpec siteOption(const QString &valueName, const QString &help)
{
    return { .name = QStringLiteral("--site"),
        .valueName = valueName,
        .help = help,
        .kind = OptionKind::Repeated,
        .takes = valueName + QStringLiteral(", a name and a whole number after its last colon"),
        .check = [](const QString &value, QString *) {
            std::pair<std::string, quint64> site;
            return siteCount(value, &site);
        } };
}
