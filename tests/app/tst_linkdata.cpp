// The link data chosen in the window: what a chosen folder is, the settings file the choice is kept
// in, and the real window with its HTTP client, rank library and the engines the program starts.
#include "Fakes.h"
#include "MainWindowHarness.h"
#include "app/DataFolder.h"
#include "app/LinkData.h"
#include "app/LinkDataCommands.h"
#include "app/SettingsFile.h"
#include "app/frmMain.h"
#include "core/ProgramFolder.h"
#include "grid/LynxGrid.h"
#include "platform/Http.h"
#include "platform/RankLibraryLoader.h"
#include "view/Controls.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int EngineTimeoutMs = 60000;

class ScriptedDataDialogs : public ILinkDataDialogs
{
public:
    QQueue<QString> folders; // "" or none left: cancelled
    QQueue<std::optional<QString>> texts;
    QStringList folderStarts;

    QString chooseFolder(const QString &, const QString &start) override
    {
        folderStarts << start;
        return folders.isEmpty() ? QString() : folders.dequeue();
    }
    std::optional<QString> askText(const QString &, const QString &, const QString &) override
    {
        return texts.isEmpty() ? std::nullopt : texts.dequeue();
    }
};

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// An engine that takes its time: it writes its pid, waits for the test to make the file "gate", then
// does what then says (report a port, fail, or say nothing).
QString slowEngine(const QTemporaryDir &dir, const QByteArray &then)
{
    const QString path = dir.filePath(QStringLiteral("slow-engine"));
    const QByteArray folder = QFile::encodeName(dir.path());
    if (!writeFile(path,
            "#!/bin/sh\necho $$ > '" + folder + "/pid'\nwhile [ ! -e '" + folder + "/gate' ]; do sleep 0.05; done\n"
                + then + "\n")
        || !QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return {};
    return path;
}

qint64 pidOf(const QTemporaryDir &dir)
{
    QFile f(dir.filePath(QStringLiteral("pid")));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong() : 0;
}

bool openGate(const QTemporaryDir &dir)
{
    return writeFile(dir.filePath(QStringLiteral("gate")), "");
}

QProgressDialog *startingBox(const frmMain &form)
{
    return form.findChild<QProgressDialog *>(QStringLiteral("startingBox"));
}

// The real window on real services but for the boxes and dialogs, which are scripted; the link data as
// the program sets it up, with the engines of this build.
struct DataWindow
{
    // The engines may be stand-ins that start when the test says so.
    explicit DataWindow(const QString &settingsFile,
        const QString &engineProgram = ProgramFolder() + QStringLiteral("quorvane-engine"),
        const QString &demoProgram = ProgramFolder() + QStringLiteral("quorvane-demo-engine"),
        int startTimeoutMs = LocalEngine::StartTimeoutMs)
        : data({ { QStringLiteral("search.built.test"), QStringLiteral("maps.built.test"), QString() }, engineProgram,
                   demoProgram, settingsFile, startTimeoutMs },
            info)
        , rank(ProgramFolder() + QStringLiteral("libqvr.so"))
        , form({ http, rank, msgBox, dialog, shell },
              { data.hosts().SearchEngineHost, data.hosts().SearchEngineMapsHost, logDir.path() },
              QStringLiteral("/nowhere/QuorvaneGuide.chm"))
    {
        QObject::connect(
            &data, &LinkData::changed, &form, [this] { rank.setRankHost(data.hosts().RankHost.toLatin1()); });
        form.attachLinkData(data, dialogs);
    }

    QStringList messages() const
    {
        QStringList out;
        for (const MsgBoxCall &c : msgBox.calls)
            out << c.text;
        return out;
    }
    int rows(bool yours) const
    {
        int n = 0;
        for (int r = 0; r < form.grdResults->ItemCount(); ++r)
            n += form.grdResults->CellText(r, 2) == (yours ? u"You" : u"Them");
        return n;
    }
    // The pid of the engine serving the data, from the port it listens on.
    qint64 enginePid() const
    {
        QProcess ss;
        const QString port = data.hosts().SearchEngineHost.section(u':', -1);
        ss.start(QStringLiteral("ss"), { "-Hltnp", "sport = :" + port });
        if (!ss.waitForFinished(10000))
            return 0;
        const QString out = QString::fromLocal8Bit(ss.readAllStandardOutput());
        const qsizetype at = out.indexOf(QLatin1String("pid="));
        return at < 0 ? 0 : out.mid(at + 4).section(u',', 0, 0).toLongLong();
    }

    Http info;
    LinkData data;
    Http http;
    RankLibraryLoader rank;
    FakeMessageBox msgBox;
    FakeCommonDialog dialog;
    FakeShell shell;
    ScriptedDataDialogs dialogs;
    QTemporaryDir logDir;
    frmMain form;
};

} // namespace

class TestLinkData : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void folderAdvice_data();
    void folderAdvice();
    void folderBeingBuilt();
    void settingsFileRead_data();
    void settingsFileRead();
    void settingsFileNotReplacedWhenNoSettingsFile();
    void counts_data();
    void counts();
    void infoLine_data();
    void infoLine();
    void indexChosenInTheWindowSearches();
    void otherFoldersAreSaidAndNotTaken();
    void ownEngineEndIsNoticed();
    void unusableStartSaysWhatToChoose();
    void builtInHostsFailureSaysWhatToChoose();
    void engineAddressChosenAndChecked();
    void engineStartFailuresSaidOnce_data();
    void engineStartFailuresSaidOnce();
    void pageIndexIsTakenAndNamed();
    void windowAnswersWhileAnEngineStarts_data();
    void windowAnswersWhileAnEngineStarts();
    void cancelEndsTheStartingEngine_data();
    void cancelEndsTheStartingEngine();
    void lateStartFailuresAreSaid_data();
    void lateStartFailuresAreSaid();
    void startAgainAnswersMeanwhile();
    void dataLineFollowsTheWindowWidth();

private:
    QTemporaryDir m_work;
    QString m_release;
    QString m_index;
};

// A small generated graph with the two sites planted, and its index.
void TestLinkData::initTestCase()
{
    m_release = m_work.filePath(QStringLiteral("release"));
    QProcess generate;
    generate.start(ProgramFolder() + QStringLiteral("quorvane-graphgen"),
        { "--level", "domain", "--nodes", "300", "--edges", "3000", "--site", "com.example-garden:40", "--site",
            "com.example-rival:30", m_release });
    QVERIFY(generate.waitForFinished(EngineTimeoutMs) && generate.exitCode() == 0);
    m_index = m_work.filePath(QStringLiteral("index"));
    QProcess index;
    index.start(ProgramFolder() + QStringLiteral("quorvane-engine"), { "index", m_release, m_index });
    QVERIFY2(index.waitForFinished(EngineTimeoutMs) && index.exitCode() == 0, index.readAllStandardError().constData());
}

void TestLinkData::folderAdvice_data()
{
    QTest::addColumn<QString>("make"); // what the test puts at the folder's place
    QTest::addColumn<QString>("says"); // "" for an index
    QTest::newRow("an index") << "index"
                              << "";
    QTest::newRow("nothing there") << "missing"
                                   << "There is no folder %1 (moved or deleted?)";
    QTest::newRow("a file") << "file"
                            << "%1 is a file, not a folder.";
    QTest::newRow("an empty folder") << "empty"
                                     << "The folder %1 is empty.";
    QTest::newRow("a domain release")
        << "domain release"
        << "%1 holds a web-graph release, not an index: index it first, with\n\n"
           "    quorvane-engine index %1 %1-index\n\nthen choose the index folder %1-index.";
    QTest::newRow("a host release") << "host release"
                                    << "%1 holds a web-graph release, not an index";
    QTest::newRow("a crawl's WAT files") << "crawl"
                                         << "%1 holds a crawl's WAT files, not an index";
    QTest::newRow("something else") << "other"
                                    << "The folder %1 holds no index (no store.toc) and no web-graph release.";
    QTest::newRow("an empty data.mdb") << "empty data"
                                       << "The folder %1 holds no index";
}

void TestLinkData::folderAdvice()
{
    QFETCH(QString, make);
    QFETCH(QString, says);
    QTemporaryDir dir;
    QString folder = dir.filePath(QStringLiteral("chosen"));
    if (make == u"index") {
        folder = m_index;
    } else if (make == u"file") {
        QVERIFY(writeFile(folder, "x"));
    } else if (make != u"missing") {
        QVERIFY(QDir().mkpath(folder));
        const QString file = make == u"domain release" ? "cc-main-2025-sep-oct-nov-domain-vertices.txt.gz"
            : make == u"host release"                  ? "cc-main-2025-sep-oct-nov-host-vertices.paths.gz"
            : make == u"crawl"      ? "CC-MAIN-20140820021320-00000-ip-10-180-136-8.ec2.internal.warc.wat.gz"
            : make == u"other"      ? "notes.txt"
            : make == u"empty data" ? "data.mdb"
                                    : "";
        if (!file.isEmpty())
            QVERIFY(writeFile(folder + u'/' + file, make == u"empty data" ? QByteArray() : QByteArray("x")));
    }
    const QString advice = DataFolder::advice(folder);
    if (says.isEmpty()) {
        QCOMPARE(advice, QString());
        return;
    }
    QVERIFY2(advice.startsWith(says.arg(folder)), qPrintable(advice));
    // The folder named once, but where a command to paste holds it.
    if (!make.contains(QLatin1String("release")))
        QCOMPARE(advice.count(folder), 1);
}

// A first build holds its lock before the index is there: the folder is said to be in the making.
void TestLinkData::folderBeingBuilt()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("index"));
    const int lock = ::open(QFile::encodeName(folder + ".lock").constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(lock >= 0);
    QCOMPARE(DataFolder::advice(folder).left(20), QStringLiteral("There is no folder %1").arg(folder).left(20));
    QVERIFY(::flock(lock, LOCK_EX | LOCK_NB) == 0);
    QVERIFY2(DataFolder::advice(folder).startsWith(QStringLiteral("The index %1 is being built now").arg(folder)),
        qPrintable(DataFolder::advice(folder)));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(DataFolder::advice(folder).contains(QLatin1String("is being built now")));
    ::close(lock);
    QVERIFY(DataFolder::advice(folder).startsWith(QStringLiteral("The folder %1 is empty.").arg(folder)));
}

void TestLinkData::settingsFileRead_data()
{
    QTest::addColumn<QString>("make");
    QTest::addColumn<QString>("problem"); // "" when it reads
    QTest::addColumn<QString>("index"); // the value read
    QTest::newRow("no file yet") << "none"
                                 << ""
                                 << "";
    QTest::newRow("a saved index") << "good"
                                   << ""
                                   << "/data/my index";
    QTest::newRow("a named pipe") << "fifo"
                                  << "it is a named pipe, not a regular file"
                                  << "";
    QTest::newRow("100 MB") << "huge"
                            << "the file is larger than 65536 bytes"
                            << "";
    QTest::newRow("a folder") << "folder"
                              << "it is a folder, not a regular file"
                              << "";
    QTest::newRow("a link to nothing") << "dangling"
                                       << "No such file or directory"
                                       << "";
}

// A pipe must not hold the start and a huge file must not cost it; either is said, and nothing is read.
void TestLinkData::settingsFileRead()
{
    QFETCH(QString, make);
    QFETCH(QString, problem);
    QFETCH(QString, index);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("quorvane.conf"));
    const QByteArray name = QFile::encodeName(path);
    if (make == u"good") {
        SettingsFile::Values values;
        values.index = index;
        QString why;
        QVERIFY2(SettingsFile::write(path, values, &why), qPrintable(why));
    } else if (make == u"fifo") {
        QVERIFY(::mkfifo(name.constData(), 0600) == 0);
    } else if (make == u"huge") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write("index=/x\n") > 0 && f.resize(100 * 1024 * 1024));
    } else if (make == u"folder") {
        QVERIFY(QDir().mkpath(path));
    } else if (make == u"dangling") {
        QVERIFY(::symlink("/nowhere/quorvane.conf", name.constData()) == 0);
    }
    SettingsFile::Values values;
    QString why;
    const bool ok = SettingsFile::read(path, &values, &why);
    QCOMPARE(ok, problem.isEmpty());
    QCOMPARE(values.index, index);
    if (!ok) {
        QVERIFY2(why.startsWith(QStringLiteral("The settings file %1 cannot be used: %2").arg(path, problem)),
            qPrintable(why));
        QVERIFY(why.contains(QLatin1String("the Link Data menu")));
    }
}

// A save never replaces what is no settings file; a settings file it does replace, keeping nothing else.
void TestLinkData::settingsFileNotReplacedWhenNoSettingsFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("quorvane.conf"));
    QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    SettingsFile::Values values;
    values.demo = true;
    QString why;
    QVERIFY(!SettingsFile::write(path, values, &why));
    QVERIFY2(why.contains(QLatin1String("it is not a regular file")), qPrintable(why));
    QVERIFY(QFileInfo(path).isFile() == false && QFileInfo::exists(path));

    const QString good = dir.filePath(QStringLiteral("good.conf"));
    QVERIFY(SettingsFile::write(good, values, &why));
    values = { QStringLiteral("127.0.0.1:8765"), QString(), false };
    QVERIFY(SettingsFile::write(good, values, &why));
    SettingsFile::Values back;
    QVERIFY(SettingsFile::read(good, &back, &why));
    QCOMPARE(back.engine, QStringLiteral("127.0.0.1:8765"));
    QVERIFY(!back.demo);
}

void TestLinkData::counts_data()
{
    QTest::addColumn<quint64>("n");
    QTest::addColumn<QString>("shown");
    QTest::newRow("small") << quint64(200) << "200";
    QTest::newRow("thousands") << quint64(9999) << "9,999";
    QTest::newRow("tens of thousands") << quint64(12345) << "12.3 k";
    QTest::newRow("the domain graph") << quint64(100700000) << "100.7 M";
    QTest::newRow("its links") << quint64(6600000000) << "6.6 B";
}

void TestLinkData::counts()
{
    QFETCH(quint64, n);
    QFETCH(QString, shown);
    QCOMPARE(LinkData::shortCount(n), shown);
}

void TestLinkData::infoLine_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("line");
    QTest::newRow("domain graph") << QByteArray(
        R"({"index":{"release":"cc-main-2025-sep-oct-nov","level":"domain","built":"x","nodes":100700000,)"
        R"("edges":6600000000},"previous":null})")
                                  << "domain graph cc-main-2025-sep-oct-nov, 100.7 M sites";
    QTest::newRow("host graph") << QByteArray(R"({"index":{"release":"r","level":"host","nodes":235700000}})")
                                << "host graph r, 235.7 M hosts";
    QTest::newRow("page index") << QByteArray(
        R"({"index":{"release":"CC-MAIN-2014-35","level":"page","built":"x","scope":"site",)"
        R"("sites":[{"key":"org.creativecommons","pages":12000,"links":15000},)"
        R"({"key":"org.example","pages":345,"links":400}]}})")
                                << "page index CC-MAIN-2014-35, 12.3 k linking pages of 2 sites";
    QTest::newRow("not an answer") << QByteArray("<html>404</html>") << "";
    QTest::newRow("no level") << QByteArray(R"({"index":{"release":"r"}})") << "";
}

void TestLinkData::infoLine()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, line);
    QCOMPARE(LinkData::describeInfo(json), line);
}

// What the issue asks for end to end: the index chosen in the window, Enter in the competitor's box,
// both groups listed; the data line names the release, and the choice is the saved one.
void TestLinkData::indexChosenInTheWindowSearches()
{
    QTemporaryDir config;
    const QString settings = config.filePath(QStringLiteral("quorvane.conf"));
    DataWindow w(settings);
    w.form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.form));
    QVERIFY2(
        w.form.dataLine()->text().contains(QLatin1String("built-in hosts")), qPrintable(w.form.dataLine()->text()));
    w.dialogs.folders.enqueue(m_index);
    w.form.mnuUseIndex->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(w.data.current().kind, LinkData::Kind::Index, EngineTimeoutMs);
    QVERIFY2(w.msgBox.calls.isEmpty(), qPrintable(w.messages().join(u'\n')));
    QTRY_COMPARE_WITH_TIMEOUT(w.form.dataLine()->toolTip(),
        QStringLiteral("Searches domain graph cc-main-synthetic, 300 sites"), EngineTimeoutMs);
    SettingsFile::Values saved;
    QString why;
    QVERIFY(SettingsFile::read(settings, &saved, &why));
    QCOMPARE(saved.index, m_index);

    w.form.txtYourURL->setText(QStringLiteral("http://example-garden.com/"));
    w.form.txtCompetitor->setText(QStringLiteral("http://example-rival.com/"));
    w.form.txtCompetitor->setFocus();
    QTRY_VERIFY(w.form.txtCompetitor->hasFocus());
    QTest::keyClick(w.form.txtCompetitor, Qt::Key_Return);
    QVERIFY(!w.form.picProgress->isHidden());
    QTRY_VERIFY_WITH_TIMEOUT(w.form.picProgress->isHidden(), EngineTimeoutMs);
    QVERIFY2(w.msgBox.calls.isEmpty(), qPrintable(w.messages().join(u'\n')));
    QVERIFY(w.rows(true) > 0 && w.rows(false) > 0);
    QCOMPARE(QString::number(w.rows(true)), w.form.chkYour->Tag);
    QCOMPARE(QString::number(w.rows(false)), w.form.chkComp->Tag);

    // Back to the built-in hosts: the engine goes, and the setting with it.
    const qint64 engine = w.enginePid();
    QVERIFY(engine > 0);
    w.form.mnuUseBuiltIn->trigger();
    QCOMPARE(w.data.hosts().SearchEngineHost, QStringLiteral("search.built.test"));
    QTRY_VERIFY_WITH_TIMEOUT(::kill(pid_t(engine), 0) != 0, 20000);
    QVERIFY(SettingsFile::read(settings, &saved, &why));
    QCOMPARE(saved.index, QString());
    QVERIFY(w.msgBox.calls.isEmpty());
}

// A release is no index: said with the command that makes one, and the chooser opens again there.
void TestLinkData::otherFoldersAreSaidAndNotTaken()
{
    QTemporaryDir config;
    DataWindow w(config.filePath(QStringLiteral("quorvane.conf")));
    w.dialogs.folders.enqueue(m_release);
    w.form.mnuUseIndex->trigger();
    QCOMPARE(w.msgBox.calls.size(), 1);
    QVERIFY2(w.msgBox.calls[0].text.contains(QStringLiteral("quorvane-engine index %1 %1-index").arg(m_release)),
        qPrintable(w.msgBox.calls[0].text));
    QCOMPARE(w.dialogs.folderStarts.size(), 2);
    QCOMPARE(w.dialogs.folderStarts[1], m_release);
    QCOMPARE(w.data.current().kind, LinkData::Kind::BuiltIn);
    QVERIFY(!QFileInfo::exists(config.filePath(QStringLiteral("quorvane.conf"))));
}

// Killed from outside, the engine the program started is missed at once, in the user's words; a
// Search then offers to start it again and never blames a server the user did not start.
void TestLinkData::ownEngineEndIsNoticed()
{
    QTemporaryDir config;
    DataWindow w(config.filePath(QStringLiteral("quorvane.conf")));
    QString problem;
    QVERIFY2(w.data.use({ LinkData::Kind::Index, m_index }, &problem), qPrintable(problem));
    const qint64 engine = w.enginePid();
    QVERIFY(engine > 0);
    w.msgBox.answers.enqueue(MsgBoxResult::No);
    ::kill(pid_t(engine), SIGKILL);
    QTRY_COMPARE_WITH_TIMEOUT(w.msgBox.calls.size(), 1, 20000);
    const MsgBoxCall stopped = w.msgBox.calls[0];
    QCOMPARE(stopped.style, MsgBoxStyle::YesNoQuestion);
    QVERIFY2(stopped.text.startsWith(QStringLiteral("The link engine Quorvane started for the index in %1 has stopped "
                                                    "(it was ended from outside or crashed). Searches need it: start "
                                                    "it again?")
                                         .arg(m_index)),
        qPrintable(stopped.text));

    // The Search asks again; Yes starts it, and the search runs on the new engine.
    w.form.txtYourURL->setText(QStringLiteral("http://example-garden.com/"));
    w.form.txtCompetitor->setText(QStringLiteral("http://example-rival.com/"));
    w.msgBox.answers.enqueue(MsgBoxResult::Yes);
    w.form.cmdSearch->click();
    QCOMPARE(w.msgBox.calls.size(), 2);
    QVERIFY(w.msgBox.calls[1].text.endsWith(QLatin1String("Searches need it: start it again?")));
    // The search goes once the engine serves again, in the same turn of the event loop.
    QTRY_VERIFY_WITH_TIMEOUT(!w.data.ownEngineEnded(), EngineTimeoutMs);
    QVERIFY(!w.form.picProgress->isHidden());
    QTRY_VERIFY_WITH_TIMEOUT(w.form.picProgress->isHidden(), EngineTimeoutMs);
    QCOMPARE(w.msgBox.calls.size(), 2);
    QVERIFY(w.rows(true) > 0 && w.rows(false) > 0);

    // Killed during a search: the search says it, once, and names no server of the user's.
    w.msgBox.calls.clear();
    w.form.document().setModified(false);
    w.msgBox.answers.enqueue(MsgBoxResult::No);
    w.form.cmdSearch->click();
    QVERIFY(!w.form.picProgress->isHidden());
    ::kill(pid_t(w.enginePid()), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(w.form.picProgress->isHidden(), EngineTimeoutMs);
    QCOMPARE(w.msgBox.calls.size(), 1);
    QVERIFY2(w.msgBox.calls[0].text.contains(QLatin1String("has stopped (it was ended from outside or crashed), so "
                                                           "the search has ended")),
        qPrintable(w.msgBox.calls[0].text));
    QVERIFY(!w.msgBox.calls[0].text.contains(QLatin1String("serve running")));
}

// Nothing usable at start: a Search says what to choose, and asks no host.
void TestLinkData::unusableStartSaysWhatToChoose()
{
    QTemporaryDir config;
    DataWindow w(config.filePath(QStringLiteral("quorvane.conf")));
    w.data.setUnusable(QStringLiteral("There is no folder /gone. ") + LinkData::chooseAdvice());
    QCOMPARE(w.form.dataLine()->text(), QStringLiteral("Link data: none chosen"));
    w.form.txtYourURL->setText(QStringLiteral("http://example-garden.com/"));
    w.form.txtCompetitor->setText(QStringLiteral("http://example-rival.com/"));
    w.form.cmdSearch->click();
    QVERIFY(w.form.picProgress->isHidden());
    QCOMPARE(w.messages(), QStringList { QStringLiteral("There is no folder /gone. ") + LinkData::chooseAdvice() });
    // The demo engine, chosen in the menu, is then searched.
    w.form.mnuUseDemo->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(w.data.current().kind, LinkData::Kind::Demo, EngineTimeoutMs);
    QCOMPARE(w.msgBox.calls.size(), 1);
    QVERIFY(w.form.dataLine()->text().startsWith(QLatin1String("Link data: the demo engine")));
    w.form.txtYourURL->setText(QStringLiteral("http://www.example-garden.test/"));
    w.form.txtCompetitor->setText(QStringLiteral("http://www.example-rival.test/"));
    w.form.cmdSearch->click();
    QTRY_VERIFY_WITH_TIMEOUT(w.form.picProgress->isHidden(), EngineTimeoutMs);
    QCOMPARE(w.msgBox.calls.size(), 1);
    QVERIFY(w.rows(true) > 0 && w.rows(false) > 0);
}

// The built-in hosts that no longer answer: the message says what to choose instead of a host error.
void TestLinkData::builtInHostsFailureSaysWhatToChoose()
{
    FakeHttp info;
    LinkData data({ { QStringLiteral("search.built.test"), QStringLiteral("maps.built.test"), QString() },
                      QStringLiteral("/nowhere/quorvane-engine"), QStringLiteral("/nowhere/quorvane-demo-engine"),
                      QStringLiteral("/nowhere/quorvane.conf") },
        info);
    QCOMPARE(data.explainFailure(QStringLiteral("Host not found")),
        QStringLiteral("The built-in hosts (search.built.test) do not answer: Host not found. ")
            + LinkData::chooseAdvice());
    QString problem;
    QVERIFY(data.use({ LinkData::Kind::Engine, QStringLiteral("127.0.0.1:9") }, &problem));
    // An engine the user named keeps the client's own words.
    QCOMPARE(data.explainFailure(QStringLiteral("Connection refused")), QString());
    QCOMPARE(info.requests, QStringList { QStringLiteral("http://127.0.0.1:9/api/info") });
    // An engine without the question still answers; one that does not answer is said so.
    info.fail(QStringLiteral("HTTP 404 Not Found"));
    QCOMPARE(data.description(), QStringLiteral("the engine at 127.0.0.1:9"));
    info.fail(QStringLiteral("Connection refused"));
    QCOMPARE(data.description(), QStringLiteral("the engine at 127.0.0.1:9 (not answering: Connection refused)"));
    // A demo engine that cannot be run is said, and the data in use stays.
    QVERIFY(!data.use({ LinkData::Kind::Demo, {} }, &problem));
    QVERIFY2(problem.startsWith(QLatin1String("The demo engine cannot be started: /nowhere/quorvane-demo-engine")),
        qPrintable(problem));
    QCOMPARE(data.hosts().SearchEngineHost, QStringLiteral("127.0.0.1:9"));
}

// A bad address is refused with the reason and asked again; a good one is used and saved.
void TestLinkData::engineAddressChosenAndChecked()
{
    QTemporaryDir config;
    const QString settings = config.filePath(QStringLiteral("quorvane.conf"));
    DataWindow w(settings);
    w.dialogs.texts.enqueue(QStringLiteral("127.0.0.1"));
    w.dialogs.texts.enqueue(QStringLiteral(" 127.0.0.1:9 "));
    w.form.mnuUseEngine->trigger();
    QCOMPARE(w.messages(),
        QStringList { QStringLiteral("\"127.0.0.1\" is no engine address: no port; give HOST:PORT, for example "
                                     "127.0.0.1:8765.") });
    QCOMPARE(w.data.hosts().SearchEngineHost, QStringLiteral("127.0.0.1:9"));
    QTRY_VERIFY_WITH_TIMEOUT(
        w.form.dataLine()->toolTip().startsWith(QLatin1String("Searches the engine at 127.0.0.1:9 (not answering")),
        EngineTimeoutMs);
    SettingsFile::Values saved;
    QString why;
    QVERIFY(SettingsFile::read(settings, &saved, &why));
    QCOMPARE(saved.engine, QStringLiteral("127.0.0.1:9"));
}

void TestLinkData::engineStartFailuresSaidOnce_data()
{
    QTest::addColumn<QString>("what"); // "index": a damaged index; "demo": a demo engine that cannot listen
    QTest::addColumn<QString>("says");
    QTest::newRow("a damaged index") << "index"
                                     << "The index in %1 cannot be searched: store.toc is damaged";
    QTest::newRow("the demo engine's port in use")
        << "demo"
        << "The demo engine cannot be started: quorvane-demo-engine: cannot listen on 127.0.0.1:8765: The bound "
           "address is already in use (another program holds the port; end it, or choose again).";
}

// The engine's own reason, without its prefix and without the folder said again.
void TestLinkData::engineStartFailuresSaidOnce()
{
    QFETCH(QString, what);
    QFETCH(QString, says);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("index"));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(writeFile(folder + QStringLiteral("/store.toc"), QByteArray(8192, 'x')));
    const QString demo = dir.filePath(QStringLiteral("demo-engine"));
    QVERIFY(writeFile(demo,
        "#!/bin/sh\necho 'quorvane-demo-engine: cannot listen on 127.0.0.1:8765: The bound address is already in "
        "use' >&2\nexit 2\n"));
    QVERIFY(QFile::setPermissions(demo, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    FakeHttp info;
    LinkData data({ { QStringLiteral("search.built.test"), QStringLiteral("maps.built.test"), QString() },
                      ProgramFolder() + QStringLiteral("quorvane-engine"), demo, dir.filePath("quorvane.conf") },
        info);
    QString problem;
    QVERIFY(!data.use(what == u"index" ? LinkData::Choice { LinkData::Kind::Index, folder }
                                       : LinkData::Choice { LinkData::Kind::Demo, {} },
        &problem));
    QVERIFY2(problem.startsWith(what == u"index" ? says.arg(folder) : says), qPrintable(problem));
    QCOMPARE(problem.count(what == u"index" ? folder : QStringLiteral("127.0.0.1:8765")), 1);
    QVERIFY(!problem.contains(QLatin1String("quorvane-engine serve:")));
    QCOMPARE(data.current().kind, LinkData::Kind::BuiltIn);
}

// A page index made from a real WAT file of Common Crawl is an index too, and the data line says which.
void TestLinkData::pageIndexIsTakenAndNamed()
{
    const QString folder = m_work.filePath(QStringLiteral("page-index"));
    QProcess pages;
    pages.start(ProgramFolder() + QStringLiteral("quorvane-engine"),
        { "pages",
            QStringLiteral(
                QUORVANE_TEST_DATA "/crawl/CC-MAIN-20140820021334-00006-ip-10-180-136-8.ec2.internal.warc.wat"),
            folder, "--site", "creativecommons.org" });
    QVERIFY(pages.waitForFinished(EngineTimeoutMs));
    QVERIFY2(pages.exitCode() == 0, pages.readAllStandardError().constData());
    QCOMPARE(DataFolder::advice(folder), QString());
    QTemporaryDir config;
    DataWindow w(config.filePath(QStringLiteral("quorvane.conf")));
    w.dialogs.folders.enqueue(folder);
    w.form.mnuUseIndex->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(w.form.dataLine()->toolTip(),
        QStringLiteral("Searches page index CC-MAIN-2014-35, 1 linking page of 1 site"), EngineTimeoutMs);
    QVERIFY2(w.msgBox.calls.isEmpty(), qPrintable(w.messages().join(u'\n')));
}

void TestLinkData::windowAnswersWhileAnEngineStarts_data()
{
    QTest::addColumn<bool>("demo");
    QTest::addColumn<QString>("says");
    QTest::newRow("an index") << false << "Starting the link engine for the index in %1\u2026";
    QTest::newRow("the demo engine") << true << "Starting the demo engine\u2026";
}

// The engine named its port only when the test let it: the window ran its events all the while, said
// what was starting, and let no search or other choice in; then the choice was made as usual.
void TestLinkData::windowAnswersWhileAnEngineStarts()
{
    QFETCH(bool, demo);
    QFETCH(QString, says);
    QTemporaryDir dir;
    const QString engine = slowEngine(dir, "echo 'listening on 127.0.0.1:9'\nexec sleep 600");
    QVERIFY(!engine.isEmpty());
    const QString settings = dir.filePath(QStringLiteral("quorvane.conf"));
    DataWindow w(settings, engine, engine);
    w.form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.form));
    if (demo) {
        w.form.mnuUseDemo->trigger();
    } else {
        w.dialogs.folders.enqueue(m_index);
        w.form.mnuUseIndex->trigger();
        says = says.arg(m_index);
    }
    QCOMPARE(w.data.starting(), says);
    QCOMPARE(w.data.current().kind, LinkData::Kind::BuiltIn);
    QVERIFY2(w.form.dataLine()->text().startsWith(QStringLiteral("Link data: ") + says.left(20)),
        qPrintable(w.form.dataLine()->text()));
    QVERIFY(!w.form.cmdSearch->isEnabled());
    QVERIFY(!w.form.mnuLinkData->isEnabled());

    int ticks = 0;
    QTimer timer;
    connect(&timer, &QTimer::timeout, this, [&ticks] { ++ticks; });
    timer.start(10);
    QTRY_VERIFY_WITH_TIMEOUT(ticks >= 5, EngineTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(startingBox(w.form) && startingBox(w.form)->isVisible(), EngineTimeoutMs);
    QCOMPARE(startingBox(w.form)->labelText(), says);
    // Enter in the competitor's box is no way round the disabled button.
    w.form.txtYourURL->setText(QStringLiteral("http://example-garden.com/"));
    w.form.txtCompetitor->setText(QStringLiteral("http://example-rival.com/"));
    QTest::keyClick(w.form.txtCompetitor, Qt::Key_Return);
    QVERIFY(w.form.picProgress->isHidden());
    QVERIFY(pidOf(dir) > 0);
    QCOMPARE(w.data.current().kind, LinkData::Kind::BuiltIn);

    QVERIFY(openGate(dir));
    QTRY_COMPARE_WITH_TIMEOUT(
        w.data.current().kind, demo ? LinkData::Kind::Demo : LinkData::Kind::Index, EngineTimeoutMs);
    QCOMPARE(w.data.hosts().SearchEngineHost, QStringLiteral("127.0.0.1:9"));
    QCOMPARE(w.data.starting(), QString());
    QTRY_VERIFY_WITH_TIMEOUT(!startingBox(w.form), EngineTimeoutMs);
    QVERIFY(w.form.cmdSearch->isEnabled());
    QVERIFY(w.form.mnuLinkData->isEnabled());
    QVERIFY(!w.form.dataLine()->text().contains(QLatin1String("Starting")));
    QVERIFY2(w.msgBox.calls.isEmpty(), qPrintable(w.messages().join(u'\n')));
    SettingsFile::Values saved;
    QString why;
    QVERIFY(SettingsFile::read(settings, &saved, &why));
    QCOMPARE(saved.demo, demo);
    QCOMPARE(saved.index, demo ? QString() : m_index);
}

void TestLinkData::cancelEndsTheStartingEngine_data()
{
    QTest::addColumn<bool>("escape"); // else the Cancel button
    QTest::newRow("Cancel") << false;
    QTest::newRow("Esc") << true;
}

// Cancelled, the engine being started ends, and the engine chosen before is still the one searched.
void TestLinkData::cancelEndsTheStartingEngine()
{
    QFETCH(bool, escape);
    QTemporaryDir dir;
    const QString engine = slowEngine(dir, "echo 'listening on 127.0.0.1:9'\nexec sleep 600");
    QVERIFY(!engine.isEmpty());
    const QString settings = dir.filePath(QStringLiteral("quorvane.conf"));
    DataWindow w(settings, engine, engine);
    w.form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.form));
    QString problem;
    QVERIFY(w.data.use({ LinkData::Kind::Engine, QStringLiteral("127.0.0.1:7") }, &problem));
    w.form.mnuUseDemo->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(pidOf(dir) > 0, EngineTimeoutMs);
    const auto child = pid_t(pidOf(dir));
    QTRY_VERIFY_WITH_TIMEOUT(startingBox(w.form) && startingBox(w.form)->isVisible(), EngineTimeoutMs);
    QProgressDialog *box = startingBox(w.form);
    if (escape) {
        QTest::keyClick(box, Qt::Key_Escape);
    } else {
        auto *cancel = box->findChild<QPushButton *>();
        QVERIFY(cancel);
        QCOMPARE(cancel->text(), QStringLiteral("Cancel"));
        cancel->click();
    }
    QTRY_VERIFY_WITH_TIMEOUT(::kill(child, 0) != 0, EngineTimeoutMs);
    QCOMPARE(w.data.starting(), QString());
    QTRY_VERIFY_WITH_TIMEOUT(!startingBox(w.form), EngineTimeoutMs);
    QCOMPARE(w.data.current(), (LinkData::Choice { LinkData::Kind::Engine, QStringLiteral("127.0.0.1:7") }));
    QCOMPARE(w.data.hosts().SearchEngineHost, QStringLiteral("127.0.0.1:7"));
    QVERIFY(w.form.dataLine()->text().contains(QLatin1String("the engine at 127.0.0.1:7")));
    QVERIFY(w.form.cmdSearch->isEnabled());
    QVERIFY(w.form.mnuLinkData->isEnabled());
    QVERIFY2(w.msgBox.calls.isEmpty(), qPrintable(w.messages().join(u'\n')));
    QVERIFY(!QFileInfo::exists(settings));
    // Choosing again after the cancel starts afresh, and the engine that then reports is taken.
    QFile::remove(dir.filePath(QStringLiteral("pid")));
    QVERIFY(openGate(dir));
    w.form.mnuUseDemo->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(w.data.current().kind, LinkData::Kind::Demo, EngineTimeoutMs);
    QVERIFY(pidOf(dir) > 0 && pid_t(pidOf(dir)) != child);
}

void TestLinkData::lateStartFailuresAreSaid_data()
{
    QTest::addColumn<bool>("demo");
    QTest::addColumn<QByteArray>("then"); // what the engine does once let go
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<QString>("says"); // %1: the index folder
    QTest::newRow("a damaged index")
        << false
        << QByteArray("echo \"quorvane-engine serve: cannot open the index $2: $2: data.mdb is damaged or not an "
                      "index\" >&2\nexit 2")
        << LocalEngine::StartTimeoutMs << "The index in %1 cannot be searched: data.mdb is damaged or not an index.";
    QTest::newRow("an engine that ends saying nothing")
        << true << QByteArray("exit 1") << LocalEngine::StartTimeoutMs
        << "The demo engine cannot be started: quorvane-demo-engine ended without serving it.";
    QTest::newRow("an engine that never names its port")
        << true << QByteArray("exec sleep 600") << 3000
        << "The demo engine cannot be started: quorvane-demo-engine did not report its port within 3 seconds.";
}

// An engine that fails after a while is said as one that fails at once, and the data in use stays.
void TestLinkData::lateStartFailuresAreSaid()
{
    QFETCH(bool, demo);
    QFETCH(QByteArray, then);
    QFETCH(int, timeoutMs);
    QFETCH(QString, says);
    QTemporaryDir dir;
    const QString engine = slowEngine(dir, then);
    QVERIFY(!engine.isEmpty());
    DataWindow w(dir.filePath(QStringLiteral("quorvane.conf")), engine, engine, timeoutMs);
    if (demo) {
        w.form.mnuUseDemo->trigger();
    } else {
        w.dialogs.folders.enqueue(m_index);
        w.form.mnuUseIndex->trigger();
    }
    QVERIFY(!w.data.starting().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(pidOf(dir) > 0, EngineTimeoutMs);
    const auto child = pid_t(pidOf(dir));
    QVERIFY(openGate(dir));
    QTRY_COMPARE_WITH_TIMEOUT(w.msgBox.calls.size(), 1, EngineTimeoutMs);
    QCOMPARE(w.msgBox.calls[0].text, demo ? says : says.arg(m_index));
    QCOMPARE(w.msgBox.calls[0].style, MsgBoxStyle::Exclamation);
    QCOMPARE(w.data.current().kind, LinkData::Kind::BuiltIn);
    QCOMPARE(w.data.starting(), QString());
    QVERIFY(w.form.mnuLinkData->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(::kill(child, 0) != 0, EngineTimeoutMs);
}

// Started again after its end, the engine starts as a chosen one does: the window answers meanwhile,
// and the new engine is the one searched.
void TestLinkData::startAgainAnswersMeanwhile()
{
    QTemporaryDir dir;
    const QString engine = slowEngine(dir, "echo 'listening on 127.0.0.1:9'\nexec sleep 600");
    QVERIFY(!engine.isEmpty());
    DataWindow w(dir.filePath(QStringLiteral("quorvane.conf")), engine, engine);
    w.form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.form));
    QVERIFY(openGate(dir));
    w.form.mnuUseDemo->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(w.data.current().kind, LinkData::Kind::Demo, EngineTimeoutMs);
    const auto first = pid_t(pidOf(dir));
    QVERIFY(first > 0);
    QVERIFY(QFile::remove(dir.filePath(QStringLiteral("gate"))));
    QVERIFY(QFile::remove(dir.filePath(QStringLiteral("pid"))));

    w.msgBox.answers.enqueue(MsgBoxResult::Yes);
    ::kill(first, SIGKILL);
    QTRY_COMPARE_WITH_TIMEOUT(w.msgBox.calls.size(), 1, EngineTimeoutMs);
    QVERIFY(w.msgBox.calls[0].text.endsWith(QLatin1String("Searches need it: start it again?")));
    QCOMPARE(w.data.starting(), QStringLiteral("Starting the demo engine\u2026"));
    QVERIFY(w.data.ownEngineEnded());
    QTRY_VERIFY_WITH_TIMEOUT(startingBox(w.form) && startingBox(w.form)->isVisible(), EngineTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(pidOf(dir) > 0, EngineTimeoutMs);
    QVERIFY(!w.form.cmdSearch->isEnabled());

    QVERIFY(openGate(dir));
    QTRY_VERIFY_WITH_TIMEOUT(!w.data.ownEngineEnded(), EngineTimeoutMs);
    QCOMPARE(w.data.starting(), QString());
    QVERIFY(pid_t(pidOf(dir)) != first);
    QVERIFY(w.form.cmdSearch->isEnabled());
    QCOMPARE(w.msgBox.calls.size(), 1);
}

// A line too long for the menu bar is shortened in its middle, and shown whole once the window is wide
// enough for it.
void TestLinkData::dataLineFollowsTheWindowWidth()
{
    FakeHttp info;
    LinkData data({ { QStringLiteral("search.built.test"), QStringLiteral("maps.built.test"), QString() },
                      QStringLiteral("/nowhere/quorvane-engine"), QStringLiteral("/nowhere/quorvane-demo-engine"),
                      QStringLiteral("/nowhere/quorvane.conf") },
        info);
    MainWindowHarness h;
    ScriptedDataDialogs dialogs;
    h.form.attachLinkData(data, dialogs);
    h.form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&h.form));
    QString problem;
    QVERIFY(data.use({ LinkData::Kind::Engine, QStringLiteral("127.0.0.1:9") }, &problem));
    const QString release = QStringLiteral("cc-main-") + QString(120, u'x');
    info.answer(QStringLiteral(R"({"index":{"release":"%1","level":"domain","nodes":5}})").arg(release));
    const QString whole = QStringLiteral("Link data: domain graph %1, 5 sites").arg(release);
    QVERIFY(h.form.dataLine()->text() != whole);
    QVERIFY(h.form.dataLine()->text().contains(QChar(0x2026)));
    h.form.resize(4 * h.form.width(), h.form.height());
    QTRY_COMPARE(h.form.dataLine()->text(), whole);
    QVERIFY(h.form.dataLine()->geometry().right() <= h.form.menuBar()->width());
}

QTEST_MAIN(TestLinkData)
#include "tst_linkdata.moc"
