// The rank library's address form and bound, and the loader's failures.
#include "BuildSettings.h"
#include "core/ProgramFolder.h"
#include "platform/RankLibraryLoader.h"

#include <QLibrary>
#include <QtTest>
#include <cstring>

namespace {

const QByteArray Path = "/tbr?client=navclient-auto&features=Rank&q=info:";

QByteArray expectedFor(const QByteArray &host, const QByteArray &url)
{
    return "http://" + host + Path + url;
}

QByteArray textOf(const QByteArray &buffer)
{
    return QByteArray(buffer.constData(), qstrnlen(buffer.constData(), buffer.size()));
}

using RankFunction = int (*)(const char *, char *);

RankFunction rawFunction(const QString &file)
{
    QLibrary library(ProgramFolder() + file);
    return reinterpret_cast<RankFunction>(library.resolve("GetGoogleRank"));
}

} // namespace

class TestQvr : public QObject
{
    Q_OBJECT
private slots:
    void addressForm_data();
    void addressForm();
    void bufferBound_data();
    void bufferBound();
    void loaderPadsShortBuffer();
    void loaderFailures_data();
    void loaderFailures();
    void loaderDefaultPath();
};

void TestQvr::addressForm_data()
{
    QTest::addColumn<QString>("library");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("url");

    const QByteArray built = BuildSettings::RankHost;
    const QByteArray test = "127.0.0.1:" + QByteArray::number(QVR_TEST_RANK_PORT);
    QTest::newRow("page") << QVR_LIBRARY << built
                          << QByteArray("http%3A%2F%2Fwww%2Esunny%2Dacre%2Etest%2Flinks%2Ehtml");
    QTest::newRow("special block") << QVR_LIBRARY << built << QByteArray("N%2FA");
    QTest::newRow("empty") << QVR_LIBRARY << built << QByteArray();
    QTest::newRow("test build") << QVR_TEST_LIBRARY << test << QByteArray("http%3A%2F%2Fx%2Etest%2F");
}

void TestQvr::addressForm()
{
    QFETCH(QString, library);
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, url);

    RankLibraryLoader loader(ProgramFolder() + library);
    QByteArray buffer(1024, ' ');
    QVERIFY2(loader.GetGoogleRank(url, buffer), qPrintable(loader.ErrorString()));
    QCOMPARE(buffer.size(), 1024);
    const QByteArray expected = expectedFor(host, url);
    QCOMPARE(textOf(buffer), expected);
    // Nothing beyond the terminator is touched.
    QCOMPARE(buffer.mid(expected.size() + 1), QByteArray(1024 - expected.size() - 1, ' '));
}

void TestQvr::bufferBound_data()
{
    QTest::addColumn<int>("urlLength");
    const int fixed = expectedFor(BuildSettings::RankHost, {}).size();
    QTest::newRow("fills 1,023") << 1023 - fixed;
    QTest::newRow("one too many") << 1024 - fixed;
    QTest::newRow("far too long") << 5000;
}

// Called straight, with guard bytes after the 1,024: a write past the bound would show in them.
void TestQvr::bufferBound()
{
    QFETCH(int, urlLength);
    const RankFunction function = rawFunction(QVR_LIBRARY);
    QVERIFY(function);

    QByteArray url(urlLength, 'u');
    QByteArray memory(1024 + 64, '#');
    function(url.constData(), memory.data());

    const QByteArray full = expectedFor(BuildSettings::RankHost, url);
    const int written = int(qstrnlen(memory.constData(), 1024));
    QVERIFY2(written < 1024, "no terminator inside the buffer");
    QCOMPARE(written, qMin<int>(full.size(), 1023));
    QCOMPARE(memory.left(written), full.left(written));
    QCOMPARE(memory.mid(1024), QByteArray(64, '#'));
    if (written < 1023)
        QCOMPARE(memory.mid(written + 1, 1024 - written - 1), QByteArray(1024 - written - 1, '#'));
}

void TestQvr::loaderPadsShortBuffer()
{
    RankLibraryLoader loader(ProgramFolder() + QVR_LIBRARY);
    QByteArray buffer(10, ' ');
    const QByteArray url(3000, 'v');
    QVERIFY(loader.GetGoogleRank(url, buffer));
    QCOMPARE(buffer.size(), 1024);
    QCOMPARE(buffer.at(1023), '\0');
    QVERIFY(textOf(buffer).startsWith("http://"));
}

void TestQvr::loaderFailures_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("missing library") << ProgramFolder() + "libqvr-absent.so";
    QTest::newRow("missing export") << ProgramFolder() + "libqvr-noexport.so";
    QTest::newRow("not a library") << QFINDTESTDATA("tst_qvr.cpp");
}

void TestQvr::loaderFailures()
{
    QFETCH(QString, path);
    RankLibraryLoader loader(path);
    QByteArray buffer(1024, ' ');
    QVERIFY(!loader.GetGoogleRank("x", buffer));
    QVERIFY(!loader.ErrorString().isEmpty());
    QCOMPARE(buffer, QByteArray(1024, ' '));
    // It keeps failing, and says so, on a later call too.
    QVERIFY(!loader.GetGoogleRank("x", buffer));
}

void TestQvr::loaderDefaultPath()
{
    RankLibraryLoader loader;
    QCOMPARE(loader.LibraryPath(), ProgramFolder() + "libqvr.so");
    QByteArray buffer(1024, ' ');
    QVERIFY(loader.GetGoogleRank("a", buffer));
    QCOMPARE(textOf(buffer), expectedFor(BuildSettings::RankHost, "a"));
}

QTEST_GUILESS_MAIN(TestQvr)
#include "tst_qvr.moc"
