// The report reader on any bytes: a report or a reason, never a crash, and memory bounded by its
// limits however long a line or a file grows. What it accepts must write back and read again the same.
#include "reports/ReportFile.h"

#include <QIODevice>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// A device that plays its bytes over and over up to a length, so that a small input can stand for a
// file far larger than libFuzzer ever hands over: an endless line, millions of records.
class RepeatDevice : public QIODevice
{
public:
    RepeatDevice(QByteArrayView bytes, qint64 length)
        : m_bytes(bytes)
        , m_length(m_bytes.isEmpty() ? 0 : length)
    {
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_length - m_pos + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = qMin(maxSize, m_length - m_pos);
        for (qint64 done = 0; done < n;) {
            const qint64 at = (m_pos + done) % m_bytes.size();
            const qint64 piece = qMin<qint64>(n - done, m_bytes.size() - at);
            std::memcpy(data + done, m_bytes.data() + at, size_t(piece));
            done += piece;
        }
        m_pos += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArrayView m_bytes;
    qint64 m_length;
    qint64 m_pos = 0;
};

bool sameContents(const ReportContents &a, const ReportContents &b)
{
    if (a.YourURL != b.YourURL || a.Competitor != b.Competitor || a.YourTag != b.YourTag || a.YourState != b.YourState
        || a.CompTag != b.CompTag || a.CompState != b.CompState || a.Records.size() != b.Records.size())
        return false;
    for (size_t i = 0; i < a.Records.size(); ++i) {
        const LinkRecord &x = a.Records[i];
        const LinkRecord &y = b.Records[i];
        if (x.URL != y.URL || x.PageRank != y.PageRank || x.IsYours != y.IsYours)
            return false;
    }
    return true;
}

bool holdsLineFeed(const ReportContents &c)
{
    bool lf = c.YourURL.contains(u'\n') || c.Competitor.contains(u'\n') || c.YourTag.contains(u'\n')
        || c.CompTag.contains(u'\n');
    for (const LinkRecord &r : c.Records)
        lf = lf || r.URL.contains(u'\n');
    return lf;
}

bool readDevice(QIODevice &device, ReportContents &contents, QString &error)
{
    const bool ok = ReportFile::read(device, contents, &error);
    // A reason exactly when it failed; the header complete whenever records were read.
    check(ok == error.isEmpty());
    check(contents.HeaderValuesRead >= 0 && contents.HeaderValuesRead <= 6);
    check(contents.Records.empty() || contents.HeaderValuesRead == 6);
    check(qsizetype(contents.Records.size()) <= ReportLimits::MaxRecords);
    if (ok) {
        check(contents.HeaderValuesRead == 6);
        check(contents.YourState >= 0 && contents.YourState <= 2);
        check(contents.CompState >= 0 && contents.CompState <= 2);
    }
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArrayView rest(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));

    ReportContents contents;
    QString error;
    bool ok;
    if (data[0] == 0xFF) {
        // The rest, played to just past the longest line: endless lines and a great many records.
        RepeatDevice device(rest, ReportLimits::MaxLineBytes + 4096);
        ok = readDevice(device, contents, error);
    } else {
        RepeatDevice device(rest, rest.size());
        ok = readDevice(device, contents, error);
    }
    if (!ok)
        return 0;

    // Save writes what Open read; read again, it is the same report, and writing is then stable.
    const QByteArray written = ReportFile::toBytes(contents);
    RepeatDevice again(written, written.size());
    ReportContents reread;
    QString rereadError;
    check(readDevice(again, reread, rereadError));
    // A lone LF is part of a value and is written escaped, so only then may the values differ.
    if (!holdsLineFeed(contents))
        check(sameContents(contents, reread));
    check(ReportFile::toBytes(reread) == written);
    return 0;
}
