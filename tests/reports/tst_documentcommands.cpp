// The document commands on their window interface alone: what Open shows, in which order, and what a
// refused file leaves untouched. No main window exists, so every step the commands take is seen.
#include "Fakes.h"
#include "ReportFiles.h"
#include "app/DocumentCommands.h"
#include "app/DocumentWindow.h"
#include "reports/ReportFile.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

// Logs each change as one line; a box's value change logs the records the document held at that moment,
// since a real box lists its group from them right then.
class FakeDocumentWindow : public IDocumentWindow
{
public:
    explicit FakeDocumentWindow(const ReportDocument &document)
        : m_document(document)
    { }

    QStringList log;
    QString addresses[2] = { QStringLiteral("http://them.test/"), QStringLiteral("http://you.test/") };
    int values[2] = { 1, 1 };
    QString tags[2] = { QStringLiteral("4"), QStringLiteral("9") };
    QString captions[2] = { QStringLiteral("them before"), QStringLiteral("you before") };

    QString address(bool yours) const override { return addresses[yours]; }
    void setAddress(bool yours, const QString &text) override
    {
        addresses[yours] = text;
        log << name(yours) + QStringLiteral(" address ") + text;
    }
    int groupValue(bool yours) const override { return values[yours]; }
    void setGroupValue(bool yours, int value) override
    {
        if (values[yours] != value)
            log << name(yours)
                    + QStringLiteral(" value %1, %2 records").arg(value).arg(m_document.LinkList().size() - 1);
        values[yours] = value;
    }
    void setGroupTag(bool yours, const QString &tag) override
    {
        tags[yours] = tag;
        log << name(yours) + QStringLiteral(" tag ") + tag;
    }
    void setGroupCaption(bool yours, const QString &caption) override
    {
        captions[yours] = caption;
        log << name(yours) + QStringLiteral(" caption ") + caption;
    }
    void clearRows() override { log << QStringLiteral("clear"); }
    void showGroup(bool yours) override
    {
        log << name(yours) + QStringLiteral(" shown, %1 records").arg(m_document.LinkList().size() - 1);
    }
    bool searching() const override { return false; }
    void requestStop() override { log << QStringLiteral("stop"); }

private:
    static QString name(bool yours) { return yours ? QStringLiteral("you") : QStringLiteral("them"); }
    const ReportDocument &m_document;
};

struct Rig
{
    QTemporaryDir dir;
    ReportDocument document;
    FakeDocumentWindow window { document };
    FakeCommonDialog dialog;
    FakeMessageBox msgBox;
    DocumentCommands commands { document, window, dialog, msgBox };

    QString path(const char *name) const { return dir.filePath(QLatin1String(name)); }
};

} // namespace

class TestDocumentCommands : public QObject
{
    Q_OBJECT
private slots:
    void openShowsHeaderThenRecords();
    void refusedOpenKeepsCountsAndCaptions_data();
    void refusedOpenKeepsCountsAndCaptions();
};

// The header's values go in place while the list is still empty, so a box whose value changes lists
// nothing yet; the captions come from the counts read, and each group is listed once, after them.
void TestDocumentCommands::openShowsHeaderThenRecords()
{
    Rig r;
    const QString file = r.path("two.QVR");
    QVERIFY(writeBytes(file,
        ReportFile::toBytes({ .YourURL = QStringLiteral("http://mine.test/"),
            .Competitor = QStringLiteral("http://rival.test/"),
            .YourTag = QStringLiteral("2"),
            .YourState = 0,
            .CompTag = QStringLiteral("~1"),
            .CompState = 1,
            .Records = { { QStringLiteral("http://a.test/"), true, 3 }, { QStringLiteral("http://b.test/"), false, 5 },
                { QStringLiteral("http://c.test/"), true, 0 } } })));
    r.document.setModified(true);
    r.msgBox.answers.enqueue(MsgBoxResult::No);

    r.commands.OpenReport(file);

    QCOMPARE(r.window.log,
        (QStringList { "clear", "you address http://mine.test/", "them address http://rival.test/", "you tag 2",
            "you value 0, 0 records", "them tag ~1", "them caption Show Links to Competitor's Site (~1)",
            "you caption Show Links to Your Site (2)", "you shown, 3 records", "them shown, 3 records" }));
    QCOMPARE(r.document.LinkList().size(), size_t(4));
    QCOMPARE(r.document.LinkList()[2].URL, QStringLiteral("http://b.test/"));
    QCOMPARE(r.document.ReportPath(), file);
    QVERIFY(!r.document.Modified());
    QCOMPARE(r.msgBox.calls.size(), 1); // the save prompt alone
}

void TestDocumentCommands::refusedOpenKeepsCountsAndCaptions_data()
{
    QTest::addColumn<QByteArray>("bytes"); // empty: no file at all
    QTest::newRow("no such file") << QByteArray();
    QTest::newRow("not a report") << QByteArray("plain text\r\n");
    const QByteArray whole = ReportFile::toBytes({ .Records = { { QStringLiteral("http://a.test/"), true, 3 } } });
    QTest::newRow("cut in its record") << whole.left(whole.size() - 3);
}

// Nothing of a refused file is kept: the window is as New leaves it, and the counts and captions the
// search before set stay as they were, never written from half a header.
void TestDocumentCommands::refusedOpenKeepsCountsAndCaptions()
{
    QFETCH(QByteArray, bytes);
    Rig r;
    const QString file = r.path("bad.QVR");
    if (!bytes.isEmpty())
        QVERIFY(writeBytes(file, bytes));
    r.window.values[1] = 0;

    r.commands.OpenReport(file);

    for (const QString &line : r.window.log)
        QVERIFY2(
            !line.contains(QLatin1String(" tag ")) && !line.contains(QLatin1String(" caption ")), qPrintable(line));
    QCOMPARE(r.window.tags[1], QStringLiteral("9"));
    QCOMPARE(r.window.captions[0], QStringLiteral("them before"));
    QCOMPARE(r.window.addresses[1], QStringLiteral("http://"));
    QCOMPARE(r.window.values[1], 1);
    QCOMPARE(r.document.LinkList().size(), size_t(1));
    QVERIFY(r.document.ReportPath().isEmpty());
    QVERIFY(!r.document.Modified());
    QCOMPARE(r.msgBox.calls.size(), 1);
    QCOMPARE(r.msgBox.calls[0].title, QStringLiteral("Error!"));
}

QTEST_MAIN(TestDocumentCommands)
#include "tst_documentcommands.moc"
