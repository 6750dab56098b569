// A file read over HTTP as a stream through cuts, throttling and servers that ignore or misanswer Range.
#include "FaultServer.h"
#include "net/HttpStream.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Reads the whole stream in pieces of `piece` bytes; false with the stream's error.
bool readAll(HttpStream *stream, QByteArray *out, std::size_t piece = 7000)
{
    std::vector<unsigned char> buffer(piece);
    for (;;) {
        const std::int64_t n = stream->read(buffer.data(), buffer.size());
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out->append(reinterpret_cast<const char *>(buffer.data()), qsizetype(n));
    }
}

HttpStreamOptions fastRetries()
{
    HttpStreamOptions options;
    options.maxTries = 4;
    options.backoffMs = 1;
    options.maxBackoffMs = 20;
    options.limits.lowSpeedBytes = 1;
    options.limits.lowSpeedSeconds = 1;
    return options;
}

} // namespace

class TestHttpStream : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        QRandomGenerator random(5);
        for (int i = 0; i < 300000; ++i)
            m_file.append(char(random.bounded(256)));
        QFile file(m_root.filePath("f.bin"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(m_file) == m_file.size());
        file.close();
        QVERIFY(m_server.port() > 0);
    }

    void faults_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("whole");
        QTest::addColumn<int>("retries");
        QTest::addColumn<QString>("why");
        QTest::newRow("served as asked") << "/ok/f.bin" << true << 0 << "";
        QTest::newRow("cut three times") << "/f/cut/3/f.bin" << true << 3 << "";
        QTest::newRow("stalled once") << "/f/stall/1/f.bin" << true << 1 << "";
        QTest::newRow("503 SlowDown twice") << "/f/503/2/f.bin" << true << 2 << "";
        QTest::newRow("429 twice") << "/f/429/2/f.bin" << true << 2 << "";
        QTest::newRow("403 twice") << "/f/403/2/f.bin" << true << 2 << "";
        QTest::newRow("dropped twice") << "/f/reset/2/f.bin" << true << 2 << "";
        QTest::newRow("cut, then Range ignored") << "/f/cut-norange/2/f.bin" << true << 2 << "";
        QTest::newRow("cut, then another range")
            << "/f/cut-wrongrange/1/f.bin" << false << 3 << "answered a request from byte";
        QTest::newRow("cut, then a longer body") << "/f/cut-longer/1/f.bin" << false << 1 << "more than";
        QTest::newRow("cut, then a body past its range") << "/f/cut-overrange/1/f.bin" << false << 1 << "more than";
        QTest::newRow("503 for ever") << "/f/503/0/f.bin" << false << 3 << "503 Service Unavailable (4 tries)";
        QTest::newRow("missing") << "/ok/none.bin" << false << 0 << "404";
    }

    // The bytes read are the file's, in order, each once; or the stream ends with an error and what it gave
    // before is still the file's beginning.
    void faults()
    {
        QFETCH(QString, target);
        QFETCH(bool, whole);
        QFETCH(int, retries);
        QFETCH(QString, why);
        HttpStream stream(m_server.url(target + "?t=" + QString::number(++m_request)), fastRetries());
        QByteArray got;
        QVERIFY2(readAll(&stream, &got) == whole, qPrintable(stream.error()));
        QCOMPARE(stream.retries(), retries);
        if (whole) {
            QCOMPARE(got.size(), m_file.size());
            QCOMPARE(got, m_file);
            QCOMPARE(stream.size(), quint64(m_file.size()));
            QVERIFY(stream.error().isEmpty());
        } else {
            QCOMPARE(got, m_file.left(got.size()));
            QVERIFY2(stream.error().contains(why), qPrintable(stream.error()));
        }
    }

    // The reader goes back to an offset it gives; what follows is the file from there.
    void restartsWhereTheReaderSays()
    {
        HttpStream stream(m_server.url("/f/cut/1/f.bin?restart"), fastRetries());
        QByteArray got;
        std::vector<unsigned char> buffer(50000);
        while (got.size() < 200000) {
            const std::int64_t n = stream.read(buffer.data(), buffer.size());
            QVERIFY2(n > 0, qPrintable(stream.error()));
            got.append(reinterpret_cast<const char *>(buffer.data()), qsizetype(n));
        }
        QCOMPARE(got, m_file.left(got.size()));
        QVERIFY(!stream.restartAt(quint64(got.size()) + 1));
        QVERIFY(stream.restartAt(12345));
        QCOMPARE(stream.offset(), quint64(12345));
        QByteArray rest;
        QVERIFY2(readAll(&stream, &rest), qPrintable(stream.error()));
        QCOMPARE(rest, m_file.mid(12345));
        const QJsonArray log = m_server.log();
        QCOMPARE(log.last()[QLatin1String("range")].toString(), QStringLiteral("bytes=12345-"));
    }

    void refusesOtherSchemes()
    {
        HttpStream stream(QStringLiteral("file:///etc/passwd"));
        unsigned char byte = 0;
        QCOMPARE(stream.read(&byte, 1), std::int64_t(-1));
        QVERIFY(stream.error().contains(QLatin1String("only http and https")));
    }

    // pages over a listing with --base reads the files off the server, through cuts, to the same index as from
    // the files on disk.
    void pagesStreamsAListing()
    {
        QTemporaryDir data;
        const QString name = QStringLiteral("CC-MAIN-20140820021334-00006-ip-10-180-136-8.ec2.internal.warc.wat");
        const QString key = "crawl-data/CC-MAIN-2014-35/segments/1408500800168.29/wat/" + name;
        QVERIFY(QDir().mkpath(QFileInfo(data.filePath(key)).absolutePath()));
        QVERIFY(QFile::copy(QStringLiteral(QUORVANE_TEST_DATA "/crawl/") + name, data.filePath(key)));
        QProcess gzip;
        gzip.start(QStringLiteral("gzip"), { QStringLiteral("-c") });
        gzip.write(key.toUtf8() + '\n');
        gzip.closeWriteChannel();
        QVERIFY(gzip.waitForFinished(30000));
        QFile listing(data.filePath("wat.paths.gz"));
        QVERIFY(listing.open(QIODevice::WriteOnly) && listing.write(gzip.readAllStandardOutput()) > 0);
        listing.close();
        FaultServer server(data.path());
        QTemporaryDir out;
        const auto pages = [&](const QString &index, const QStringList &more) {
            QProcess run;
            run.start(QCoreApplication::applicationDirPath() + "/quorvane-engine",
                QStringList { "pages", listing.fileName(), out.filePath(index), "--site", "creativecommons.org" }
                    + more);
            run.waitForFinished(120000);
            QString said = QString::fromUtf8(run.readAllStandardOutput());
            return run.exitCode() == 0 ? said.replace(QRegularExpression(" into .* in [0-9.]+ s"), QString()) : said;
        };
        const QString local = pages("local", {});
        QVERIFY2(local.contains("kept 3 links from 1 linking pages"), qPrintable(local));
        QCOMPARE(pages("streamed", { "--base", server.url("/f/cut/2/") }), local);
        QStringList ranges;
        const QJsonArray log = server.log();
        for (const auto &entry : log)
            ranges << entry[QLatin1String("range")].toString();
        QCOMPARE(ranges.size(), 3);
        QVERIFY(ranges[0].isEmpty());
        QVERIFY2(ranges[1].startsWith("bytes=") && ranges[2].startsWith("bytes="), qPrintable(ranges.join(' ')));
    }

private:
    QTemporaryDir m_root;
    QByteArray m_file;
    FaultServer m_server { m_root.path() };
    int m_request = 0;
};

QTEST_GUILESS_MAIN(TestHttpStream)
#include "tst_httpstream.moc"
