/*
 * Checks how engine failures are worded, turned into exit and HTTP statuses, printed, and grouped
 * when many are found. Where a test has a table, its _data slot fills the rows and QTest runs the
 * slot of the same name once per row, which builds an EngineError from the columns and compares
 * the outcome with the expected text or number. The printing tests write to a temporary file and
 * read the bytes back, so the exact layout, line ends included, is part of what is checked. The
 * slots share no state, so one can run without the others.
 */
#include "error/EngineError.h"
#include "error/Findings.h"

#include <QTest>
#include <cerrno>
#include <memory>

// Lets ErrorKind be a column type of the QTest tables below, which carry their cells as
// meta-types.
Q_DECLARE_METATYPE(ErrorKind)

class TestEngineError : public QObject
{
    Q_OBJECT

private slots:
    void message_data();
    void message();
    void statuses_data();
    void statuses();
    void errnoKinds_data();
    void errnoKinds();
    void readErrorIsTheType();
    void result();
    void reportPrintsAndExits();
    void findingsGroup_data();
    void findingsGroup();
    void findingsBeyondTheKinds();
};

void TestEngineError::message_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("at");
    QTest::addColumn<quint64>("position");
    QTest::addColumn<int>("sysErrno");
    QTest::addColumn<QString>("hint");
    QTest::addColumn<QString>("expected");

    // The place travels as an int column and is cast back in message(), so ErrorAt needs no
    // meta-type of its own.
    const int nowhere = int(ErrorAt::Nowhere);
    QTest::newRow("message alone") << QString() << nowhere << quint64(0) << 0 << QString() << "bad";
    // The position 7 is given but must not appear: without a file name there is nothing for the
    // line number to belong to.
    QTest::newRow("a place without a file is not printed")
        << QString() << int(ErrorAt::Line) << quint64(7) << 0 << QString() << "bad";
    QTest::newRow("file") << "a.gz" << nowhere << quint64(0) << 0 << QString() << "a.gz: bad";
    QTest::newRow("line") << "a.gz" << int(ErrorAt::Line) << quint64(12) << 0 << QString() << "a.gz line 12: bad";
    QTest::newRow("byte") << "a.gz" << int(ErrorAt::Byte) << quint64(4096) << 0 << QString()
                          << "a.gz at byte 4096: bad";
    QTest::newRow("numbered part") << "names block" << int(ErrorAt::Item) << quint64(3) << 0 << QString()
                                   << "names block 3: bad";
    QTest::newRow("line zero is still a line")
        << "a.gz" << int(ErrorAt::Line) << quint64(0) << 0 << QString() << "a.gz line 0: bad";
    QTest::newRow("hint") << QString() << nowhere << quint64(0) << 0 << "build it again"
                          << "bad; build it again";
    // Fixes the order of the parts: place, message, system error text in parentheses, then the
    // hint after a semicolon.
    QTest::newRow("everything") << "idx" << int(ErrorAt::Byte) << quint64(1) << ENOSPC << "free some space"
                                << "idx at byte 1: bad (" + qt_error_string(ENOSPC) + "); free some space";
}

void TestEngineError::message()
{
    QFETCH(QString, file);
    QFETCH(int, at);
    QFETCH(quint64, position);
    QFETCH(int, sysErrno);
    QFETCH(QString, hint);
    QFETCH(QString, expected);

    // The kind is the same for each row and no expected text mentions it: errorText words the
    // place and the message, not the kind.
    EngineError error = EngineError::make(ErrorKind::Io, QStringLiteral("bad"), hint);
    error.in(file);
    error.at = ErrorAt(at);
    error.position = position;
    error.sysErrno = sysErrno;
    QCOMPARE(errorText(error), expected);
    // The std::string form must give the same words as the QString form, so the two cannot drift
    // apart.
    QCOMPARE(QString::fromStdString(errorMessage(error)), expected);
}

void TestEngineError::statuses_data()
{
    QTest::addColumn<ErrorKind>("kind");
    QTest::addColumn<int>("exit");
    QTest::addColumn<int>("http");
    QTest::addColumn<QString>("name");

    // Usage is the one kind that exits with 2; the others exit with 1. The HTTP statuses split
    // further: 400 and 404 for the request, 502 for the network, 503 for busy, interrupted and out
    // of memory, 500 for the rest.
    QTest::newRow("usage") << ErrorKind::Usage << 2 << 400 << "usage";
    QTest::newRow("not found") << ErrorKind::NotFound << 1 << 404 << "not found";
    QTest::newRow("io") << ErrorKind::Io << 1 << 500 << "input/output";
    QTest::newRow("damaged") << ErrorKind::Damaged << 1 << 500 << "damaged";
    QTest::newRow("format") << ErrorKind::Format << 1 << 500 << "format";
    QTest::newRow("old format") << ErrorKind::OldFormat << 1 << 500 << "old format";
    QTest::newRow("network") << ErrorKind::Network << 1 << 502 << "network";
    QTest::newRow("busy") << ErrorKind::Busy << 1 << 503 << "busy";
    QTest::newRow("interrupted") << ErrorKind::Interrupted << 1 << 503 << "interrupted";
    QTest::newRow("out of memory") << ErrorKind::OutOfMemory << 1 << 503 << "out of memory";
    QTest::newRow("internal") << ErrorKind::Internal << 1 << 500 << "internal";
}

void TestEngineError::statuses()
{
    QFETCH(ErrorKind, kind);
    QFETCH(int, exit);
    QFETCH(int, http);
    QFETCH(QString, name);

    const EngineError error = EngineError::make(kind, QStringLiteral("x"));
    QCOMPARE(exitStatus(error), exit);
    QCOMPARE(httpStatus(error), http);
    QCOMPARE(QString::fromLatin1(kindName(kind)), name);
}

void TestEngineError::errnoKinds_data()
{
    QTest::addColumn<int>("sysErrno");
    QTest::addColumn<ErrorKind>("kind");

    QTest::newRow("ENOENT") << ENOENT << ErrorKind::NotFound;
    QTest::newRow("ENOMEM") << ENOMEM << ErrorKind::OutOfMemory;
    QTest::newRow("EINTR") << EINTR << ErrorKind::Interrupted;
    // An errno without a kind of its own falls back to Io; the exact number stays in sysErrno, as
    // errnoKinds() checks.
    QTest::newRow("EACCES") << EACCES << ErrorKind::Io;
    QTest::newRow("EIO") << EIO << ErrorKind::Io;
}

void TestEngineError::errnoKinds()
{
    QFETCH(int, sysErrno);
    QFETCH(ErrorKind, kind);

    const EngineError error = EngineError::fromErrno(QStringLiteral("cannot open it"), QStringLiteral("f"), sysErrno);
    QCOMPARE(error.kind, kind);
    QCOMPARE(error.sysErrno, sysErrno);
    QVERIFY(error.failed());
    // For ENOENT this is "f: cannot open it (" followed by the system's own text and ")". The text
    // comes from qt_error_string on both sides, so the test does not depend on the platform's
    // wording.
    QCOMPARE(errorText(error), QStringLiteral("f: cannot open it (") + qt_error_string(sysErrno) + u')');
}

void TestEngineError::readErrorIsTheType()
{
    // The store fills in only the message; that alone makes it a failure.
    ReadError read;
    QVERIFY(!read.failed());
    read.what = "names block 4: checksum mismatch";
    QVERIFY(read.failed());
    // Binding to the general type shows that code taking an EngineError can be handed a ReadError
    // as it is.
    const EngineError &same = read;
    QCOMPARE(errorText(same), QStringLiteral("names block 4: checksum mismatch"));
}

void TestEngineError::result()
{
    // A unique_ptr cannot be copied, so this compiles only while Result moves its value in and
    // out. In **made the first star reaches the pointer and the second the int.
    Result<std::unique_ptr<int>> made(std::make_unique<int>(5));
    QVERIFY(made.ok());
    QCOMPARE(**made, 5);
    // Calling value() on an rvalue hands the pointer over; made must not be read for its value
    // after this.
    const std::unique_ptr<int> moved = std::move(made).value();
    QCOMPARE(*moved, 5);

    // An EngineError converts to a failed Result by itself, which is what lets a function return
    // either a value or an error.
    const Result<int> failed = EngineError::make(ErrorKind::NotFound, QStringLiteral("no such index"));
    QVERIFY(!failed);
    QCOMPARE(failed.error().kind, ErrorKind::NotFound);
    QCOMPARE(errorText(failed.error()), QStringLiteral("no such index"));

    // With no value to hold, a default Result<void> is the success.
    const Result<void> done;
    QVERIFY(done.ok());
    const Result<void> refused = EngineError::make(ErrorKind::Busy, QStringLiteral("locked"));
    QVERIFY(!refused.ok());
    QCOMPARE(httpStatus(refused.error()), 503);
}

void TestEngineError::reportPrintsAndExits()
{
    // The file goes away when it is closed, and the deleter closes it on an early return from a
    // failed check too.
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> out(std::tmpfile(), &std::fclose);
    QVERIFY(out);
    EngineError error = EngineError::make(ErrorKind::Usage, QStringLiteral("check takes an index folder"));
    QCOMPARE(reportError(out.get(), "quorvane-engine", error), 2);
    // The same error is changed and reported again, so the second line also shows that the status
    // follows the current kind: 2 for Usage, then 1 for Damaged.
    error.kind = ErrorKind::Damaged;
    error.what = "names block 2: damaged";
    error.hint = "build the index again";
    QCOMPARE(reportError(out.get(), "quorvane-engine check", error), 1);
    std::rewind(out.get());
    // The two expected lines take 114 bytes, so one read into 255 is enough; longer messages would
    // need a larger buffer.
    char text[256] = {};
    const std::size_t read = std::fread(text, 1, sizeof text - 1, out.get());
    QCOMPARE(QByteArray(text, qsizetype(read)),
        QByteArray("quorvane-engine: check takes an index folder\n"
                   "quorvane-engine check: names block 2: damaged; build the index again\n"));
}

namespace {

// Builds the finding "part number: what", for example "names block 3: missing". The call to in()
// returns the error itself, so the chained atItem() fills the same object.
EngineError damage(const char *part, quint64 number, const char *what, ErrorKind kind = ErrorKind::Damaged)
{
    EngineError error = EngineError::make(kind, QString::fromLatin1(what));
    error.in(QString::fromLatin1(part)).atItem(number);
    return error;
}

QByteArray printed(const Findings &findings)
{
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> out(std::tmpfile(), &std::fclose);
    // The sentence returned here matches no expected output, so a failed tmpfile() fails the
    // comparison even for the row that expects nothing.
    if (!out)
        return "no temporary file";
    findings.print(out.get());
    std::rewind(out.get());
    QByteArray text;
    char buffer[4096];
    std::size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof buffer, out.get())) > 0)
        text.append(buffer, qsizetype(read));
    return text;
}

} // namespace

void TestEngineError::findingsGroup_data()
{
    QTest::addColumn<QList<EngineError>>("errors");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QByteArray>("expected");

    // Three findings that differ in their number alone give one line: the first is printed with
    // its place, and the other two are counted in "and 2 more like it".
    QTest::newRow("places of one kind are one line")
        << QList<EngineError> { damage("names block", 3, "checksum mismatch"),
               damage("names block", 9, "checksum mismatch"), damage("names block", 12, "checksum mismatch") }
        << QStringList() << QByteArray("damaged: names block 3: checksum mismatch, and 2 more like it\n");
    // Block 5 has the text of block 3 but the kind Io, so it gets a line of its own, though the
    // line still starts with "damaged: ".
    QTest::newRow("another message, part or kind is another line")
        << QList<EngineError> { damage("names block", 3, "checksum mismatch"), damage("names block", 4, "missing"),
               damage("inlinks of node", 3, "checksum mismatch"),
               damage("names block", 5, "checksum mismatch", ErrorKind::Io) }
        << QStringList()
        << QByteArray("damaged: names block 3: checksum mismatch\n"
                      "damaged: names block 4: missing\n"
                      "damaged: inlinks of node 3: checksum mismatch\n"
                      "damaged: names block 5: checksum mismatch\n");
    // Plain texts carry no separate number, so the digits inside them are what grouping must
    // ignore: 1, 22 and 333 join despite their different lengths and the node finding between
    // them. Groups print in the order first seen.
    QTest::newRow("texts alike but for their numbers")
        << QList<EngineError>()
        << QStringList { QStringLiteral("names block 1: damaged"), QStringLiteral("names block 22: damaged"),
               QStringLiteral("node 5: no name"), QStringLiteral("names block 333: damaged") }
        << QByteArray("damaged: names block 1: damaged, and 2 more like it\n"
                      "damaged: node 5: no name\n");
    QTest::newRow("nothing found prints nothing") << QList<EngineError>() << QStringList() << QByteArray();
}

void TestEngineError::findingsGroup()
{
    QFETCH(QList<EngineError>, errors);
    QFETCH(QStringList, texts);
    QFETCH(QByteArray, expected);

    Findings findings;
    for (const EngineError &error : errors)
        findings.add(error);
    for (const QString &text : texts)
        findings.add(text.toStdString());
    // The count is of findings added, not of lines printed: the first row adds 3 and prints one
    // line.
    QCOMPARE(findings.count(), quint64(errors.size() + texts.size()));
    QCOMPARE(printed(findings), expected);
}

void TestEngineError::findingsBeyondTheKinds()
{
    // Past the kinds kept, each further finding of a new kind is counted, not printed.
    Findings findings;
    // The letter and number make each message distinct: i = 0 gives "problem a0", 25 gives
    // "problem z0", 26 gives "problem a1". Three more kinds than are kept go in.
    for (std::size_t i = 0; i < Findings::MaxKinds + 3; ++i)
        findings.add(
            damage("part", 1, ("problem " + std::string(1, char('a' + i % 26)) + std::to_string(i / 26)).c_str()));
    // Added after the limit is passed, yet it must join the line already kept for "problem a0"
    // rather than the count of other kinds, which stays at 3.
    findings.add(damage("part", 2, "problem a0"));
    const QByteArray text = printed(findings);
    // One line for each kind kept and one closing line for those beyond.
    QCOMPARE(text.count('\n'), qsizetype(Findings::MaxKinds + 1));
    QVERIFY2(text.startsWith("damaged: part 1: problem a0, and 1 more like it\n"), text.left(80).constData());
    QVERIFY2(text.endsWith("\nand 3 more damaged parts of other kinds\n"), text.right(80).constData());
}

QTEST_APPLESS_MAIN(TestEngineError)
#include "tst_engineerror.moc"
