// One gzip stream inflated on several threads: the same lines, line numbers and errors as on one, whatever the
// compressor made of the file and wherever the chunks fall.
#include "indexer/GzipLines.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <random>
#include <zlib.h>

Q_DECLARE_METATYPE(ErrorKind)

namespace {

// Lines like an edges file: two numbers, sources in runs.
QByteArray edges(int lines, unsigned seed)
{
    std::mt19937 random(seed);
    QByteArray text;
    text.reserve(qsizetype(lines) * 16);
    std::uint32_t source = 0;
    for (int i = 0; i < lines; ++i) {
        source += random() % 4 == 0 ? std::uint32_t(random() % 50) : 0;
        text += QByteArray::number(source) + '\t' + QByteArray::number(random() % 20000000) + '\n';
    }
    return text;
}

// Lines like a vertices file: a number and a reversed domain name.
QByteArray names(int lines, unsigned seed)
{
    std::mt19937 random(seed);
    static const char *const kTlds[] = { "com", "org", "net", "de", "uk", "io" };
    static const char *const kWords[] = { "shop", "news", "blog", "mail", "web", "data", "cloud", "photo", "travel" };
    QByteArray text;
    for (int i = 0; i < lines; ++i) {
        text += QByteArray::number(i) + '\t' + kTlds[random() % 6] + '.' + kWords[random() % 9]
            + QByteArray::number(random() % 1000) + kWords[random() % 9] + '\n';
    }
    return text;
}

// A gzip member of `text`; `switchEvery` > 0 alternates stored and compressed runs of that many bytes.
QByteArray gzip(const QByteArray &text, int level, int strategy = Z_DEFAULT_STRATEGY, qsizetype switchEvery = 0)
{
    z_stream z {};
    if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, strategy) != Z_OK)
        return {};
    QByteArray out(qsizetype(deflateBound(&z, uLong(text.size()))) * 2 + 1024, '\0');
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    const qsizetype step = switchEvery > 0 ? switchEvery : text.size();
    for (qsizetype at = 0, run = 0; at < text.size() || at == 0; at += step, ++run) {
        if (switchEvery > 0)
            deflateParams(&z, run % 2 ? 0 : level, strategy);
        const qsizetype size = std::min(step, text.size() - at);
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.constData() + at));
        z.avail_in = uInt(size);
        deflate(&z, Z_NO_FLUSH);
        if (size == 0)
            break;
    }
    deflate(&z, Z_FINISH);
    out.resize(qsizetype(z.total_out));
    deflateEnd(&z);
    return out;
}

// What a compressor program makes of `text`, or nothing when it is not installed.
QByteArray compressWith(const QString &program, const QStringList &arguments, const QByteArray &text)
{
    if (QStandardPaths::findExecutable(program).isEmpty())
        return {};
    QProcess process;
    process.start(program, arguments);
    process.write(text);
    process.closeWriteChannel();
    process.waitForFinished(120000);
    return process.readAllStandardOutput();
}

struct Read
{
    QByteArray text;
    QString error;
    ErrorKind kind = ErrorKind::Internal;
    std::uint64_t parallelChunks = 0;
};

// All blocks of `path`; a gap in their line numbers is an error.
Read readAll(const QString &path, int threads, std::size_t chunkBytes)
{
    Read out;
    GzipLines lines;
    lines.setThreads(threads);
    if (chunkBytes > 0)
        lines.setChunkBytes(chunkBytes);
    if (Result<void> opened = lines.open(path); !opened) {
        out.error = errorText(opened.error());
        out.kind = opened.error().kind;
        return out;
    }
    std::string block;
    std::uint64_t first = 0, expected = 1, offset = 0;
    while (lines.nextBlock(&block, &first)) {
        if (first != expected && out.error.isEmpty())
            out.error = QStringLiteral("a block from line %1 where %2 was next").arg(first).arg(expected);
        // Progress goes by the compressed offset: never back.
        if (lines.compressedOffset() < offset && out.error.isEmpty())
            out.error = QStringLiteral("offset %1 after %2").arg(lines.compressedOffset()).arg(offset);
        offset = lines.compressedOffset();
        expected = first + std::uint64_t(std::count(block.begin(), block.end(), '\n'));
        out.text.append(block.data(), qsizetype(block.size()));
    }
    if (lines.failed()) {
        out.error = lines.error();
        out.kind = lines.failure().kind;
        // The message is made from the failure's parts: the file and the line are its own.
        if (lines.failure().file != path.toStdString() || lines.failure().at != ErrorAt::Line)
            out.error = QStringLiteral("the failure does not name the file and the line: ") + out.error;
    } else if (lines.compressedOffset() != std::uint64_t(QFileInfo(path).size()) && out.error.isEmpty())
        out.error = QStringLiteral("read to offset %1 of %2").arg(lines.compressedOffset()).arg(QFileInfo(path).size());
    out.parallelChunks = lines.parallelChunks();
    return out;
}

// The one-thread reader's view of the file.
Read readSerially(const QString &path)
{
    return readAll(path, 1, 0);
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

} // namespace

class TestEngineGzip : public QObject
{
    Q_OBJECT

private slots:
    void sameAsOneThread_data();
    void sameAsOneThread();
    void missingFileIsNotFound();
    void damageIsAnErrorAsOnOneThread_data();
    void damageIsAnErrorAsOnOneThread();
    void randomFilesAndChunks();

private:
    QTemporaryDir m_dir;
};

void TestEngineGzip::sameAsOneThread_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("chunkBytes");
    // Whether the threads must have done the work, not the one-thread reader they give way to.
    QTest::addColumn<bool>("parallel");

    const QByteArray big = edges(400000, 1), named = names(150000, 2);
    QTest::newRow("edges, 8 threads") << big << gzip(big, 6) << 8 << (64 << 10) << true;
    QTest::newRow("edges, chunks of 4 KiB") << big << gzip(big, 6) << 14 << (4 << 10) << true;
    QTest::newRow("edges, 2 threads") << big << gzip(big, 6) << 2 << (100 << 10) << true;
    QTest::newRow("edges, level 1") << big << gzip(big, 1) << 6 << (32 << 10) << true;
    QTest::newRow("edges, level 9") << big << gzip(big, 9) << 6 << (32 << 10) << true;
    QTest::newRow("names") << named << gzip(named, 6) << 8 << (16 << 10) << true;
    QTest::newRow("names, level 9, tiny chunks") << named << gzip(named, 9) << 8 << (3 << 10) << true;
    const QByteArray small = edges(3000, 3);
    // Two chunks, and a file whose second chunk holds little more than the trailer.
    const QByteArray smallFile = gzip(small, 6);
    QTest::newRow("two chunks") << small << smallFile << 4 << int(smallFile.size() / 2) << false;
    QTest::newRow("the last chunk nearly empty") << small << smallFile << 4 << int(smallFile.size() / 2 - 4) << false;
    QTest::newRow("one line") << QByteArray("1\t2\n") << gzip("1\t2\n", 6) << 4 << 1024 << false;
    QTest::newRow("empty") << QByteArray() << gzip({}, 6) << 4 << 1024 << false;

    // Fixed codes only, stored blocks only, and both kinds between compressed ones.
    QTest::newRow("fixed codes") << big << gzip(big, 6, Z_FIXED) << 8 << (32 << 10) << false;
    QTest::newRow("stored only") << small << gzip(small, 0) << 8 << (8 << 10) << false;
    QTest::newRow("stored runs") << big << gzip(big, 6, Z_DEFAULT_STRATEGY, 300000) << 8 << (32 << 10) << true;
    QTest::newRow("fixed runs") << big << gzip(big, 6, Z_FIXED, 300000) << 8 << (32 << 10) << false;
    // Text whose window is all markers again and again: runs of one byte.
    QByteArray runs;
    for (int i = 0; i < 2000; ++i)
        runs += QByteArray(500 + i % 700, char('a' + i % 26)) + '\n' + QByteArray::number(i) + '\n';
    QTest::newRow("long runs") << runs << gzip(runs, 9) << 8 << (4 << 10) << false;
    // A real 0x00 looks like a marker: the true window comes later, never a wrong byte.
    QByteArray zeros = big;
    for (qsizetype at = 1000; at < zeros.size(); at += 77777)
        zeros[at] = '\0';
    QTest::newRow("0x00 in the text") << zeros << gzip(zeros, 6) << 8 << (32 << 10) << true;

    // Several members read as one: the first on threads, the others after it.
    const QByteArray second = edges(50000, 4);
    QTest::newRow("two members") << big + second << gzip(big, 6) + gzip(second, 6) << 8 << (32 << 10) << true;
    // Long members each start the threads again; after a short one the rest is read on one thread.
    QTest::newRow("two long members") << big + big << gzip(big, 6) + gzip(big, 6) << 8 << (8 << 10) << true;
    QTest::newRow("short members after the threads")
        << second + second + second << gzip(second, 6) + gzip(second, 6) + gzip(second, 6) << 8 << (32 << 10) << true;
    QTest::newRow("many small members") << small + small + small << smallFile + smallFile + smallFile << 8 << (1 << 10)
                                        << false;

    // Other compressors: pigz ends its runs in empty stored blocks; gzip writes a name into the header.
    const QByteArray pigz = compressWith(QStringLiteral("pigz"), { QStringLiteral("-c") }, big);
    if (!pigz.isEmpty()) {
        QTest::newRow("pigz") << big << pigz << 8 << (32 << 10) << true;
        QTest::newRow("pigz, independent blocks")
            << big << compressWith(QStringLiteral("pigz"), { QStringLiteral("-c"), QStringLiteral("-i") }, big) << 8
            << (16 << 10) << true;
    }
    const QByteArray gzipped = compressWith(QStringLiteral("gzip"), { QStringLiteral("-c") }, named);
    if (!gzipped.isEmpty())
        QTest::newRow("gzip") << named << gzipped << 8 << (16 << 10) << true;
}

void TestEngineGzip::sameAsOneThread()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, file);
    QFETCH(int, threads);
    QFETCH(int, chunkBytes);
    QFETCH(bool, parallel);
    QVERIFY(!file.isEmpty());
    const QString path = m_dir.filePath(QStringLiteral("same.gz"));
    writeFile(path, file);
    const Read serial = readSerially(path), read = readAll(path, threads, std::size_t(chunkBytes));
    QVERIFY2(serial.error.isEmpty(), qPrintable(serial.error));
    QVERIFY2(read.error.isEmpty(), qPrintable(read.error));
    QCOMPARE(read.text.size(), text.size());
    QVERIFY(read.text == text);
    if (parallel)
        QVERIFY2(read.parallelChunks > 2, qPrintable(QString::number(read.parallelChunks)));
}

void TestEngineGzip::missingFileIsNotFound()
{
    const QString path = m_dir.filePath(QStringLiteral("absent.gz"));
    GzipLines lines;
    const Result<void> opened = lines.open(path);
    QVERIFY(!opened);
    QCOMPARE(opened.error().kind, ErrorKind::NotFound);
    QCOMPARE(opened.error().sysErrno, ENOENT);
    QCOMPARE(errorText(opened.error()), path + QStringLiteral(": cannot open (") + qt_error_string(ENOENT) + u')');
    QCOMPARE(lines.error(), errorText(opened.error()));
}

void TestEngineGzip::damageIsAnErrorAsOnOneThread_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("error");
    QTest::addColumn<ErrorKind>("kind");

    const QByteArray text = edges(300000, 5);
    const QByteArray file = gzip(text, 6);
    QTest::newRow("cut in the middle") << file.left(file.size() / 2)
                                       << QStringLiteral("the gzip data ends early (truncated file)")
                                       << ErrorKind::Damaged;
    QTest::newRow("cut before the trailer")
        << file.left(file.size() - 8) << QStringLiteral("the gzip data ends early (truncated file)")
        << ErrorKind::Damaged;
    QTest::newRow("cut in the trailer") << file.left(file.size() - 3)
                                        << QStringLiteral("the gzip data ends early (truncated file)")
                                        << ErrorKind::Damaged;
    QByteArray badCrc = file;
    badCrc[badCrc.size() - 6] = char(badCrc[badCrc.size() - 6] ^ 0x10);
    QTest::newRow("wrong checksum") << badCrc << QStringLiteral("bad gzip data (checksum mismatch)")
                                    << ErrorKind::Damaged;
    QByteArray badSize = file;
    badSize[badSize.size() - 2] = char(badSize[badSize.size() - 2] ^ 1);
    QTest::newRow("wrong length") << badSize << QStringLiteral("bad gzip data (checksum mismatch)")
                                  << ErrorKind::Damaged;
    QTest::newRow("junk after the member")
        << file + "junk" << QStringLiteral("bad gzip data (not a gzip header)") << ErrorKind::Damaged;
    // A reserved header flag: a field of unknown layout may follow, which no reader may take for data.
    QByteArray reserved = file;
    reserved[3] = char(reserved[3] | 0x80);
    QTest::newRow("reserved flag, first member")
        << reserved << QStringLiteral("bad gzip data (reserved header flags)") << ErrorKind::Damaged;
    QTest::newRow("reserved flag, second member")
        << file + reserved << QStringLiteral("bad gzip data (reserved header flags)") << ErrorKind::Damaged;
    // The same where the second header begins two bytes before the end of the first read (256 KiB): the first
    // member padded to that size with an extra field.
    QByteArray padded = gzip(text.left(200000), 0);
    const qsizetype pad = (256 << 10) - 2 - padded.size() - 2;
    padded[3] = char(padded[3] | 0x04);
    QByteArray field;
    field.append(char(pad & 0xff)).append(char(pad >> 8)).append(QByteArray(pad, 'x'));
    padded.insert(10, field);
    QTest::newRow("reserved flag, second header across reads")
        << padded + reserved << QStringLiteral("bad gzip data (reserved header flags)") << ErrorKind::Damaged;
    // Flipped bits across the file: wherever one falls, an error (whichever the damage makes), never other text.
    for (int i = 1; i < 10; ++i) {
        QByteArray flipped = file;
        const qsizetype at = flipped.size() * i / 10;
        flipped[at] = char(flipped[at] ^ (1 << (i % 8)));
        // Internal here: damaged, or a line too long where the flip made one.
        QTest::newRow(qPrintable(QStringLiteral("a bit flipped at %1/10").arg(i)))
            << flipped << QString() << ErrorKind::Internal;
    }
    // A line too long for any release, in the last chunk: the same line number.
    QByteArray longLine = text;
    longLine.insert(longLine.size() - 5000, QByteArray(GzipLines::kMaxLineBytes + 10, '7'));
    QTest::newRow("a long line at the end")
        << gzip(longLine, 6) << QStringLiteral("a line longer than %1 bytes").arg(GzipLines::kMaxLineBytes)
        << ErrorKind::Format;
}

void TestEngineGzip::damageIsAnErrorAsOnOneThread()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, error);
    QFETCH(ErrorKind, kind);
    const QString path = m_dir.filePath(QStringLiteral("damaged.gz"));
    writeFile(path, file);
    const Read serial = readSerially(path);
    QVERIFY2(!serial.error.isEmpty() && serial.error.contains(error), qPrintable(serial.error));
    if (kind == ErrorKind::Internal)
        QVERIFY2(serial.kind == ErrorKind::Damaged || serial.kind == ErrorKind::Format, qPrintable(serial.error));
    else
        QCOMPARE(serial.kind, kind);
    for (const std::size_t chunk : { std::size_t(4) << 10, std::size_t(64) << 10 }) {
        const Read read = readAll(path, 8, chunk);
        QCOMPARE(read.error, serial.error);
        QCOMPARE(read.kind, serial.kind);
        // What came before the error is right.
        QVERIFY(serial.text.startsWith(read.text) || read.text.startsWith(serial.text));
    }
}

// Random texts, levels, thread counts and chunk sizes, against the text and the one-thread reader.
void TestEngineGzip::randomFilesAndChunks()
{
    std::mt19937 random(20270103);
    for (int round = 0; round < 12; ++round) {
        // One member or several, each large enough for the threads.
        QByteArray text, file;
        for (int members = 1 + (random() % 3 == 0 ? int(random() % 3) : 0); members > 0; --members) {
            const int lines = 1000 + int(random() % 120000);
            const QByteArray part
                = random() % 3 == 0 ? names(lines, unsigned(random())) : edges(lines, unsigned(random()));
            text += part;
            file += gzip(part, 1 + int(random() % 9));
        }
        const QString path = m_dir.filePath(QStringLiteral("random.gz"));
        writeFile(path, file);
        const int threads = 2 + int(random() % 15);
        const std::size_t chunk = 1024 + random() % std::max<std::size_t>(1, std::size_t(file.size()) / 3);
        const Read read = readAll(path, threads, chunk);
        const QString what = QStringLiteral("round %1: %2 bytes, %3 threads, chunks of %4 bytes")
                                 .arg(round)
                                 .arg(text.size())
                                 .arg(threads)
                                 .arg(chunk);
        QVERIFY2(read.error.isEmpty(), qPrintable(what + ": " + read.error));
        QVERIFY2(read.text == text, qPrintable(what));
        // A damaged copy: the same error as on one thread.
        QByteArray damaged = file;
        const qsizetype at = 10 + qsizetype(random() % std::uint32_t(file.size() - 18));
        damaged[at] = char(damaged[at] ^ (1 << (random() % 8)));
        writeFile(path, damaged);
        const Read bad = readAll(path, threads, chunk), serial = readSerially(path);
        QVERIFY2(!bad.error.isEmpty() || bad.text == text, qPrintable(what));
        QVERIFY2(bad.error == serial.error, qPrintable(what + ": " + bad.error + " / " + serial.error));
    }
}

QTEST_GUILESS_MAIN(TestEngineGzip)
#include "tst_enginegzip.moc"
