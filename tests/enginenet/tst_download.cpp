// Files fetched into place against a server that throttles, cuts, lies about lengths and serves junk; resumed
// from what a broken attempt, an earlier run or a killed command left; the fetch command on a listing.
#include "FaultServer.h"
#include "net/Download.h"
#include "net/Listing.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <zlib.h>

namespace {

QByteArray gzipMember(const QByteArray &text)
{
    z_stream stream {};
    deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(qsizetype(deflateBound(&stream, uLong(text.size()))) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.constData()));
    stream.avail_in = uInt(text.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.truncate(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// Several members of text that compresses about as crawl text does, some hundred kB.
QByteArray sampleGzip(quint32 seed, int members = 4)
{
    QRandomGenerator random(seed);
    QByteArray file;
    for (int m = 0; m < members; ++m) {
        QByteArray text;
        for (int line = 0; line < 4000; ++line)
            text += "record " + QByteArray::number(line) + " of member " + QByteArray::number(m) + ": "
                + QByteArray::number(random.generate64(), 36) + '\n';
        file += gzipMember(text);
    }
    return file;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString engine()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/quorvane-engine");
}

// The requests for files, without the test's own questions to the server.
QList<QJsonObject> fileRequests(const FaultServer &server)
{
    QList<QJsonObject> requests;
    const QJsonArray log = server.log();
    for (const auto &entry : log)
        requests.append(entry.toObject());
    return requests;
}

} // namespace

class TestDownload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        m_source = sampleGzip(7);
        QVERIFY(m_source.size() > 100000);
        QVERIFY(writeFile(m_root.filePath("a.gz"), m_source));
        QVERIFY(writeFile(m_root.filePath("plain.txt"), QByteArray(5000, 'x')));
        QVERIFY(m_server.port() > 0);
    }

    void faults_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("partial");
        QTest::addColumn<bool>("fetched");
        QTest::addColumn<int>("retries");
        QTest::addColumn<QString>("why");
        const int size = int(sampleGzip(7).size());
        QTest::newRow("served as asked") << "/ok/a.gz" << 0 << true << 0 << "";
        QTest::newRow("503 SlowDown twice") << "/f/503/2/a.gz" << 0 << true << 2 << "";
        QTest::newRow("429 twice") << "/f/429/2/a.gz" << 0 << true << 2 << "";
        QTest::newRow("403 twice") << "/f/403/2/a.gz" << 0 << true << 2 << "";
        QTest::newRow("connection dropped twice") << "/f/reset/2/a.gz" << 0 << true << 2 << "";
        QTest::newRow("cut mid-body three times") << "/f/cut/3/a.gz" << 0 << true << 3 << "";
        QTest::newRow("stalled once") << "/f/stall/1/a.gz" << 0 << true << 1 << "";
        QTest::newRow("junk once") << "/f/junk/1/a.gz" << 0 << true << 1 << "";
        QTest::newRow("resumed from a partial file") << "/ok/a.gz" << size / 3 << true << 0 << "";
        QTest::newRow("partial file already whole") << "/ok/a.gz" << size << true << 0 << "";
        QTest::newRow("range ignored on resume") << "/f/norange/0/a.gz" << size / 3 << true << 0 << "";
        QTest::newRow("another range on resume") << "/f/wrongrange/1/a.gz" << size / 3 << true << 1 << "";
        QTest::newRow("a body past its range on resume") << "/f/overrange/1/a.gz" << size / 3 << true << 1 << "";
        QTest::newRow("503 for ever") << "/f/503/0/a.gz" << 0 << false << 3 << "503 Service Unavailable (4 tries)";
        QTest::newRow("missing") << "/ok/nothing.gz" << 0 << false << 0 << "404";
        QTest::newRow("junk for ever") << "/f/junk/0/a.gz" << 0 << false << 2 << "not gzip (3 times)";
        QTest::newRow("longer than the file") << "/f/longer/0/a.gz" << 0 << false << 2 << "bytes after the last member";
        QTest::newRow("shorter than the file") << "/f/shorter/0/a.gz" << 0 << false << 2 << "ends inside it";
        QTest::newRow("redirect loop") << "/loop/0" << 0 << false << 0 << "redirect";
    }

    // Whatever the server does, a file under its final name is the whole file, and nothing else is left
    // there: a failed file leaves neither it nor a .part of bytes that are not its beginning.
    void faults()
    {
        QFETCH(QString, target);
        QFETCH(int, partial);
        QFETCH(bool, fetched);
        QFETCH(int, retries);
        QFETCH(QString, why);
        QTemporaryDir out;
        const QString path = out.filePath(QStringLiteral("sub/a.gz"));
        if (partial > 0)
            QVERIFY(writeFile(path + ".part", m_source.left(partial)));
        DownloadOptions options = fastRetries();
        options.limits.lowSpeedBytes = 1;
        options.limits.lowSpeedSeconds = 1;
        const QString unique
            = "?t=" + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(QTest::currentDataTag())));
        const DownloadReport report = downloadFiles({ { m_server.url(target + unique), path } }, options);
        QCOMPARE(report.fetched, fetched ? 1 : 0);
        QCOMPARE(report.failed, fetched ? 0 : 1);
        QCOMPARE(report.retries, retries);
        if (fetched) {
            QVERIFY(report.errors.isEmpty());
            QCOMPARE(readFile(path), m_source);
            QVERIFY(!QFileInfo::exists(path + ".part"));
        } else {
            QCOMPARE(report.errors.size(), 1);
            QVERIFY2(report.errors.first().contains(why), qPrintable(report.errors.first()));
            QVERIFY(!QFileInfo::exists(path));
            const QByteArray left = readFile(path + ".part");
            QCOMPARE(left, m_source.left(left.size()));
            if (left.isEmpty())
                QVERIFY2(!QFileInfo::exists(path + ".part"), "an empty .part left behind");
        }
    }

    // A resumed file is asked for from the end of what is there, and only that is sent again.
    void resumesByRange()
    {
        FaultServer server(m_root.path());
        QTemporaryDir out;
        const QString path = out.filePath(QStringLiteral("a.gz"));
        const int have = int(m_source.size() / 2);
        QVERIFY(writeFile(path + ".part", m_source.left(have)));
        const DownloadReport report = downloadFiles({ { server.url("/ok/a.gz"), path } }, fastRetries());
        QCOMPARE(report.fetched, 1);
        QCOMPARE(report.bytes, quint64(m_source.size() - have));
        const QList<QJsonObject> requests = fileRequests(server);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first()[QLatin1String("range")].toString(), QStringLiteral("bytes=%1-").arg(have));
        QCOMPARE(readFile(path), m_source);
    }

    // Files already under their final name, or listed twice, are not asked for again; a file that is not gzip is
    // taken as sent.
    void skipsWholeFiles()
    {
        FaultServer server(m_root.path());
        QTemporaryDir out;
        QVERIFY(writeFile(out.filePath("a.gz"), "there"));
        const DownloadReport report = downloadFiles(
            { { server.url("/ok/a.gz"), out.filePath("a.gz") }, { server.url("/ok/plain.txt"), out.filePath("p.txt") },
                { server.url("/ok/plain.txt"), out.filePath("p.txt") } },
            fastRetries());
        QCOMPARE(report.present, 2);
        QCOMPARE(report.fetched, 1);
        QCOMPARE(readFile(out.filePath("a.gz")), QByteArray("there"));
        QCOMPARE(readFile(out.filePath("p.txt")), QByteArray(5000, 'x'));
        const QList<QJsonObject> requests = fileRequests(server);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first()[QLatin1String("target")].toString(), QStringLiteral("/ok/plain.txt"));
    }

    void keepsToItsConnections()
    {
        FaultServer server(m_root.path());
        QTemporaryDir out;
        std::vector<DownloadItem> items;
        items.reserve(6);
        for (int i = 0; i < 6; ++i)
            items.push_back({ server.url(QStringLiteral("/f/slow/0/a.gz?n=%1").arg(i)),
                out.filePath(QStringLiteral("%1.gz").arg(i)) });
        DownloadOptions options = fastRetries();
        options.connections = 2;
        const DownloadReport report = downloadFiles(items, options);
        QCOMPARE(report.fetched, 6);
        QCOMPARE(server.most(), 2);
    }

    void checksGzip_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("whole");
        QTest::addColumn<QString>("why");
        const QByteArray file = sampleGzip(3, 3);
        const QByteArray one = gzipMember("one member\n");
        QByteArray flipped = file;
        flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x10);
        QByteArray badCrc = one;
        badCrc[badCrc.size() - 6] = char(badCrc[badCrc.size() - 6] ^ 1);
        QByteArray badLength = one;
        badLength[badLength.size() - 1] = char(badLength[badLength.size() - 1] ^ 1);
        QTest::newRow("whole") << file << true << "";
        QTest::newRow("cut inside a member") << file.left(file.size() - 10) << false << "ends inside it";
        QTest::newRow("cut at a member's end")
            << one + one.left(5) << false << "at byte " + QString::number(one.size());
        QTest::newRow("a flipped bit") << flipped << false << "";
        QTest::newRow("wrong checksum") << badCrc << false << "checksum";
        QTest::newRow("wrong length") << badLength << false << "checksum";
        QTest::newRow("bytes after the end") << one + "junk" << false << "bytes after the last member";
        QTest::newRow("not gzip") << QByteArray("WARC/1.0\r\n") << false << "not gzip";
        QTest::newRow("empty") << QByteArray() << false << "empty";
    }

    void checksGzip()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, whole);
        QFETCH(QString, why);
        QTemporaryDir out;
        const QString path = out.filePath("x.gz");
        QVERIFY(writeFile(path, bytes));
        const Result<void> checked = checkGzipFile(path);
        QCOMPARE(checked.ok(), whole);
        const QString error = checked.ok() ? QString() : errorText(checked.error());
        QVERIFY2(error.contains(why), qPrintable(error));
        if (!whole) {
            // Not gzip at all (nothing, or another format) is another kind of file; anything else is a gzip file
            // damaged.
            const bool otherFormat = why == QLatin1String("not gzip") || why == QLatin1String("empty");
            QCOMPARE(checked.error().kind, otherFormat ? ErrorKind::Format : ErrorKind::Damaged);
            QCOMPARE(checked.error().file, path.toStdString());
        }
    }

    void realWarc()
    {
        FaultServer server(QStringLiteral(QUORVANE_TEST_DATA "/warc"));
        QTemporaryDir out;
        const QString path = out.filePath("whirlwind.warc.gz");
        QVERIFY(writeFile(path + ".part", readFile(QUORVANE_TEST_DATA "/warc/whirlwind.warc.gz").left(5000)));
        const DownloadReport report
            = downloadFiles({ { server.url("/f/cut/1/whirlwind.warc.gz"), path } }, fastRetries());
        QVERIFY2(report.errors.isEmpty(), qPrintable(report.errors.join('\n')));
        QCOMPARE(readFile(path), readFile(QUORVANE_TEST_DATA "/warc/whirlwind.warc.gz"));
    }

    void listingPlaces_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("place");
        QTest::newRow("WAT file") << "crawl-data/CC-MAIN-2024-22/segments/1715971057216.39/wat/x.warc.wat.gz"
                                  << "crawl-data/CC-MAIN-2024-22/segments/1715971057216.39/wat/x.warc.wat.gz";
        QTest::newRow("host part") << "projects/hyperlinkgraph/cc-main-2024-feb-apr-may/host/edges/part-00003.txt.gz"
                                   << "edges/part-00003.txt.gz";
        QTest::newRow("doubled slashes") << "crawl-data//a.gz"
                                         << "crawl-data/a.gz";
        QTest::newRow("climbs") << "crawl-data/../../etc/passwd"
                                << "";
        QTest::newRow("absolute") << "/etc/passwd"
                                  << "";
        QTest::newRow("http address") << "http://example.com/a.gz"
                                      << "";
        QTest::newRow("file address") << "file:/etc/passwd"
                                      << "";
        QTest::newRow("control byte") << "crawl-data/a\x01.gz"
                                      << "";
        QTest::newRow("backslash") << "crawl-data\\..\\a.gz"
                                   << "";
    }

    void listingPlaces()
    {
        QFETCH(QString, key);
        QFETCH(QString, place);
        QString why;
        QCOMPARE(listingPlace(key, &why), place);
        QCOMPARE(why.isEmpty(), !place.isEmpty());
    }

    // The share kept is close to the one asked for, the same on every call, and a larger share keeps every
    // key a smaller one kept.
    void sample()
    {
        QStringList keys;
        for (int i = 0; i < 20000; ++i)
            keys << QStringLiteral("crawl-data/CC-MAIN-2024-22/segments/%1/wat/part-%2.warc.wat.gz").arg(i % 97).arg(i);
        for (const double percent : { 1.0, 10.0, 50.0 }) {
            int kept = 0;
            for (const QString &key : std::as_const(keys)) {
                const bool in = inListingSample(key, percent);
                kept += in ? 1 : 0;
                QCOMPARE(inListingSample(key, percent), in);
                if (in)
                    QVERIFY(inListingSample(key, percent * 2));
            }
            const double share = 100.0 * kept / double(keys.size());
            QVERIFY2(share > percent * 0.85 && share < percent * 1.15, qPrintable(QString::number(share)));
        }
    }

    // The command over a listing: files by their keys, refused lines named and counted, the listing beside the
    // files; a second run asks for nothing.
    void command()
    {
        QTemporaryDir data;
        QTemporaryDir out;
        const QStringList good { "crawl-data/CC-MAIN-2024-22/segments/1/wat/one.warc.wat.gz",
            "crawl-data/CC-MAIN-2024-22/segments/2/wat/two.warc.wat.gz",
            "projects/hyperlinkgraph/rel/host/vertices/part-00000.txt.gz" };
        for (const QString &key : good)
            QVERIFY(writeFile(data.filePath(key), sampleGzip(quint32(qHash(key)), 2)));
        FaultServer server(data.path());
        // A whole address is fetched as it stands and kept by its path.
        const QString whole = server.url("/ok/" + good[0]);
        const QByteArray listing
            = gzipMember((good.join('\n') + "\n../up.gz\n/abs.gz\nftp://elsewhere/x.gz\n" + whole + "\n").toUtf8());
        QVERIFY(writeFile(data.filePath("rel-host-vertices.paths.gz"), listing));
        const QStringList args { "fetch", data.filePath("rel-host-vertices.paths.gz"), out.path(), "--base",
            server.url("/f/503/1/"), "--retry-wait", "1" };
        QProcess run;
        run.start(engine(), args);
        QVERIFY(run.waitForFinished(120000));
        const QString said = QString::fromUtf8(run.readAllStandardOutput());
        const QString complaints = QString::fromUtf8(run.readAllStandardError());
        QCOMPARE(run.exitCode(), 0);
        QVERIFY2(said.contains("fetched 4 files") && said.contains("3 retries") && said.contains("3 refused"),
            qPrintable(said));
        for (const char *refused : { "line 4", "line 5", "line 6" })
            QVERIFY2(complaints.contains(QLatin1String(refused)), qPrintable(complaints));
        QCOMPARE(readFile(out.filePath("crawl-data/CC-MAIN-2024-22/segments/1/wat/one.warc.wat.gz")),
            readFile(data.filePath(good[0])));
        QCOMPARE(readFile(out.filePath("vertices/part-00000.txt.gz")), readFile(data.filePath(good[2])));
        QCOMPARE(readFile(out.filePath("ok/" + good[0])), readFile(data.filePath(good[0])));
        QCOMPARE(readFile(out.filePath("rel-host-vertices.paths.gz")), listing);
        QVERIFY(!QFileInfo::exists(out.filePath("up.gz")) && !QFileInfo::exists(QDir(out.path()).filePath("../up.gz")));
        const qsizetype asked = fileRequests(server).size();

        run.start(engine(), args);
        QVERIFY(run.waitForFinished(120000));
        QCOMPARE(run.exitCode(), 0);
        QVERIFY2(QString::fromUtf8(run.readAllStandardOutput()).contains("fetched 0 files"), "");
        QCOMPARE(fileRequests(server).size(), asked);
    }

    // A file listed more than once is asked for once, counted once as fetched (never as already there), and
    // each repeat is named once with the line that listed it first.
    void repeatedKeyFetchedOnce_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("files");
        QTest::addColumn<QStringList>("repeats");
        const QString a = "crawl-data/CC-MAIN-2024-22/segments/1/wat/a.warc.wat.gz";
        const QString b = "crawl-data/CC-MAIN-2024-22/segments/1/wat/b.warc.wat.gz";
        QTest::newRow("twice in a row") << QStringList { a, a } << 1
                                        << QStringList { "line 2: " + a + " is listed on line 1" };
        QTest::newRow("again after another")
            << QStringList { a, b, a, b, a } << 2
            << QStringList { "line 3: " + a + " is listed on line 1", "line 4: " + b + " is listed on line 2",
                   "line 5: " + a + " is listed on line 1" };
        QTest::newRow("once each") << QStringList { a, b } << 2 << QStringList {};
    }

    void repeatedKeyFetchedOnce()
    {
        QFETCH(QStringList, lines);
        QFETCH(int, files);
        QFETCH(QStringList, repeats);
        QTemporaryDir data;
        QTemporaryDir out;
        QSet<QString> keys(lines.begin(), lines.end());
        for (const QString &key : std::as_const(keys))
            QVERIFY(writeFile(data.filePath(key), sampleGzip(quint32(qHash(key)), 2)));
        QVERIFY(writeFile(data.filePath("wat.paths.gz"), gzipMember((lines.join('\n') + '\n').toUtf8())));
        FaultServer server(data.path());
        QProcess run;
        run.start(engine(), { "fetch", data.filePath("wat.paths.gz"), out.path(), "--base", server.url("/ok/") });
        QVERIFY(run.waitForFinished(120000));
        const QString said = QString::fromUtf8(run.readAllStandardOutput());
        const QString complaints = QString::fromUtf8(run.readAllStandardError());
        QCOMPARE(run.exitCode(), 0);
        QVERIFY2(said.contains(QStringLiteral("fetched %1 files").arg(files)) && said.contains("0 already there")
                && said.contains("0 refused"),
            qPrintable(said));
        QCOMPARE(complaints.count("is listed on line"), repeats.size());
        for (const QString &repeat : std::as_const(repeats))
            QCOMPARE(complaints.count(repeat), 1);
        QCOMPARE(fileRequests(server).size(), files);
        for (const QString &key : std::as_const(keys))
            QCOMPARE(readFile(out.filePath(key)), readFile(data.filePath(key)));
    }

    void stoppedRunGoesOn_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::newRow("killed") << true;
        QTest::newRow("stopped by SIGTERM") << false;
    }

    // A run killed or stopped mid-file leaves a .part, never the file, and a second run into the folder is
    // refused meanwhile; the next run (here from the listing's address) asks only for the rest.
    void stoppedRunGoesOn()
    {
        QFETCH(bool, killed);
        QTemporaryDir data;
        QTemporaryDir out;
        const QString key = QStringLiteral("crawl-data/big.warc.wat.gz");
        const QByteArray big = sampleGzip(11, 12);
        QVERIFY(writeFile(data.filePath(key), big));
        QVERIFY(writeFile(data.filePath("wat.paths.gz"), gzipMember(key.toUtf8() + '\n')));
        FaultServer server(data.path());
        const QString part = out.filePath(key) + ".part";
        QProcess first;
        first.start(
            engine(), { "fetch", data.filePath("wat.paths.gz"), out.path(), "--base", server.url("/f/stall/0/") });
        QVERIFY(first.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(part).size() > 0, 60000);

        QProcess meanwhile;
        meanwhile.start(engine(), { "fetch", data.filePath("wat.paths.gz"), out.path(), "--base", server.url("/ok/") });
        QVERIFY(meanwhile.waitForFinished(60000));
        QCOMPARE(meanwhile.exitCode(), 1);
        QVERIFY(QString::fromUtf8(meanwhile.readAllStandardError()).contains("another fetch is writing"));

        if (killed)
            first.kill();
        else
            first.terminate();
        QVERIFY(first.waitForFinished(60000));
        if (!killed) {
            QCOMPARE(first.exitStatus(), QProcess::NormalExit);
            QCOMPARE(first.exitCode(), 130);
            QVERIFY(QString::fromUtf8(first.readAllStandardOutput()).contains("run the same command again"));
        }
        QVERIFY(!QFileInfo::exists(out.filePath(key)));
        const qint64 have = QFileInfo(part).size();
        QCOMPARE(readFile(part), big.left(have));

        QProcess second;
        second.start(engine(), { "fetch", server.url("/ok/wat.paths.gz"), out.path(), "--base", server.url("/ok/") });
        QVERIFY(second.waitForFinished(120000));
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(readFile(out.filePath(key)), big);
        QVERIFY(!QFileInfo::exists(part));
        const QList<QJsonObject> requests = fileRequests(server);
        QCOMPARE(requests.last()[QLatin1String("range")].toString(), QStringLiteral("bytes=%1-").arg(have));
    }

private:
    static DownloadOptions fastRetries()
    {
        DownloadOptions options;
        options.maxTries = 4;
        options.backoffMs = 1;
        options.maxBackoffMs = 20;
        return options;
    }

    QTemporaryDir m_root;
    QByteArray m_source;
    FaultServer m_server { m_root.path() };
};

QTEST_GUILESS_MAIN(TestDownload)
#include "tst_download.moc"
