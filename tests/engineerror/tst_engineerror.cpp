#include "error/EngineError.h"

#include <QTest>
#include <cerrno>
#include <memory>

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
};

void TestEngineError::message_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("at");
    QTest::addColumn<quint64>("position");
    QTest::addColumn<int>("sysErrno");
    QTest::addColumn<QString>("hint");
    QTest::addColumn<QString>("expected");

    const int nowhere = int(ErrorAt::Nowhere);
    QTest::newRow("message alone") << QString() << nowhere << quint64(0) << 0 << QString() << "bad";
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
    QTest::newRow("everything") << "idx" << int(ErrorAt::Byte) << quint64(1) << ENOSPC << "free some space"
                                << "idx at byte 1: bad: " + qt_error_string(ENOSPC) + "; free some space";
}

void TestEngineError::message()
{
    QFETCH(QString, file);
    QFETCH(int, at);
    QFETCH(quint64, position);
    QFETCH(int, sysErrno);
    QFETCH(QString, hint);
    QFETCH(QString, expected);

    EngineError error = EngineError::make(ErrorKind::Io, QStringLiteral("bad"), hint);
    error.in(file);
    error.at = ErrorAt(at);
    error.position = position;
    error.sysErrno = sysErrno;
    QCOMPARE(errorText(error), expected);
    QCOMPARE(QString::fromStdString(errorMessage(error)), expected);
}

void TestEngineError::statuses_data()
{
    QTest::addColumn<ErrorKind>("kind");
    QTest::addColumn<int>("exit");
    QTest::addColumn<int>("http");
    QTest::addColumn<QString>("name");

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
    QCOMPARE(errorText(error), QStringLiteral("f: cannot open it: ") + qt_error_string(sysErrno));
}

void TestEngineError::readErrorIsTheType()
{
    // The store fills in only the message; that alone makes it a failure.
    ReadError read;
    QVERIFY(!read.failed());
    read.what = "names block 4: checksum mismatch";
    QVERIFY(read.failed());
    const EngineError &same = read;
    QCOMPARE(errorText(same), QStringLiteral("names block 4: checksum mismatch"));
}

void TestEngineError::result()
{
    Result<std::unique_ptr<int>> made(std::make_unique<int>(5));
    QVERIFY(made.ok());
    QCOMPARE(**made, 5);
    const std::unique_ptr<int> moved = std::move(made).value();
    QCOMPARE(*moved, 5);

    const Result<int> failed = EngineError::make(ErrorKind::NotFound, QStringLiteral("no such index"));
    QVERIFY(!failed);
    QCOMPARE(failed.error().kind, ErrorKind::NotFound);
    QCOMPARE(errorText(failed.error()), QStringLiteral("no such index"));

    const Result<void> done;
    QVERIFY(done.ok());
    const Result<void> refused = EngineError::make(ErrorKind::Busy, QStringLiteral("locked"));
    QVERIFY(!refused.ok());
    QCOMPARE(httpStatus(refused.error()), 503);
}

void TestEngineError::reportPrintsAndExits()
{
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> out(std::tmpfile(), &std::fclose);
    QVERIFY(out);
    EngineError error = EngineError::make(ErrorKind::Usage, QStringLiteral("check takes an index folder"));
    QCOMPARE(reportError(out.get(), "quorvane-engine", error), 2);
    error.kind = ErrorKind::Damaged;
    error.what = "names block 2: damaged";
    error.hint = "build the index again";
    QCOMPARE(reportError(out.get(), "quorvane-engine check", error), 1);
    std::rewind(out.get());
    char text[256] = {};
    const std::size_t read = std::fread(text, 1, sizeof text - 1, out.get());
    QCOMPARE(QByteArray(text, qsizetype(read)),
        QByteArray("quorvane-engine: check takes an index folder\n"
                   "quorvane-engine check: names block 2: damaged; build the index again\n"));
}

QTEST_APPLESS_MAIN(TestEngineError)
#include "tst_engineerror.moc"
