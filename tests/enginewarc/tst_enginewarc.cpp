// WARC records as Common Crawl wrote them, read one at a time as a Range fetch returns them, and the same
// records damaged one way at a time: every damage is refused with its reason, never read as a record.
#include "crawl/ArchivedRecord.h"
#include "crawl/WarcReader.h"
#include "indexer/GzipLines.h"
#include "net/Download.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <zlib.h>

namespace {

// A file that cannot be opened ends the whole run through qFatal, so callers get contents and need
// no error path.
QByteArray fileBytes(const char *name)
{
    // QUORVANE_TEST_DATA has to expand to a string literal, because it is joined to "/warc/" at
    // compile time.
    QFile file(QStringLiteral(QUORVANE_TEST_DATA "/warc/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", name);
    return file.readAll();
}

const char *const Whirlwind = "whirlwind.warc.gz";
const char *const Crawl2014 = "CC-MAIN-20140820021334-00006-ip-10-180-136-8.ec2.internal.warc";

// The view borrows the bytes. A temporary passed straight into a call lives until the end of that
// full expression, so the view must not be kept beyond it.
std::string_view view(const QByteArray &bytes)
{
    return { bytes.constData(), std::size_t(bytes.size()) };
}

// One gzip member, as a crawler writes a record.
QByteArray gzipped(const QByteArray &plain)
{
    // Zeroed allocator fields make zlib use its own malloc and free.
    z_stream stream {};
    // Adding 16 to the window bits asks zlib for a gzip header and trailer in place of its own
    // zlib wrapper.
    deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound needs the initialised stream. With that much room, one deflate call with
    // Z_FINISH can write the whole member.
    QByteArray out(qsizetype(deflateBound(&stream, uLong(plain.size()))), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.constData()));
    stream.avail_in = uInt(plain.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    // The buffer was sized for the worst case. Without the cut, leftover zero bytes would follow
    // the member and be taken as part of the fetched range.
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// Positions are in the bytes of the file as stored, so for a gzipped file they measure compressed
// members, ready for QByteArray::mid.
struct Slice
{
    qsizetype offset;
    qsizetype length;
};

// Where each record lies, found by walking the file; fails the test when a record does not read.
QList<Slice> walk(const QByteArray &file, QList<ArchivedRecord> *records)
{
    // A record that does not read gives a warning and an empty list, and the tests notice it by
    // comparing the number of slices.
    QList<Slice> slices;
    qsizetype offset = 0;
    while (offset < file.size()) {
        ArchivedRecord record;
        std::size_t used = 0;
        QString error;
        // The reader is given everything from the offset to the end of the file and reports
        // through used how much of it the record took.
        if (!readArchivedRecord(view(file).substr(std::size_t(offset)), &record, &used, &error)) {
            qWarning("record at %lld: %s", qlonglong(offset), qPrintable(error));
            return {};
        }
        slices.append({ offset, qsizetype(used) });
        records->append(record);
        // The next record starts where this one ended. A successful read must report more than
        // zero bytes, or the loop would not end.
        offset += qsizetype(used);
    }
    return slices;
}

// Returns the stored bytes of the first record that matches both URI and type. The URI alone is
// not enough, since a request and its response can name the same target. No match gives an empty
// array, which the data functions check before building rows.
QByteArray recordAt(const QByteArray &file, const char *targetUri, const char *type)
{
    QList<ArchivedRecord> records;
    const QList<Slice> slices = walk(file, &records);
    for (qsizetype i = 0; i < records.size(); ++i) {
        if (records[i].targetUri == targetUri && records[i].type == type)
            return file.mid(slices[i].offset, slices[i].length);
    }
    return {};
}

// The literals that damaged_data() replaces, such as the length 7387, the digest and the title,
// belong to this page's response record. Choosing another page means changing them too.
const char *const PhotoPage = "http://0pointer.de/photos/?gallery=Australia&photo=496";

// A gzip member around raw deflate data, with the plain text's checksum and length.
QByteArray gzipAround(const QByteArray &deflated, const QByteArray &plain)
{
    // The length is spelled out because the header contains zero bytes, and a string constructor
    // without it would stop at the first one.
    QByteArray out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    out += deflated;
    // Checksum and length are those of the intended text, so the trailer is right and a reader can
    // only object to the deflate data. Both are written low byte first: a length of 300, 0x12c,
    // becomes 2c 01 00 00.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(plain.constData()), uInt(plain.size()));
    for (const uLong word : { crc, uLong(plain.size()) })
        for (int i = 0; i < 4; ++i)
            out.append(char(word >> (8 * i) & 0xff));
    return out;
}

// Raw deflate data that refers back into a preset dictionary: without it, distances before the start.
QByteArray deflatedWithDictionary(const QByteArray &plain, const QByteArray &dictionary)
{
    z_stream stream {};
    // Negative window bits give raw deflate, without header or trailer. zlib refuses a preset
    // dictionary for a gzip stream, so the wrapper is added afterwards by gzipAround().
    deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // This must come after the init and before the first deflate call. The dictionary itself is
    // not written out, only distances that reach into it.
    deflateSetDictionary(&stream, reinterpret_cast<const Bytef *>(dictionary.constData()), uInt(dictionary.size()));
    QByteArray out(qsizetype(deflateBound(&stream, uLong(plain.size()))), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.constData()));
    stream.avail_in = uInt(plain.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

} // namespace

// addColumn and QFETCH carry values in a QVariant, which needs the type declared. The macro has to
// stand outside any namespace and before the first use.
Q_DECLARE_METATYPE(DigestCheck)

class TestEngineWarc : public QObject
{
    Q_OBJECT

private slots:
    void publishedMembersReadAlone();
    void plainRecordsAndTheirMembers();
    // Qt Test pairs the two slots by name: damaged_data() fills the table, then damaged() runs
    // once for each row. Renaming one means renaming both.
    void damaged_data();
    void damaged();
    void boundsHoldWhateverTheRecordClaims();
    void everyGzipReaderNamesTheDamageAlike_data();
    void everyGzipReaderNamesTheDamageAlike();
};

void TestEngineWarc::publishedMembersReadAlone()
{
    const QByteArray file = fileBytes(Whirlwind);
    QList<ArchivedRecord> records;
    const QList<Slice> slices = walk(file, &records);
    // QCOMPARE returns from the test on a mismatch, so an empty list does not reach last() or the
    // fixed indexes below.
    QCOMPARE(slices.size(), 4);
    // The last record must end exactly at the end of the file, so the reported sizes neither
    // overshoot nor leave bytes over.
    QCOMPARE(slices.last().offset + slices.last().length, file.size());

    QStringList types;
    for (const ArchivedRecord &record : records) {
        types << QString::fromStdString(record.type);
        QCOMPARE(record.version, std::string("WARC/1.0"));
        // Every record of the file carries a block digest, and all of them are checked.
        QCOMPARE(record.blockDigest, DigestCheck::Matched);
    }
    QCOMPARE(types, QStringList({ "warcinfo", "request", "response", "metadata" }));

    // The response, fetched alone as an index's offset and length give it.
    ArchivedRecord response;
    QString error;
    QVERIFY2(readOneArchivedRecord(view(file.mid(slices[2].offset, slices[2].length)), &response, &error),
        qPrintable(error));
    QCOMPARE(response.targetUri, std::string("https://an.wikipedia.org/wiki/Escopete"));
    QCOMPARE(response.date, std::string("2024-05-18T01:58:10Z"));
    QVERIFY(response.http);
    QCOMPARE(response.httpStatus, 200);
    QCOMPARE(response.httpStartLine, std::string("HTTP/1.1 200 OK"));
    QVERIFY(response.httpHeader("Content-Type"));
    // Asked for in another case than the line before, because HTTP field names do not depend on
    // case.
    QCOMPARE(*response.httpHeader("CONTENT-TYPE"), std::string("text/html; charset=UTF-8"));
    QCOMPARE(response.payloadDigest, DigestCheck::Matched);
    // The payload must start right after the blank line of the HTTP header; the doctype is exactly
    // 15 characters long.
    QVERIFY(response.payload().substr(0, 15) == "<!DOCTYPE html>");
    QVERIFY(response.payload().find("Escopete") != std::string_view::npos);

    // The request's payload is empty, and its digest says so.
    QCOMPARE(records[1].payloadDigest, DigestCheck::Matched);
    QVERIFY(records[1].payload().empty());
    QCOMPARE(records[1].httpStartLine, std::string("GET /wiki/Escopete HTTP/1.1"));
    // The metadata record is no HTTP message: its payload is its block.
    QVERIFY(!records[3].http);
    QCOMPARE(records[3].payload().size(), records[3].block.size());

    // Two members fetched as one range are not one record.
    QVERIFY(!readOneArchivedRecord(
        view(file.mid(slices[1].offset, slices[1].length + slices[2].length)), &response, &error));
    // This wording is for data after the first member. A second record inside the same member is
    // refused with "after its record", which damaged_data() covers.
    QVERIFY2(error.contains(QLatin1String("follow the record")), qPrintable(error));
}

void TestEngineWarc::plainRecordsAndTheirMembers()
{
    const QByteArray file = fileBytes(Crawl2014);
    QList<ArchivedRecord> records;
    const QList<Slice> slices = walk(file, &records);
    QCOMPARE(slices.size(), 13);
    QCOMPARE(slices.last().offset + slices.last().length, file.size());

    int responses = 0;
    for (qsizetype i = 0; i < records.size(); ++i) {
        const ArchivedRecord &plain = records[i];
        // Digests are asserted for responses only; for the other types the loop compares just the
        // plain and gzipped readings.
        if (plain.type == "response") {
            ++responses;
            QCOMPARE(plain.blockDigest, DigestCheck::Matched);
            QCOMPARE(plain.payloadDigest, DigestCheck::Matched);
        }
        // Each record gzipped on its own, as published, reads back the same.
        ArchivedRecord member;
        QString error;
        QVERIFY2(readOneArchivedRecord(view(gzipped(file.mid(slices[i].offset, slices[i].length))), &member, &error),
            qPrintable(error));
        // Comparing with the plain reading shows that the gzip path yields the same headers and
        // block as the uncompressed one.
        QCOMPARE(member.headers, plain.headers);
        QCOMPARE(member.block, plain.block);
    }
    // Without this count, the digest checks in the loop would pass even if no response had been
    // seen.
    QCOMPARE(responses, 4);

    ArchivedRecord photo;
    QString error;
    QVERIFY2(readOneArchivedRecord(view(recordAt(file, PhotoPage, "response")), &photo, &error), qPrintable(error));
    QCOMPARE(photo.httpStatus, 200);
    QVERIFY(photo.payload().find("<title>Photos</title>") != std::string_view::npos);
}

void TestEngineWarc::damaged_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QString>("reason"); // empty: it reads, with the digest checks below
    // The two digest columns matter only in rows with an empty reason. Rows that expect a refusal
    // put Absent there as a filler, and damaged() does not look at it.
    QTest::addColumn<DigestCheck>("block");
    QTest::addColumn<DigestCheck>("payload");

    const QByteArray good = recordAt(fileBytes(Crawl2014), PhotoPage, "response");
    QVERIFY(!good.isEmpty());
    // The first blank line ends the WARC header, and the one ending the HTTP header comes later,
    // inside the block. The 4 skips the two line ends.
    const qsizetype blockStart = good.indexOf("\r\n\r\n") + 4;
    // Works on a copy, so rows do not affect each other. QByteArray::replace changes every
    // occurrence and does nothing when the text is not found, so the literals must match the
    // record exactly.
    const auto replaced = [&good](const QByteArray &from, const QByteArray &to) {
        QByteArray out = good;
        return out.replace(from, to);
    };
    // The new title is as long as the old one, so Content-Length still fits and only the digests
    // are wrong.
    const QByteArray changedBody = replaced("<title>Photos</title>", "<title>Photoz</title>");

    // Both digests are wrong here, and the block's is the one reported. The next row removes it so
    // that the payload's mismatch shows.
    QTest::newRow("a byte of the page changed")
        << changedBody << "block does not match" << DigestCheck::Absent << DigestCheck::Absent;
    QTest::newRow("the payload changed, no block digest")
        << QByteArray(changedBody).replace("WARC-Block-Digest: sha1:AYF2WX53LMGKI5AH2DGOBCMFQR7SICSS\r\n", "")
        << "payload does not match" << DigestCheck::Absent << DigestCheck::Absent;
    // A record marked truncated may carry the digest of the whole payload, so a mismatch is no
    // damage: the record reads, with the payload digest Unchecked.
    QTest::newRow("truncated payload, its digest of the whole")
        << QByteArray(changedBody)
               .replace("WARC-Block-Digest: sha1:AYF2WX53LMGKI5AH2DGOBCMFQR7SICSS\r\n", "WARC-Truncated: length\r\n")
        << QString() << DigestCheck::Absent << DigestCheck::Unchecked;
    // An unknown algorithm is no reason to refuse the record, and the payload digest is still
    // checked on its own.
    QTest::newRow("a digest of an algorithm not known here")
        << replaced("WARC-Block-Digest: sha1:", "WARC-Block-Digest: blake9:") << QString() << DigestCheck::Unchecked
        << DigestCheck::Matched;
    // The same SHA-1 value in its other spelling: 20 bytes are 32 characters in base32 and 40 in
    // hex.
    QTest::newRow("a digest in hex") << replaced(
        "sha1:AYF2WX53LMGKI5AH2DGOBCMFQR7SICSS", "sha1:060bab5fbb5b0ca47407d0cce08985847f240a52")
                                     << QString() << DigestCheck::Matched << DigestCheck::Matched;
    // Unlike an unknown algorithm, a known one with a malformed value is refused.
    QTest::newRow("an unreadable digest") << replaced("sha1:AYF2WX53LMGKI5AH2DGOBCMFQR7SICSS", "sha1:AYF2W!")
                                          << "cannot be read" << DigestCheck::Absent << DigestCheck::Absent;
    // The claim is 13 bytes too long. The two line ends after the block supply 4 of them, so the
    // data still runs out 9 bytes early.
    QTest::newRow("Content-Length too long") << replaced("Content-Length: 7387", "Content-Length: 7400") << "cut short"
                                             << DigestCheck::Absent << DigestCheck::Absent;
    // The block would end 7 bytes early, so the reader finds page text where the closing line ends
    // should be.
    QTest::newRow("Content-Length too short")
        << replaced("Content-Length: 7387", "Content-Length: 7380") << "not followed by two line ends"
        << DigestCheck::Absent << DigestCheck::Absent;
    // Digits at the start are not enough; the whole value has to be a number.
    QTest::newRow("Content-Length not a number") << replaced("Content-Length: 7387", "Content-Length: 7387x")
                                                 << "is not a length" << DigestCheck::Absent << DigestCheck::Absent;
    QTest::newRow("Content-Length negative") << replaced("Content-Length: 7387", "Content-Length: -1")
                                             << "is not a length" << DigestCheck::Absent << DigestCheck::Absent;
    // The number fits in 64 bits, so it is the limit that refuses it, not an overflow. The limit
    // must also be checked before the missing data is noticed, or the reason would be "cut short".
    QTest::newRow("Content-Length beyond any record")
        << replaced("Content-Length: 7387", "Content-Length: 99999999999999") << "over the limit" << DigestCheck::Absent
        << DigestCheck::Absent;
    QTest::newRow("two Content-Lengths") << replaced(
        "Content-Length: 7387\r\n", "Content-Length: 7387\r\nContent-Length: 12\r\n")
                                         << "two Content-Length" << DigestCheck::Absent << DigestCheck::Absent;
    QTest::newRow("no Content-Length") << replaced("Content-Length: 7387\r\n", "") << "no Content-Length"
                                       << DigestCheck::Absent << DigestCheck::Absent;
    QTest::newRow("no WARC-Type") << replaced("WARC-Type: response\r\n", "") << "no WARC-Type" << DigestCheck::Absent
                                  << DigestCheck::Absent;
    QTest::newRow("another version") << replaced("WARC/1.0", "WARC/0.9") << "not a WARC version" << DigestCheck::Absent
                                     << DigestCheck::Absent;
    QTest::newRow("not a WARC record") << QByteArray("HTTP/1.1 200 OK\r\n\r\n") << "not a WARC version"
                                       << DigestCheck::Absent << DigestCheck::Absent;
    QTest::newRow("a header line without a colon") << replaced("WARC-Type: response", "WARC-Type response")
                                                   << "not a field" << DigestCheck::Absent << DigestCheck::Absent;
    QTest::newRow("a control character in a field name") << replaced("WARC-Type: response", "WARC-\x1bType: response")
                                                         << "not a field" << DigestCheck::Absent << DigestCheck::Absent;
    QTest::newRow("cut in the header") << good.left(60) << "cut short" << DigestCheck::Absent << DigestCheck::Absent;
    // The WARC header is whole here, but only 100 of the 7387 block bytes follow.
    QTest::newRow("cut in the block") << good.left(blockStart + 100) << "cut short" << DigestCheck::Absent
                                      << DigestCheck::Absent;
    // This change breaks the block digest as well, so the expected reason shows that the status
    // line is judged before the digest.
    QTest::newRow("no HTTP status line") << replaced("HTTP/1.1 200 OK", "HTTP/1.1 2x0 OK") << "status line"
                                         << DigestCheck::Absent << DigestCheck::Absent;
    // Nine bytes take the 8-byte gzip trailer and the last byte of the deflate data.
    QTest::newRow("a gzip member cut short")
        << gzipped(good).chopped(9) << "cut short" << DigestCheck::Absent << DigestCheck::Absent;
    QByteArray badCrc = gzipped(good);
    // The last 8 bytes are the checksum and then the length, 4 bytes each, so the sixth from the
    // end lies in the checksum. Flipping one bit guarantees a different value while data and
    // length stay right.
    badCrc[badCrc.size() - 6] = char(badCrc[badCrc.size() - 6] ^ 0x40);
    QTest::newRow("a gzip member with a wrong checksum")
        << badCrc << "damaged" << DigestCheck::Absent << DigestCheck::Absent;
    QTest::newRow("two records in one member")
        << gzipped(good + good) << "after its record" << DigestCheck::Absent << DigestCheck::Absent;
    // The member's own checksum fits the changed text, so only the digest in the record can reveal
    // the change.
    QTest::newRow("a damaged record in a member")
        << gzipped(changedBody) << "block does not match" << DigestCheck::Absent << DigestCheck::Absent;
}

void TestEngineWarc::damaged()
{
    QFETCH(QByteArray, record);
    QFETCH(QString, reason);
    QFETCH(DigestCheck, block);
    QFETCH(DigestCheck, payload);
    ArchivedRecord read;
    QString error;
    const bool ok = readOneArchivedRecord(view(record), &read, &error);
    if (reason.isEmpty()) {
        QVERIFY2(ok, qPrintable(error));
        QCOMPARE(read.blockDigest, block);
        QCOMPARE(read.payloadDigest, payload);
    } else {
        QVERIFY(!ok);
        // The reason is matched as a part of the message, so the text around it may change without
        // breaking the rows.
        QVERIFY2(error.contains(reason), qPrintable(error));
    }
}

// A damaged member, read by the crawl's WARC reader, the release's line reader and the check after a fetch:
// each names what ISA-L found in the same words.
void TestEngineWarc::everyGzipReaderNamesTheDamageAlike_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("words");
    const QByteArray good = recordAt(fileBytes(Crawl2014), PhotoPage, "response");
    QVERIFY(!good.isEmpty());
    QByteArray badCrc = gzipped(good);
    badCrc[badCrc.size() - 6] = char(badCrc[badCrc.size() - 6] ^ 0x40);
    QTest::newRow("wrong checksum") << badCrc << "checksum mismatch";
    // A final block of the reserved type 3.
    QTest::newRow("reserved block type") << gzipAround(QByteArray("\x07\0\0\0", 4), good) << "invalid block";
    // The text begins with the same 4000 bytes as the dictionary, so the compressor can open with
    // a match 4000 bytes back. A reader without the dictionary has no output yet at that point.
    QTest::newRow("distance before the start")
        << gzipAround(deflatedWithDictionary(good, good.left(4000)), good) << "invalid distance";
}

void TestEngineWarc::everyGzipReaderNamesTheDamageAlike()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, words);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("damaged.warc.gz"));
    QFile out(path);
    // QVERIFY evaluates its expression in every build, unlike an assert, so the file may be opened
    // and written inside it.
    QVERIFY(out.open(QIODevice::WriteOnly) && out.write(file) == file.size());
    // Closing flushes what QFile has buffered; the three readers below open the path for
    // themselves.
    out.close();

    FileSource source;
    QString error;
    QVERIFY2(source.open(path, &error), qPrintable(error));
    WarcReader warc(source);
    QStringList skipped;
    // Set before the first next(), since the skip is reported while reading. The list is captured
    // by reference and so has to outlive the reading.
    warc.onSkip([&skipped](WarcSkip, std::uint64_t, const QString &why) { skipped << why; });
    WarcRecord record;
    while (warc.next(&record))
        QFAIL("a damaged member read as a record");
    // Exactly one skip: the damage is neither passed over in silence nor reported twice.
    QCOMPARE(skipped.size(), 1);
    QVERIFY2(skipped[0].contains(QStringLiteral("(%1)").arg(words)), qPrintable(skipped[0]));

    GzipLines lines;
    const Result<void> opened = lines.open(path);
    // The message may be evaluated even when the check passes, so error() is asked for only when
    // opening failed.
    QVERIFY2(opened, opened ? "" : qPrintable(errorText(opened.error())));
    std::string_view line;
    // Lines ahead of the damage may still come out and are dropped. The end of the loop does not
    // tell a finished file from a failed one, so failed() is asked afterwards.
    while (lines.next(&line)) { }
    QVERIFY2(lines.failed() && lines.error().contains(QStringLiteral("(%1)").arg(words)), qPrintable(lines.error()));

    const Result<void> checked = checkGzipFile(path);
    QVERIFY(!checked);
    const QString checkError = errorText(checked.error());
    // Here the words close the message after a colon, where the two readers above put them in
    // parentheses.
    QVERIFY2(checkError.endsWith(QStringLiteral(": ") + words), qPrintable(checkError));
}

void TestEngineWarc::boundsHoldWhateverTheRecordClaims()
{
    // Small limits let a few kilobytes cross each bound. The default limits are used again at the
    // end for comparison.
    ArchivedRecordLimits small;
    small.maxHeaderBytes = 1024;
    small.maxBlockBytes = 4096;
    // Stops before Content-Length and the blank line, so each case below can add its own.
    const QByteArray head
        = "WARC/1.0\r\nWARC-Type: resource\r\nWARC-Record-ID: <urn:x>\r\nWARC-Date: 2024-01-01T00:00:00Z\r\n";
    ArchivedRecord read;
    QString error;

    // A block just within the limit reads; one byte more does not.
    const QByteArray fits = head + "Content-Length: 4096\r\n\r\n" + QByteArray(4096, 'a') + "\r\n\r\n";
    QVERIFY2(readOneArchivedRecord(view(fits), &read, &error, small), qPrintable(error));
    QCOMPARE(read.block.size(), std::size_t(4096));
    // All 4097 bytes are really there, so the refusal cannot come from missing data.
    const QByteArray over = head + "Content-Length: 4097\r\n\r\n" + QByteArray(4097, 'a') + "\r\n\r\n";
    QVERIFY(!readOneArchivedRecord(view(over), &read, &error, small));
    QVERIFY2(error.contains(QLatin1String("over the limit")), qPrintable(error));

    // A header line with no end is refused at the bound, not read to the end of the data.
    const QByteArray endless = head + "X-Long: " + QByteArray(1 << 20, 'x');
    QVERIFY(!readOneArchivedRecord(view(endless), &read, &error, small));
    QVERIFY2(error.contains(QLatin1String("longer than 1024")), qPrintable(error));

    // A small member that inflates far beyond any record stops at the bound.
    const QByteArray bomb = gzipped(head + "Content-Length: 4000\r\n\r\n" + QByteArray(64 << 20, '\0'));
    // Shifts bind tighter than the comparison, so this asks for less than 204800 bytes: the input
    // is small and only its inflated form is large.
    QVERIFY(bomb.size() < 200 << 10);
    QVERIFY(!readOneArchivedRecord(view(bomb), &read, &error, small));
    QVERIFY2(error.contains(QLatin1String("inflates to more than")), qPrintable(error));

    // The HTTP header inside the block is bounded too.
    const QByteArray httpBlock = "HTTP/1.1 200 OK\r\nX-Long: " + QByteArray(2000, 'x') + "\r\n\r\n";
    const QByteArray httpRecord
        = "WARC/1.0\r\nWARC-Type: response\r\nWARC-Record-ID: <urn:y>\r\n"
          "WARC-Date: 2024-01-01T00:00:00Z\r\nContent-Type: application/http; msgtype=response\r\n"
          "Content-Length: "
        + QByteArray::number(httpBlock.size()) + "\r\n\r\n" + httpBlock + "\r\n\r\n";
    QVERIFY(!readOneArchivedRecord(view(httpRecord), &read, &error, small));
    QVERIFY2(error.contains(QLatin1String("HTTP header is longer")), qPrintable(error));
    // The same bytes read under the default limits, so the record itself is well formed.
    QVERIFY2(readOneArchivedRecord(view(httpRecord), &read, &error), qPrintable(error));
    QCOMPARE(read.httpStatus, 200);
    // The block ends with the blank line of its HTTP header, which leaves nothing for the payload.
    QVERIFY(read.payload().empty());
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc include must follow
// the class, because Q_OBJECT is used in a source file here.
QTEST_GUILESS_MAIN(TestEngineWarc)
#include "tst_enginewarc.moc"
