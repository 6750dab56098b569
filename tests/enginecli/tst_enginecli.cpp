// A command's declaration drives its parsing, its help and its usage errors; every command of the engine's
// programs lists in its help exactly the options its parser takes.
#include "cli/CommandLine.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

namespace {

// A command with one option of each kind, and two positional arguments of which the second may be left out.
const CommandSpec &sample()
{
    // Built once and returned by reference, so the tests parse, print and refuse against the same
    // declaration. The expected help text and messages further down repeat its words, so a change
    // here has to be carried over there.
    static const CommandSpec spec {
        .program = QStringLiteral("prog"),
        .name = QStringLiteral("cmd"),
        .positional = { QStringLiteral("IN"), QStringLiteral("OUT") },
        .minPositional = 1,
        .maxPositional = 2,
        .countError = QStringLiteral("cmd takes an input"),
        .summary = QStringLiteral("Does a thing."),
        .options = {
            { .name = QStringLiteral("--quiet"), .help = QStringLiteral("say nothing"), .kind = OptionKind::Flag },
            { .name = QStringLiteral("--name"), .valueName = QStringLiteral("NAME"), .help = QStringLiteral("a name"),
                .takes = QStringLiteral("a name") },
            { .name = QStringLiteral("--tag"), .valueName = QStringLiteral("TAG"), .help = QStringLiteral("a tag"),
                .kind = OptionKind::Repeated },
            { .name = QStringLiteral("--wait"), .valueName = QStringLiteral("S"),
                .help = QStringLiteral("seconds\nto wait"), .kind = OptionKind::Number, .low = 1, .high = 60,
                .unit = QStringLiteral("seconds") },
            { .name = QStringLiteral("--from"), .valueName = QStringLiteral("N"), .help = QStringLiteral("start"),
                .kind = OptionKind::Number, .low = -5 },
            { .name = QStringLiteral("--once"), .valueName = QStringLiteral("X"), .help = QStringLiteral("once"),
                .once = true },
            { .name = QStringLiteral("--color"), .valueName = QStringLiteral("C"), .help = QStringLiteral("a color"),
                .takes = QStringLiteral("red or blue"),
                .check = [](const QString &value, QString *why) {
                    // A check can give its own reason or leave it blank. For "green" it sets one
                    // and the error is "green is sold out"; for "pink" it sets none and the error
                    // is built from the takes text, "--color takes red or blue". Both return
                    // false.
                    if (value == QLatin1String("green"))
                        *why = QStringLiteral("green is sold out");
                    return value == QLatin1String("red") || value == QLatin1String("blue");
                } },
        },
    };
    return spec;
}

// A second declaration, for required options and an open number of arguments. An option with a
// missing text must be given, and that text is the error if it is not; maxPositional of -1 sets no
// upper limit. Without a command name the usage line starts with the program alone.
const CommandSpec &required()
{
    static const CommandSpec spec {
        .program = QStringLiteral("prog"),
        .positional = { QStringLiteral("FILE...") },
        .maxPositional = -1,
        .options = {
            { .name = QStringLiteral("--you"), .valueName = QStringLiteral("A"), .help = QStringLiteral("you"),
                .missing = QStringLiteral("name yourself with --you") },
            { .name = QStringLiteral("--them"), .valueName = QStringLiteral("A"), .help = QStringLiteral("them"),
                .kind = OptionKind::Repeated, .missing = QStringLiteral("name them with --them") },
        },
    };
    return spec;
}

// A program to run, and whether its first argument names a command. Those with commands get one
// test row for each command, the others a single row.
struct Program
{
    const char *path;
    bool hasCommands;
};

// The paths are macros that the build has to define as string literals.
const Program kPrograms[] = {
    { QUORVANE_ENGINE, true },
    { QUORVANE_GRAPHGEN, false },
    { QUORVANE_WATGEN, false },
};

// The outcome of one process. The status stays -1 unless the process ended normally, so a crash, a
// timeout or a program that could not be started never looks like an exit status of 0 or 2.
struct Run
{
    int status = -1;
    QString out, err;
};

// Runs a program to its end and collects both outputs. Waiting also fails when the program did not
// start, so that case comes back through the same early return, with empty texts.
Run run(const QString &program, const QStringList &args)
{
    QProcess process;
    process.start(program, args);
    Run result;
    if (!process.waitForFinished(60000)) {
        // The killed process is waited for, so that the QProcess is not destroyed while its child
        // is still running.
        process.kill();
        process.waitForFinished();
        return result;
    }
    // The exit code means nothing after a crash, so it is read only after a normal exit.
    result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// The options a help text explains, one a line in its list of options.
QStringList listedOptions(const QString &help)
{
    // A list rather than a set: an option explained twice shows up twice, and the caller compares
    // sizes to catch that.
    QStringList options;
    // Exactly two spaces and then the dashes mark an entry; from "  --wait S     seconds" it takes
    // "--wait". Continuation lines are indented further and do not match. The multiline option
    // lets ^ match at the start of each line and not just at the start of the text.
    static const QRegularExpression line(QStringLiteral("^  (--[a-z0-9-]+)"), QRegularExpression::MultilineOption);
    for (auto it = line.globalMatch(help); it.hasNext();)
        options << it.next().captured(1);
    return options;
}

// Every option a usage line names.
QSet<QString> usageOptions(const QString &help)
{
    QSet<QString> options;
    // The dashes may not follow a letter or another dash, so a double dash inside a word is not
    // taken for an option, while the bracket in "[--tag TAG]..." is no obstacle.
    static const QRegularExpression word(QStringLiteral("(?<![a-z-])(--[a-z0-9-]+)"));
    for (const QString &line : help.split(u'\n')) {
        // A usage line that was wrapped goes on after seven spaces, the width of "usage: ". Deeply
        // indented help text passes this test too, so an option named in such a line must also be
        // one the help explains.
        if (!line.startsWith(QLatin1String("usage: ")) && !line.startsWith(QLatin1String("       ")))
            continue;
        for (auto it = word.globalMatch(line); it.hasNext();)
            options << it.next().captured(1);
    }
    return options;
}

} // namespace

// The first tests call the parser in this process with the two declarations above. The later ones
// start the real programs and judge them by exit status, output and error text, so those programs
// must be built beforehand.
class TestEngineCli : public QObject
{
    Q_OBJECT

private slots:
    void parses_data();
    void parses();
    void refuses_data();
    void refuses();
    void requiredOptions();
    void undeclaredLookupThrows();
    void helpFromTheDeclaration();
    void usageErrorShowsTheCommandsUsage();
    void everyCommandListsWhatItTakes_data();
    void everyCommandListsWhatItTakes();
    void declaredRefusals_data();
    void declaredRefusals();
};

void TestEngineCli::parses_data()
{
    // Each row gives the arguments, the positional ones that must remain, one option to look up
    // and the values it must hold. An empty list of values means that the option was not given.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("positional");
    QTest::addColumn<QString>("option");
    QTest::addColumn<QStringList>("values");
    QTest::newRow("one positional") << QStringList { "a" } << QStringList { "a" } << "--quiet" << QStringList {};
    // A flag that was given holds one empty value, which is what tells it apart from a flag left
    // out, whose list is empty.
    QTest::newRow("flag") << QStringList { "--quiet", "a", "b" } << QStringList { "a", "b" } << "--quiet"
                          << QStringList { "" };
    QTest::newRow("value after") << QStringList { "a", "--name", "x" } << QStringList { "a" } << "--name"
                                 << QStringList { "x" };
    // The name ends at the first equals sign, and later ones belong to the value: "--name=x=y"
    // gives "x=y".
    QTest::newRow("value after =") << QStringList { "--name=x=y", "a" } << QStringList { "a" } << "--name"
                                   << QStringList { "x=y" };
    // A value is the next argument whatever it looks like: a negative number is not an option.
    QTest::newRow("value like an option")
        << QStringList { "a", "--from", "-3" } << QStringList { "a" } << "--from" << QStringList { "-3" };
    QTest::newRow("repeated kept in order") << QStringList { "--tag", "t2", "a", "--tag", "t1" } << QStringList { "a" }
                                            << "--tag" << QStringList { "t2", "t1" };
    // Both ends of the range 1 to 60 are allowed. The option is not marked as once, so giving it
    // twice is no error and both values are kept in order.
    QTest::newRow("number at its bounds") << QStringList { "--wait", "60", "a", "--wait", "1" } << QStringList { "a" }
                                          << "--wait" << QStringList { "60", "1" };
    QTest::newRow("checked value") << QStringList { "a", "--color", "blue" } << QStringList { "a" } << "--color"
                                   << QStringList { "blue" };
    // A lone dash is a positional argument (standard input, for many programs).
    QTest::newRow("lone dash") << QStringList { "-" } << QStringList { "-" } << "--quiet" << QStringList {};
}

void TestEngineCli::parses()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, positional);
    QFETCH(QString, option);
    QFETCH(QStringList, values);
    const Result<CommandArgs> parsed = parseArguments(sample(), args);
    // The error is read only if there is one, since a result that parsed has none to give.
    QVERIFY2(parsed.ok(), parsed.ok() ? "" : parsed.error().what.c_str());
    QCOMPARE(parsed->positional(), positional);
    QCOMPARE(parsed->values(option), values);
    // Ties has() to values(): the option counts as given exactly when it holds at least one value,
    // even an empty one as for a flag.
    QCOMPARE(parsed->has(option), !values.isEmpty());
}

void TestEngineCli::refuses_data()
{
    // Each row breaks one rule of the sample declaration. The expected text is the bare reason,
    // without the program and command that the programs themselves print in front of it.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("why");
    // No argument at all is fewer than minPositional, which gives the declaration's own
    // countError. One more than maxPositional, in the next row, is reported by naming the surplus
    // argument instead.
    QTest::newRow("nothing") << QStringList {} << "cmd takes an input";
    QTest::newRow("one too many") << QStringList { "a", "b", "c" } << "unexpected argument \"c\"";
    QTest::newRow("unknown option") << QStringList { "a", "--fast" } << "unknown option \"--fast\"";
    // The value is left out of the message, so "--fast=1" is reported as "--fast", just like the
    // row before.
    QTest::newRow("unknown option with =") << QStringList { "a", "--fast=1" } << "unknown option \"--fast\"";
    // One dash is enough to make an argument an option; the lone "-" is the exception, as the
    // parsing rows show.
    QTest::newRow("single dash option") << QStringList { "a", "-q" } << "unknown option \"-q\"";
    QTest::newRow("value missing at the end") << QStringList { "a", "--name" } << "--name takes a name";
    QTest::newRow("empty value") << QStringList { "a", "--name", "" } << "--name takes a name";
    // A value of blanks counts as no value and gets the same message as one left out.
    QTest::newRow("blank value") << QStringList { "a", "--name", "  " } << "--name takes a name";
    // The tag option declares no takes text, so the message falls back on "a value".
    QTest::newRow("default takes") << QStringList { "a", "--tag" } << "--tag takes a value";
    QTest::newRow("flag with a value") << QStringList { "a", "--quiet=yes" } << "--quiet takes no value";
    QTest::newRow("number below") << QStringList { "a", "--wait", "0" } << "--wait takes 1 to 60 seconds";
    QTest::newRow("number above") << QStringList { "a", "--wait", "61" } << "--wait takes 1 to 60 seconds";
    // The whole value has to be a number; the leading 5 of "5s" is not accepted on its own.
    QTest::newRow("not a number") << QStringList { "a", "--wait", "5s" } << "--wait takes 1 to 60 seconds";
    // With a lower bound alone the message names just that end, "a number from -5", and no unit
    // since none is declared.
    QTest::newRow("open range") << QStringList { "a", "--from", "-6" } << "--from takes a number from -5";
    QTest::newRow("given twice") << QStringList { "a", "--once", "x", "--once", "y" } << "--once is given once";
    QTest::newRow("check, its takes") << QStringList { "a", "--color", "pink" } << "--color takes red or blue";
    QTest::newRow("check, its reason") << QStringList { "a", "--color", "green" } << "green is sold out";
}

void TestEngineCli::refuses()
{
    QFETCH(QStringList, args);
    QFETCH(QString, why);
    const Result<CommandArgs> parsed = parseArguments(sample(), args);
    QVERIFY(!parsed.ok());
    // Compared as a whole, so an addition to a message breaks these rows as surely as a change of
    // its wording.
    QCOMPARE(QString::fromStdString(parsed.error().what), why);
    QCOMPARE(parsed.error().kind, ErrorKind::Usage);
    // Usage errors end in exit status 2, the number the tests on the real programs expect as well.
    QCOMPARE(exitStatus(parsed.error()), 2);
}

void TestEngineCli::requiredOptions()
{
    // Neither option is given, and the error is about --you, the one declared first. Once it is
    // there, the next call gets the message for --them.
    Result<CommandArgs> parsed = parseArguments(required(), { QStringLiteral("f1") });
    QVERIFY(!parsed.ok());
    QCOMPARE(QString::fromStdString(parsed.error().what), QStringLiteral("name yourself with --you"));
    parsed = parseArguments(required(), { QStringLiteral("--you"), QStringLiteral("me") });
    QVERIFY(!parsed.ok());
    QCOMPARE(QString::fromStdString(parsed.error().what), QStringLiteral("name them with --them"));
    // Options and files are mixed, and --them comes before --you: the order on the command line
    // does not matter for options, while the positional arguments keep theirs.
    parsed = parseArguments(required(),
        { QStringLiteral("f1"), QStringLiteral("--them"), QStringLiteral("b"), QStringLiteral("--you"),
            QStringLiteral("me"), QStringLiteral("f2"), QStringLiteral("f3") });
    QVERIFY(parsed.ok());
    QCOMPARE(parsed->positional(), QStringList({ "f1", "f2", "f3" }));
    QCOMPARE(parsed->value(QStringLiteral("--you")), QStringLiteral("me"));
    // Required options stand without brackets. One that may be repeated is shown once plain and
    // once in brackets with dots, meaning one or more.
    QCOMPARE(required().usageLines(), QStringLiteral("usage: prog FILE... --you A --them A [--them A]...\n"));
}

void TestEngineCli::undeclaredLookupThrows()
{
    const Result<CommandArgs> parsed = parseArguments(sample(), { QStringLiteral("a") });
    QVERIFY(parsed.ok());
    // The name is misspelt on purpose. Asking for an option that the declaration does not have is
    // a mistake in the program, so it throws instead of answering that the option was not given.
    QVERIFY_THROWS_EXCEPTION(std::logic_error, parsed->has(QStringLiteral("--nmae")));
    // A declared option that was not given returns the caller's default and does not throw.
    QCOMPARE(parsed->number(QStringLiteral("--wait"), 7), 7);
    QCOMPARE(parsed->value(QStringLiteral("--name"), QStringLiteral("dflt")), QStringLiteral("dflt"));
}

void TestEngineCli::helpFromTheDeclaration()
{
    // The help texts line up after the longest entry: "--name NAME" has 11 characters, and with 2
    // spaces before and 2 after it the texts start 15 characters in. The second line of the --wait
    // help is indented by the same 15. Optional options are in brackets, and OUT is printed as
    // declared even though it may be left out.
    QCOMPARE(sample().help(),
        QStringLiteral("usage: prog cmd IN OUT [--quiet] [--name NAME] [--tag TAG]... [--wait S] [--from N] [--once X] "
                       "[--color C]\n"
                       "  Does a thing.\n"
                       "  --quiet      say nothing\n"
                       "  --name NAME  a name\n"
                       "  --tag TAG    a tag\n"
                       "  --wait S     seconds\n"
                       "               to wait\n"
                       "  --from N     start\n"
                       "  --once X     once\n"
                       "  --color C    a color\n"));
}

void TestEngineCli::usageErrorShowsTheCommandsUsage()
{
    // The reason first, then the usage and the options, on stderr; the status of a usage error.
    QProcess self;
    // The unknown option comes first and the argument "x" after it, so nothing but the option can
    // be at fault; "x" need not exist.
    self.start(
        QStringLiteral(QUORVANE_ENGINE), { QStringLiteral("check"), QStringLiteral("--deep"), QStringLiteral("x") });
    QVERIFY(self.waitForFinished(60000));
    QCOMPARE(self.exitCode(), 2);
    // Standard output stays empty on a usage error, so a script that reads it never takes the
    // usage text for results.
    QCOMPARE(self.readAllStandardOutput(), QByteArray());
    const QString err = QString::fromUtf8(self.readAllStandardError());
    QVERIFY2(err.startsWith(QLatin1String("quorvane-engine check: unknown option \"--deep\"\nusage: quorvane-engine "
                                          "check INDEX-FOLDER\n  Reads")),
        qPrintable(err));
}

void TestEngineCli::everyCommandListsWhatItTakes_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("command");
    for (const Program &program : kPrograms) {
        if (!program.hasCommands) {
            // A program without commands gets one row, named after its file, with an empty
            // command.
            QTest::newRow(QFileInfo(QString::fromUtf8(program.path)).fileName().toUtf8().constData())
                << QString::fromUtf8(program.path) << QString();
            continue;
        }
        // The commands are the ones the program's own list of them names.
        const Run help = run(QString::fromUtf8(program.path), { QStringLiteral("--help") });
        QCOMPARE(help.status, 0);
        // Matches the first usage line and those aligned under it, and captures the word after the
        // program's name. A command may appear on several lines, so repeated names are dropped
        // below.
        static const QRegularExpression usage(
            QStringLiteral("^(?:usage:|      ) quorvane-engine ([a-z]+)\\b"), QRegularExpression::MultilineOption);
        QStringList commands;
        for (auto it = usage.globalMatch(help.out); it.hasNext();) {
            const QString name = it.next().captured(1);
            if (!commands.contains(name))
                commands << name;
        }
        // Guards against a change in the help's layout that the expression no longer matches:
        // without commands there would be no rows, and the test would check nothing for this
        // program.
        QVERIFY2(commands.contains(QLatin1String("index")) && commands.contains(QLatin1String("fetch")),
            qPrintable(help.out));
        for (const QString &command : std::as_const(commands))
            QTest::newRow(qPrintable(command)) << QString::fromUtf8(program.path) << command;
    }
}

void TestEngineCli::everyCommandListsWhatItTakes()
{
    QFETCH(QString, program);
    QFETCH(QString, command);
    // For a program without commands nothing goes in front of the options; an empty string would
    // be passed on as an argument of its own.
    const QStringList lead = command.isEmpty() ? QStringList() : QStringList { command };
    const Run help = run(program, lead + QStringList { QStringLiteral("--help") });
    QCOMPARE(help.status, 0);
    // Help that was asked for goes to standard output with status 0, unlike the usage shown with
    // an error, which goes to standard error with status 2.
    QCOMPARE(help.err, QString());
    const QStringList listed = listedOptions(help.out);
    // Long usage lines are wrapped for a terminal, under the command's first argument.
    for (const QString &line : help.out.split(u'\n'))
        QVERIFY2(line.size() <= 118, qPrintable(line));
    // Each option explained once; the usage lines name no option that is not explained.
    QCOMPARE(QSet<QString>(listed.begin(), listed.end()).size(), listed.size());
    // What remains after taking away the explained options are those that a usage line names and
    // the list does not explain; there must be none.
    QSet<QString> named = usageOptions(help.out);
    QVERIFY2(named.subtract(QSet<QString>(listed.begin(), listed.end())).isEmpty(),
        qPrintable(QStringList(named.begin(), named.end()).join(u' ')));
    // Every explained option is taken: given last without its value (or alone, for a flag) it is a usage error
    // of that option or of what else is missing, never an unknown one; and nothing starts.
    for (const QString &option : listed) {
        const Run given = run(program, lead + QStringList { option });
        // Status 2 also shows that the command did not start, or hang: a timeout would have come
        // back as -1.
        QCOMPARE(given.status, 2);
        QVERIFY2(!given.err.contains(QLatin1String("unknown option")), qPrintable(option + u' ' + given.err));
        QVERIFY2(given.err.contains(QLatin1String("\nusage: ")), qPrintable(given.err));
    }
    // And one the help does not explain is refused.
    const Run unknown = run(program, lead + QStringList { QStringLiteral("--no-such-option"), QStringLiteral("x") });
    // The counterpart of the loop above: it shows that the parser does tell options apart, without
    // which the absence of "unknown option" there would prove little.
    QCOMPARE(unknown.status, 2);
    QVERIFY2(unknown.err.contains(QLatin1String("unknown option \"--no-such-option\"")), qPrintable(unknown.err));
    QCOMPARE(unknown.out, QString());
}

// What the programs' own declarations refuse, each before anything is read or written.
void TestEngineCli::declaredRefusals_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("why");
    // The arguments in the rows are placeholders such as "i" or "l" that do not exist in the
    // folder the program runs in. The refusal has to come from the declaration, before the program
    // looks for them.
    const QString engine = QStringLiteral(QUORVANE_ENGINE);
    const QString graphgen = QStringLiteral(QUORVANE_GRAPHGEN);
    const QString watgen = QStringLiteral(QUORVANE_WATGEN);
    QTest::newRow("serve, a timeout of 0") << engine << QStringList { "serve", "i", "--request-timeout", "0" }
                                           << "quorvane-engine serve: --request-timeout takes 1 to 3600 seconds";
    QTest::newRow("serve, scope") << engine << QStringList { "serve", "i", "--scope=host" }
                                  << "quorvane-engine serve: --scope takes node, site or domain";
    QTest::newRow("serve, archive host")
        << engine << QStringList { "serve", "i", "--archive-host", "ftp://x" }
        << "quorvane-engine serve: the archive host \"ftp://x\" is not an http(s) address";
    // The -1 is taken as the value of --retry-wait and then refused by its range, not mistaken for
    // an unknown option.
    QTest::newRow("fetch, a negative wait") << engine << QStringList { "fetch", "l", "f", "--retry-wait", "-1" }
                                            << "quorvane-engine fetch: --retry-wait takes 0 to 600000 milliseconds";
    // Zero itself is outside the range here, while 100 is still inside, hence the wording "above
    // 0, at most 100".
    QTest::newRow("fetch, sample 0") << engine << QStringList { "fetch", "l", "f", "--sample", "0" }
                                     << "quorvane-engine fetch: --sample takes a percentage above 0, at most 100";
    QTest::newRow("pages, base") << engine << QStringList { "pages", "s", "i", "--site", "a.com", "--base", "ftp://x" }
                                 << "quorvane-engine pages: --base: ftp://x: only http and https addresses are fetched";
    QTest::newRow("pages, scope") << engine << QStringList { "pages", "s", "i", "--scope", "node" }
                                  << "quorvane-engine pages: --scope takes exact, site or domain";
    QTest::newRow("gap, you twice") << engine << QStringList { "gap", "i", "--you", "a.com", "--you", "b.com" }
                                    << "quorvane-engine gap: --you is given once";
    // Eleven names, one more than the limit. Each value is fine by itself, so the count of the
    // repeated option is what gets refused.
    QTest::newRow("gap, eleven competitors")
        << engine
        << QStringList { "gap", "i", "--you", "y.com", "--them", "1.com", "--them", "2.com", "--them", "3.com",
               "--them", "4.com", "--them", "5.com", "--them", "6.com", "--them", "7.com", "--them", "8.com", "--them",
               "9.com", "--them", "10.com", "--them", "11.com" }
        << "quorvane-engine gap: name 1 to 10 competitors with --them";
    // Neither --you nor --them is given, yet the message is about the format: a bad value is
    // reported ahead of anything left out.
    QTest::newRow("gap, format") << engine << QStringList { "gap", "i", "--format", "xml" }
                                 << "quorvane-engine gap: --format takes table, csv or json";
    QTest::newRow("changes, site twice") << engine << QStringList { "changes", "a", "b", "--site", "x", "--site", "y" }
                                         << "quorvane-engine changes: --site is given once";
    QTest::newRow("index, too many") << engine << QStringList { "index", "r", "i", "j" }
                                     << "quorvane-engine index: unexpected argument \"j\"";
    // With no command chosen, the message starts with the program's name alone.
    QTest::newRow("no command") << engine << QStringList {} << "quorvane-engine: name a command";
    QTest::newRow("graphgen, no folder") << graphgen << QStringList { "--nodes", "5" }
                                         << "quorvane-graphgen: name the folder to write the release into";
    QTest::newRow("graphgen, level") << graphgen << QStringList { "--level", "page", "out" }
                                     << "quorvane-graphgen: --level takes host or domain";
    QTest::newRow("graphgen, gzip level")
        << graphgen << QStringList { "--gzip-level", "10", "out" } << "quorvane-graphgen: --gzip-level takes 0 to 9";
    // The value lacks the colon and count. The split is at the last colon, so a name could contain
    // one itself.
    QTest::newRow("graphgen, site without a count")
        << graphgen << QStringList { "--site", "com.example", "out" }
        << "quorvane-graphgen: --site takes REVERSED-NAME:LINKS, a name and a whole number after its last colon";
    QTest::newRow("graphgen, two folders")
        << graphgen << QStringList { "out", "more" } << "quorvane-graphgen: unexpected argument \"more\"";
    QTest::newRow("watgen, a share over 1") << watgen << QStringList { "--external", "1.5", "out" }
                                            << "quorvane-watgen: --external takes a share from 0 to 1";
    // The count is there but the name before the colon is empty, which is refused like a value of
    // the wrong form.
    QTest::newRow("watgen, site without a name")
        << watgen << QStringList { "--site", ":5", "out" } << "quorvane-watgen: --site takes HOST:PAGES";
}

void TestEngineCli::declaredRefusals()
{
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(QString, why);
    QTemporaryDir dir;
    QProcess process;
    // An empty folder of its own, so that a relative name such as "out" would be created here and
    // show up in the listing at the end.
    process.setWorkingDirectory(dir.path());
    process.start(program, args);
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 2);
    const QString err = QString::fromUtf8(process.readAllStandardError());
    // The reason has to open the text, with the program and its command in front; the usage
    // follows on a later line.
    QVERIFY2(err.startsWith(why), qPrintable(err));
    QVERIFY2(err.contains(QLatin1String("\nusage: ")), qPrintable(err));
    QCOMPARE(process.readAllStandardOutput(), QByteArray());
    // Refused before anything was made.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

// Gives the test a main() without a GUI; the moc output below is needed because the Q_OBJECT class
// is declared in this source file.
QTEST_GUILESS_MAIN(TestEngineCli)
#include "tst_enginecli.moc"
