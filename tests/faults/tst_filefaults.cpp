// Opening hostile report files on a real window: huge files, NUL bytes, bytes the code page does not
// define and endless lines each fail with "Error Opening File! - " and a reason that says what is
// wrong and where, leaving a window that works; a report of a million records opens.
#include "MainWindowHarness.h"
#include "app/frmMain.h"
#include "grid/LynxGrid.h"
#include "reports/ReportFile.h"
#include "view/Controls.h"

#include <QAction>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QtTest>

namespace {

struct Window : MainWindowHarness
{

    void open(const QString &path)
    {
        dialog.choices.enqueue(path);
        form.mnuOpen->trigger();
    }
};

const QByteArray Header = "http://www.you.test/\r\nhttp://www.them.test/\r\n3\r\n 1 \r\n2\r\n 1 \r\n";

QByteArray record(const QByteArray &url, int rank, bool yours)
{
    return url + "\r\n" + ReportFile::numberLine(rank) + "\r\n" + (yours ? "True" : "False") + "\r\n";
}

// Writes the file in pieces, so a large one is never whole in memory.
bool writeFile(
    const QString &path, const QByteArray &head, const QByteArray &piece, qint64 pieces, const QByteArray &tail)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(head) != head.size())
        return false;
    QByteArray block;
    const qint64 perBlock = qMax<qint64>(1, (1 << 20) / qMax<qsizetype>(1, piece.size()));
    for (qint64 i = 0; i < qMin(pieces, perBlock); ++i)
        block += piece;
    for (qint64 done = 0; done < pieces;) {
        const qint64 n = qMin(perBlock, pieces - done);
        const QByteArray chunk = n == perBlock ? block : block.left(n * piece.size());
        if (f.write(chunk) != chunk.size())
            return false;
        done += n;
    }
    return f.write(tail) == tail.size() && f.flush();
}

} // namespace

class TestFileFaults : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void hostileFileFails_data();
    void hostileFileFails();
    void millionRecordsOpen();

private:
    QTemporaryDir m_dir;
};

void TestFileFaults::init()
{
    QVERIFY(m_dir.isValid());
}

void TestFileFaults::hostileFileFails_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("piece"); // repeated `pieces` times after head
    QTest::addColumn<qint64>("pieces");
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<int>("recordsRead"); // complete records in LinkList after the failure
    QTest::addColumn<QString>("reason"); // a part of the reason the message must give

    const QByteArray rec = record("http://a.test/page", 5, true);
    const QByteArray wide = record("http://a.test/" + QByteArray(200, 'w'), 5, true);
    QTest::newRow("larger than the file limit") << Header << wide << ReportLimits::MaxFileBytes / wide.size() + 1
                                                << QByteArray() << -1 << QStringLiteral("larger than");
    QTest::newRow("more records than the limit") << Header << rec << qint64(ReportLimits::MaxRecords) << rec
                                                 << int(ReportLimits::MaxRecords) << QStringLiteral("records");
    QTest::newRow("endless first line") << QByteArray() << QByteArray(4096, 'a')
                                        << qint64(ReportLimits::MaxLineBytes / 4096 + 1) << QByteArray("\r\n") << 0
                                        << QStringLiteral("line 1 is longer");
    QTest::newRow("endless address of record 3")
        << Header + rec + rec + "http://" << QByteArray(4096, 'b') << qint64(ReportLimits::MaxLineBytes / 4096 + 1)
        << QByteArray("\r\n 1 \r\nTrue\r\n") << 2 << QStringLiteral("line 13 is longer");
    QTest::newRow("endless file without line ends")
        << QByteArray() << QByteArray(1 << 16, 'c') << qint64(ReportLimits::MaxFileBytes / (1 << 16) + 1)
        << QByteArray() << 0 << QStringLiteral("line 1");
    QTest::newRow("NUL bytes in an address")
        << Header + rec << QByteArray() << qint64(0) << record(QByteArray("http://a.test/\0\0x", 17), 3, false) << 1
        << QStringLiteral("line 10 holds a NUL byte");
    QTest::newRow("NUL bytes for a whole file") << QByteArray() << QByteArray(64, '\0') << qint64(16) << QByteArray()
                                                << 0 << QStringLiteral("line 1 holds a NUL byte");
    QTest::newRow("byte the code page lacks")
        << Header << QByteArray() << qint64(0) << record("http://a.test/\x81\x8D\x8F\x90\x9D", 3, false) << 0
        << QStringLiteral("line 7 holds the byte 0x81");
    QTest::newRow("binary file") << QByteArray("\x7F"
                                               "ELF\x02\x01\x01\0\0\0",
        10) << QByteArray("\x90\0\x0D\x81", 4)
                                 << qint64(1000) << QByteArray() << 0 << QStringLiteral("line 1 holds a NUL byte");
}

void TestFileFaults::hostileFileFails()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, piece);
    QFETCH(qint64, pieces);
    QFETCH(QByteArray, tail);
    QFETCH(int, recordsRead);
    QFETCH(QString, reason);

    const QString path = m_dir.filePath(QStringLiteral("hostile.QVR"));
    QVERIFY(writeFile(path, head, piece, pieces, tail));

    Window w;
    w.form.chkYour->setText(QStringLiteral("before"));
    w.open(path);

    QCOMPARE(w.msgBox.calls.size(), 1);
    const MsgBoxCall &shown = w.msgBox.calls[0];
    QCOMPARE(shown.title, QStringLiteral("Error!"));
    QCOMPARE(shown.style, 16);
    const QString prefix = QStringLiteral("Error Opening File! - ");
    QVERIFY2(shown.text.startsWith(prefix), qPrintable(shown.text));
    QVERIFY2(shown.text.contains(reason), qPrintable(shown.text));
    // A reason, not a dump of the file: short, and one line.
    QVERIFY2(shown.text.size() < prefix.size() + 200, qPrintable(shown.text.left(300)));
    QVERIFY(!shown.text.contains(u'\n') && !shown.text.contains(u'\r'));

    // Nothing read is kept: the window is as New leaves it, and the path is forgotten, so that a
    // later Save cannot overwrite the file.
    QVERIFY(w.form.document().ReportPath().isEmpty());
    QCOMPARE(w.form.document().LinkList().size(), size_t(1));
    QCOMPARE(w.form.txtYourURL->text(), QStringLiteral("http://"));
    QCOMPARE(w.form.txtCompetitor->text(), QStringLiteral("http://"));
    QCOMPARE(w.form.chkYour->Value(), 1);
    QCOMPARE(w.form.chkComp->Value(), 1);
    QCOMPARE(w.form.chkYour->text(), QStringLiteral("before"));
    QCOMPARE(w.form.grdResults->ItemCount(), 0);
    QVERIFY(!w.form.document().Modified());

    // The reader itself got that far before the fault (a record cut short counts as read).
    if (recordsRead >= 0) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        ReportContents contents;
        QVERIFY(!ReportFile::read(file, contents));
        QVERIFY(contents.Records.size() >= size_t(recordsRead));
        QVERIFY(contents.Records.size() <= size_t(recordsRead + 1));
    }

    // The window goes on working: New has nothing to ask about.
    w.form.mnuNew->trigger();
    QCOMPARE(w.msgBox.calls.size(), 1);
    QCOMPARE(w.form.document().LinkList().size(), size_t(1));
}

void TestFileFaults::millionRecordsOpen()
{
    constexpr int Records = 1'000'000;
    const QString path = m_dir.filePath(QStringLiteral("million.QVR"));
    // Ten ranks and both groups, so the view lists rows of every kind.
    QByteArray cycle;
    for (int r = 0; r <= 10; ++r)
        cycle += record("http://www.example.test/p" + QByteArray::number(r), r, r % 2 == 0);
    // 90,909 cycles of 11 records, then the 1 left over.
    QVERIFY(writeFile(path, Header, cycle, Records / 11, record("http://www.example.test/last", 7, false)));

    Window w;
    w.open(path);
    QVERIFY2(w.msgBox.calls.isEmpty(), qPrintable(w.msgBox.calls.value(0).text));
    QCOMPARE(w.form.document().LinkList().size(), size_t(Records + 1));
    QCOMPARE(w.form.document().LinkList()[1].URL, QStringLiteral("http://www.example.test/p0"));
    QCOMPARE(w.form.document().LinkList()[11].PageRank, 10);
    QCOMPARE(w.form.document().LinkList()[Records].URL, QStringLiteral("http://www.example.test/last"));
    QVERIFY(!w.form.document().LinkList()[Records].IsYours);
    QCOMPARE(w.form.grdResults->ItemCount(), Records);
    QCOMPARE(w.form.chkYour->text(), QStringLiteral("Show Links to Your Site (3)"));
    QVERIFY(!w.form.document().Modified());
    // Best rank first in each group, "You" above "Them".
    QCOMPARE(w.form.grdResults->CellText(0, 1), QStringLiteral("10"));
    QCOMPARE(w.form.grdResults->CellText(0, 2), QStringLiteral("You"));
    QCOMPARE(w.form.grdResults->CellText(Records - 1, 1), QStringLiteral("1"));
    QCOMPARE(w.form.grdResults->CellText(Records - 1, 2), QStringLiteral("Them"));
}

QTEST_MAIN(TestFileFaults)
#include "tst_filefaults.moc"
