// One byte range over HTTP against a server that throttles, cuts, lies about lengths and ignores ranges.
#include "FaultServer.h"
#include "net/RangeGet.h"

#include <QFile>
#include <QTest>
#include <zlib.h>

namespace {

const QString kRoot = QStringLiteral(QUORVANE_TEST_DATA "/warc");
const QString kFile = QStringLiteral("whirlwind.warc.gz");

QByteArray localFile()
{
    QFile file(kRoot + QLatin1Char('/') + kFile);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct Member
{
    qsizetype offset = 0;
    qsizetype length = 0;
    QByteArray text;
};

// Inflates the gzip member at the front of `bytes`; `used` gets its compressed length, 0 when it is not whole.
QByteArray inflateMember(const QByteArray &bytes, qsizetype *used)
{
    z_stream stream {};
    *used = 0;
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return {};
    QByteArray out;
    char buffer[1 << 14];
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
    stream.avail_in = uInt(bytes.size());
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, qsizetype(sizeof buffer - stream.avail_out));
    }
    if (status == Z_STREAM_END)
        *used = qsizetype(stream.total_in);
    inflateEnd(&stream);
    return out;
}

QList<Member> members(const QByteArray &file)
{
    QList<Member> found;
    qsizetype offset = 0;
    while (offset < file.size()) {
        Member member;
        member.offset = offset;
        member.text = inflateMember(file.mid(offset), &member.length);
        if (member.length == 0)
            break;
        found.append(member);
        offset += member.length;
    }
    return found;
}

} // namespace

class TestRangeGet : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(m_server.port() > 0, "the fault server did not start (python3)");
        QVERIFY(m_other.port() > 0);
        m_file = localFile();
        QCOMPARE(m_file.size(), 18857);
    }

    void answers_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<qint64>("maxBytes");
        QTest::addColumn<RangeResult::Error>("error");
        QTest::addColumn<int>("status");
        using E = RangeResult::Error;
        const QString f = kFile;
        QTest::newRow("range inside the file") << "/ok/" + f << 100LL << 500LL << 1000LL << E::None << 206;
        QTest::newRow("last byte") << "/ok/" + f << 18856LL << 1LL << 1LL << E::None << 206;
        QTest::newRow("to the end") << "/ok/" + f << 18000LL << 0LL << 1000LL << E::None << 206;
        QTest::newRow("whole file as 200") << "/f/norange/0/" + f << 0LL << 18857LL << 18857LL << E::None << 200;
        QTest::newRow("after a redirect") << "/redirect/{other}/ok/" + f << 100LL << 500LL << 1000LL << E::None << 206;
        QTest::newRow("range ignored") << "/f/norange/0/" + f << 100LL << 500LL << 1000LL << E::IgnoredRange << 200;
        QTest::newRow("whole file for a range from 0")
            << "/f/norange/0/" + f << 0LL << 500LL << 1000LL << E::TooLong << 200;
        QTest::newRow("another range") << "/f/wrongrange/0/" + f << 100LL << 500LL << 1000LL << E::WrongRange << 206;
        QTest::newRow("no Content-Range")
            << "/f/nocontentrange/0/" + f << 100LL << 500LL << 1000LL << E::WrongRange << 206;
        QTest::newRow("cut mid-body") << "/f/cut/0/" + f << 100LL << 5000LL << 10000LL << E::Cut << 206;
        QTest::newRow("body longer than the range")
            << "/f/longer/0/" + f << 100LL << 500LL << 1000LL << E::TooLong << 206;
        QTest::newRow("body past its Content-Range")
            << "/f/overrange/0/" + f << 100LL << 0LL << 20000LL << E::TooLong << 206;
        QTest::newRow("body shorter than the range")
            << "/f/shorter/0/" + f << 100LL << 500LL << 1000LL << E::Cut << 206;
        QTest::newRow("range past maxBytes") << "/ok/" + f << 0LL << 500LL << 100LL << E::TooLong << 0;
        QTest::newRow("to the end past maxBytes") << "/ok/" + f << 0LL << 0LL << 1000LL << E::TooLong << 206;
        QTest::newRow("beyond the end") << "/ok/" + f << 20000LL << 10LL << 100LL << E::Status << 416;
        QTest::newRow("503 SlowDown") << "/f/503/0/" + f << 0LL << 10LL << 100LL << E::Status << 503;
        QTest::newRow("429") << "/f/429/0/" + f << 0LL << 10LL << 100LL << E::Status << 429;
        QTest::newRow("403") << "/f/403/0/" + f << 0LL << 10LL << 100LL << E::Status << 403;
        QTest::newRow("missing file") << "/ok/nothing.gz" << 0LL << 10LL << 100LL << E::Status << 404;
        QTest::newRow("connection dropped") << "/f/reset/0/" + f << 0LL << 10LL << 100LL << E::Transport << 0;
        QTest::newRow("redirect loop") << "/loop/0" << 0LL << 10LL << 100LL << E::Transport << 302;
        QTest::newRow("redirect to ftp") << "/redirect-ftp/" + f << 0LL << 10LL << 100LL << E::Transport << 302;
        QTest::newRow("ftp address") << "ftp://127.0.0.1/" + f << 0LL << 10LL << 100LL << E::BadAddress << 0;
        QTest::newRow("file address") << "file:///etc/passwd" << 0LL << 10LL << 100LL << E::BadAddress << 0;
    }

    void answers()
    {
        QFETCH(QString, target);
        QFETCH(qint64, offset);
        QFETCH(qint64, length);
        QFETCH(qint64, maxBytes);
        QFETCH(RangeResult::Error, error);
        QFETCH(int, status);
        target.replace(QStringLiteral("{other}"), QString::number(m_other.port()));
        const QString url = target.startsWith(QLatin1Char('/')) ? m_server.url(target) : target;
        const RangeResult result = rangeGet(url, quint64(offset), quint64(length), quint64(maxBytes));
        QCOMPARE(result.error, error);
        QCOMPARE(result.status, status);
        if (error == RangeResult::Error::None) {
            QVERIFY(result.message.isEmpty());
            QCOMPARE(result.bytes, m_file.mid(offset, length == 0 ? -1 : length));
        } else {
            QVERIFY(result.bytes.isEmpty());
            QVERIFY2(result.message.startsWith(url.left(20)), qPrintable(result.message));
        }
    }

    // The answer to a request from a byte on, as the downloads and the streams both take it.
    void resumedAnswers_data()
    {
        QTest::addColumn<QStringList>("head");
        QTest::addColumn<qint64>("from");
        QTest::addColumn<qint64>("knownTotal");
        QTest::addColumn<int>("verdict");
        QTest::addColumn<bool>("whole");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("end");
        using V = ResumedAnswer::Verdict;
        const QString partial = "HTTP/1.1 206 Partial Content";
        const QString ok = "HTTP/1.1 200 OK";
        QTest::newRow("206 from the byte asked") << QStringList { partial, "Content-Range: bytes 100-999/1000" }
                                                 << 100LL << -1LL << int(V::Accepted) << false << 1000LL << 1000LL;
        QTest::newRow("206 for less than asked, its end announced")
            << QStringList { partial, "Content-Range: bytes 100-199/1000" } << 100LL << 1000LL << int(V::Accepted)
            << false << 1000LL << 200LL;
        QTest::newRow("206, the file's length unknown") << QStringList { partial, "Content-Range: bytes 100-199/*" }
                                                        << 100LL << -1LL << int(V::Accepted) << false << -1LL << 200LL;
        QTest::newRow("206 from another byte") << QStringList { partial, "Content-Range: bytes 101-999/1000" } << 100LL
                                               << -1LL << int(V::Range) << false << -1LL << -1LL;
        QTest::newRow("206 without Content-Range")
            << QStringList { partial } << 100LL << -1LL << int(V::Range) << false << -1LL << -1LL;
        QTest::newRow("206, the file grew") << QStringList { partial, "Content-Range: bytes 100-1999/2000" } << 100LL
                                            << 1000LL << int(V::Changed) << false << 2000LL << 2000LL;
        QTest::newRow("200, the range ignored") << QStringList { ok, "Content-Length: 1000" } << 100LL << 1000LL
                                                << int(V::Accepted) << true << 1000LL << 1000LL;
        QTest::newRow("200, another length") << QStringList { ok, "Content-Length: 999" } << 100LL << 1000LL
                                             << int(V::Changed) << true << 999LL << 999LL;
        QTest::newRow("200 without a length")
            << QStringList { ok } << 0LL << -1LL << int(V::Accepted) << true << -1LL << -1LL;
        QTest::newRow("416") << QStringList { "HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */1000" }
                             << 1000LL << -1LL << int(V::Status) << false << -1LL << -1LL;
        QTest::newRow("206 after a redirect")
            << QStringList { "HTTP/1.1 302 Found", "Location: /elsewhere", "", partial, "Content-Range: bytes 5-9/10" }
            << 5LL << 10LL << int(V::Accepted) << false << 10LL << 10LL;
    }

    void resumedAnswers()
    {
        QFETCH(QStringList, head);
        QFETCH(qint64, from);
        QFETCH(qint64, knownTotal);
        QFETCH(int, verdict);
        QFETCH(bool, whole);
        QFETCH(qint64, total);
        QFETCH(qint64, end);
        ResponseHead parsed;
        for (const QString &line : std::as_const(head)) {
            const QByteArray bytes = line.toLatin1() + "\r\n";
            parsed.addLine(bytes.constData(), std::size_t(bytes.size()));
        }
        const ResumedAnswer answer = acceptResumed(parsed, quint64(from), knownTotal);
        QCOMPARE(int(answer.verdict), verdict);
        QCOMPARE(answer.why.isEmpty(),
            verdict == int(ResumedAnswer::Verdict::Accepted) || verdict == int(ResumedAnswer::Verdict::Status));
        if (verdict == int(ResumedAnswer::Verdict::Range) || verdict == int(ResumedAnswer::Verdict::Status))
            return;
        QCOMPARE(answer.whole, whole);
        QCOMPARE(answer.total, total);
        QCOMPARE(answer.end, end);
    }

    // A server that stops sending mid-body, keeping the connection open, fails by the low-speed limit.
    void stalled()
    {
        TransferLimits limits;
        limits.lowSpeedBytes = 1;
        limits.lowSpeedSeconds = 1;
        const RangeResult result = rangeGet(m_server.url("/f/stall/0/" + kFile), 0, 10000, 10000, limits);
        QCOMPARE(result.error, RangeResult::Error::Cut);
        QVERIFY2(result.message.contains(QLatin1String("of 10000 bytes")), qPrintable(result.message));
    }

    // The address's user and password go to its own host; a redirect to another port must not carry them.
    void credentialsStayWithTheirHost()
    {
        FaultServer first(kRoot);
        FaultServer second(kRoot);
        const QString url = QStringLiteral("http://user:secret@127.0.0.1:%1/redirect/%2/ok/%3")
                                .arg(first.port())
                                .arg(second.port())
                                .arg(kFile);
        const RangeResult result = rangeGet(url, 0, 100, 100);
        QVERIFY2(result.ok(), qPrintable(result.message));
        QCOMPARE(result.bytes, m_file.left(100));
        const QJsonArray firstLog = first.log();
        const QJsonArray secondLog = second.log();
        QVERIFY(!firstLog.isEmpty());
        QVERIFY(!secondLog.isEmpty());
        QCOMPARE(firstLog.first()[QLatin1String("authorization")].toString(), QStringLiteral("Basic dXNlcjpzZWNyZXQ="));
        QCOMPARE(secondLog.first()[QLatin1String("target")].toString(), "/ok/" + kFile);
        QVERIFY(secondLog.first()[QLatin1String("authorization")].isNull());
    }

    // Each record of a real WARC (one gzip member a record), fetched alone by its offset and length.
    void realRecords()
    {
        const QList<Member> records = members(m_file);
        QCOMPARE(records.size(), 4);
        QCOMPARE(records.last().offset + records.last().length, m_file.size());
        const QStringList types { "warcinfo", "request", "response", "metadata" };
        for (qsizetype i = 0; i < records.size(); ++i) {
            const Member &record = records[i];
            const RangeResult result
                = rangeGet(m_server.url("/ok/" + kFile), quint64(record.offset), quint64(record.length), 1 << 20);
            QVERIFY2(result.ok(), qPrintable(result.message));
            qsizetype used = 0;
            const QByteArray text = inflateMember(result.bytes, &used);
            QCOMPARE(used, record.length);
            QCOMPARE(text, record.text);
            QVERIFY(text.startsWith("WARC/1.0\r\n"));
            QVERIFY(text.contains("WARC-Type: " + types[i].toLatin1() + "\r\n"));
        }
    }

private:
    FaultServer m_server { kRoot };
    FaultServer m_other { kRoot };
    QByteArray m_file;
};

QTEST_GUILESS_MAIN(TestRangeGet)
#include "tst_rangeget.moc"
