#include "app/LinkData.h"

#include "app/DataFolder.h"
#include "app/SettingsFile.h"
#include "platform/HttpClient.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include <cmath>

namespace {

const QString Advice = QStringLiteral("Choose the link data in the Link Data menu: an index folder, an "
                                      "engine at an address, or the demo engine.");

// The engine's reason without its own prefix and the folder the message names already.
QString engineReason(QString reason, const QString &folder)
{
    const QString prefix = QStringLiteral("quorvane-engine serve: ");
    if (reason.startsWith(prefix))
        reason.remove(0, prefix.size());
    // "cannot open the index FOLDER: FOLDER: store.toc is damaged ...": the folder once, in the message.
    for (const QString &named : { folder, QDir::cleanPath(folder) }) {
        if (named.isEmpty())
            continue;
        for (const QString &opening : { QStringLiteral("cannot open the index ") + named + u':', named + u':' })
            if (reason.startsWith(opening))
                reason = reason.mid(opening.size()).trimmed();
    }
    if (reason.contains(QLatin1String("already in use"), Qt::CaseInsensitive))
        reason += QStringLiteral(" (another program holds the port; end it, or choose again)");
    return reason;
}

} // namespace

const QString &LinkData::chooseAdvice()
{
    return Advice;
}

LinkData::LinkData(const Setup &setup, IHttpClient &info, QObject *parent)
    : QObject(parent)
    , m_setup(setup)
    , m_info(info)
    , m_hosts(setup.builtIn)
{
    m_description = QStringLiteral("the built-in hosts (%1)").arg(m_setup.builtIn.SearchEngineHost);
    connect(&m_info, &IHttpClient::PageReceived, this, [this](const QString &body, const QString &) {
        const QString line = describeInfo(body.toUtf8());
        if (line.isEmpty())
            return;
        m_description = line;
        emit changed();
    });
    connect(&m_info, &IHttpClient::RequestFailed, this, [this](int, const QString &why) {
        // An answer with an error status is an engine that answers, one without the question (the demo's).
        if (m_current.kind != Kind::Engine || why.startsWith(QLatin1String("HTTP ")))
            return;
        m_description = QStringLiteral("the engine at %1 (not answering: %2)").arg(m_current.value, why);
        emit changed();
    });
}

LinkData::~LinkData() = default;

QString LinkData::shortCount(quint64 n)
{
    const QLocale english(QLocale::English);
    if (n < 10000)
        return english.toString(n);
    const struct
    {
        double size;
        const char *unit;
    } units[] = { { 1e9, "B" }, { 1e6, "M" }, { 1e3, "k" } };
    for (const auto &u : units)
        if (double(n) >= u.size)
            return english.toString(double(n) / u.size, 'f', 1) + u' ' + QLatin1String(u.unit);
    return english.toString(n);
}

QString LinkData::describeInfo(const QByteArray &json)
{
    const QJsonObject index = QJsonDocument::fromJson(json).object().value(QLatin1String("index")).toObject();
    const QString level = index.value(QLatin1String("level")).toString();
    if (level.isEmpty())
        return {};
    const QString release = index.value(QLatin1String("release")).toString();
    if (level == u"page") {
        // A page index counts the linking pages it keeps for each site chosen when it was built.
        const QJsonArray sites = index.value(QLatin1String("sites")).toArray();
        quint64 pages = 0;
        for (const auto &site : sites)
            pages += quint64(std::max(0.0, site.toObject().value(QLatin1String("pages")).toDouble()));
        return QStringLiteral("page index %1, %2 linking %3 of %4 %5")
            .arg(release, shortCount(pages), pages == 1 ? QStringLiteral("page") : QStringLiteral("pages"),
                QString::number(sites.size()), sites.size() == 1 ? QStringLiteral("site") : QStringLiteral("sites"))
            .simplified();
    }
    const auto nodes = quint64(std::max(0.0, index.value(QLatin1String("nodes")).toDouble()));
    const QString what = level == u"domain" ? QStringLiteral("sites")
        : level == u"host"                  ? QStringLiteral("hosts")
                                            : QStringLiteral("nodes");
    const QString kind = level == u"domain" || level == u"host" ? QStringLiteral("graph") : QStringLiteral("index");
    return QStringLiteral("%1 %2 %3, %4 %5").arg(level, kind, release, shortCount(nodes), what).simplified();
}

QString LinkData::ownEngineName() const
{
    if (m_current.kind == Kind::Demo)
        return QStringLiteral("the demo engine Quorvane started");
    return QStringLiteral("the link engine Quorvane started for the index in %1")
        .arg(QDir::toNativeSeparators(m_current.value));
}

namespace {
LinkData::Choice savedForm(LinkData::Choice choice)
{
    if (choice.kind == LinkData::Kind::Index)
        choice.value = QFileInfo(choice.value).absoluteFilePath();
    return choice;
}
} // namespace

QString LinkData::check(const Choice &choice) const
{
    if (choice.kind == Kind::Engine) {
        const QString why = Engine::CheckAddress(choice.value);
        if (!why.isEmpty())
            return QStringLiteral("\"%1\" is no engine address: %2; give HOST:PORT, for example 127.0.0.1:8765.")
                .arg(choice.value, why);
    }
    if (choice.kind == Kind::Index)
        return DataFolder::advice(choice.value);
    return {};
}

std::unique_ptr<LocalEngine> LinkData::engineFor(const Choice &choice, QStringList *arguments, QString *what) const
{
    if (choice.kind == Kind::Index) {
        *arguments = LocalEngine::serveArguments(choice.value);
        *what = QStringLiteral("quorvane-engine serve ") + choice.value;
        return std::make_unique<LocalEngine>(m_setup.engineProgram);
    }
    if (choice.kind == Kind::Demo) {
        *arguments = { QStringLiteral("--port"), QStringLiteral("0") };
        *what = QStringLiteral("quorvane-demo-engine");
        return std::make_unique<LocalEngine>(m_setup.demoProgram);
    }
    return {};
}

QString LinkData::startFailure(const Choice &choice, const QString &error) const
{
    if (choice.kind == Kind::Index)
        return QStringLiteral("The index in %1 cannot be searched: %2.")
            .arg(QDir::toNativeSeparators(choice.value), engineReason(error, choice.value));
    return QStringLiteral("The demo engine cannot be started: %1.").arg(engineReason(error, QString()));
}

void LinkData::adopt(const Choice &choice, std::unique_ptr<LocalEngine> engine)
{
    EngineHosts hosts = m_setup.builtIn;
    QString description = QStringLiteral("the built-in hosts (%1)").arg(m_setup.builtIn.SearchEngineHost);
    if (choice.kind == Kind::Engine) {
        hosts = { choice.value, choice.value, choice.value };
        description = QStringLiteral("the engine at ") + choice.value;
    } else if (choice.kind == Kind::Index) {
        description = QStringLiteral("the index in ") + QDir::toNativeSeparators(choice.value);
    } else if (choice.kind == Kind::Demo) {
        description = QStringLiteral("the demo engine (made-up links of www.example-garden.test and "
                                     "www.example-rival.test)");
    }
    if (engine) {
        const QString address = engine->address();
        hosts = { address, address, address };
        engine->onEnded([this](const QString &why) {
            m_ended = true;
            m_endReason = why;
            emit ownEngineStopped(searchBlocker());
        });
    }
    // The engine in use until now ends only once the new choice works.
    m_info.Abort();
    m_engine = std::move(engine);
    m_current = choice;
    m_hosts = hosts;
    m_description = description;
    m_unusable.clear();
    m_ended = false;
    m_endReason.clear();
    if (choice.kind == Kind::Engine || choice.kind == Kind::Index)
        askInfo();
    emit changed();
}

bool LinkData::start(const Choice &choice, QString *problem)
{
    *problem = check(choice);
    if (!problem->isEmpty())
        return false;
    QStringList arguments;
    QString what;
    std::unique_ptr<LocalEngine> engine = engineFor(choice, &arguments, &what);
    QString error;
    if (engine && !engine->startWith(arguments, what, m_setup.startTimeoutMs, &error)) {
        *problem = startFailure(choice, error);
        return false;
    }
    adopt(choice, std::move(engine));
    return true;
}

bool LinkData::use(const Choice &choice, QString *problem)
{
    return start(choice, problem);
}

void LinkData::save(const Choice &choice, QString *saveProblem) const
{
    SettingsFile::Values values;
    values.index = choice.kind == Kind::Index ? choice.value : QString();
    values.engine = choice.kind == Kind::Engine ? choice.value : QString();
    values.demo = choice.kind == Kind::Demo;
    SettingsFile::write(m_setup.settingsFile, values, saveProblem);
}

bool LinkData::useAndSave(const Choice &choice, QString *problem, QString *saveProblem)
{
    const Choice saved = savedForm(choice);
    if (!start(saved, problem))
        return false;
    save(saved, saveProblem);
    return true;
}

void LinkData::choose(const Choice &choice, bool remember)
{
    cancelStart();
    const Choice chosenChoice = remember ? savedForm(choice) : choice;
    const QString problem = check(chosenChoice);
    if (!problem.isEmpty()) {
        emit chosen(false, problem, {});
        return;
    }
    QStringList arguments;
    QString what;
    m_pending = engineFor(chosenChoice, &arguments, &what);
    if (!m_pending) {
        adopt(chosenChoice, nullptr);
        QString saveProblem;
        if (remember)
            save(chosenChoice, &saveProblem);
        emit chosen(true, {}, saveProblem);
        return;
    }
    m_pendingChoice = chosenChoice;
    m_pendingSave = remember;
    const quint64 serial = ++m_startSerial;
    m_pending->startLater(arguments, what, m_setup.startTimeoutMs, [this, serial](bool ok, const QString &error) {
        // Called from the engine's own signal: the engine may go only once that has returned.
        QMetaObject::invokeMethod(
            this, [this, serial, ok, error] { started(serial, ok, error); }, Qt::QueuedConnection);
    });
    emit startingChanged();
}

void LinkData::started(quint64 serial, bool ok, const QString &error)
{
    if (serial != m_startSerial || !m_pending)
        return;
    std::unique_ptr<LocalEngine> engine = std::move(m_pending);
    const Choice choice = m_pendingChoice;
    if (!ok) {
        engine.reset();
        emit startingChanged();
        emit chosen(false, startFailure(choice, error), {});
        return;
    }
    adopt(choice, std::move(engine));
    QString saveProblem;
    if (m_pendingSave)
        save(choice, &saveProblem);
    emit startingChanged();
    emit chosen(true, {}, saveProblem);
}

void LinkData::cancelStart()
{
    if (!m_pending)
        return;
    ++m_startSerial;
    m_pending.reset();
    emit startingChanged();
}

QString LinkData::starting() const
{
    if (!m_pending)
        return {};
    if (m_pendingChoice.kind == Kind::Demo)
        return QStringLiteral("Starting the demo engine\u2026");
    return QStringLiteral("Starting the link engine for the index in %1\u2026")
        .arg(QDir::toNativeSeparators(m_pendingChoice.value));
}

void LinkData::setUnusable(const QString &advice)
{
    cancelStart();
    m_info.Abort();
    m_engine.reset();
    m_current = {};
    m_hosts = m_setup.builtIn;
    m_unusable = advice;
    m_description = QStringLiteral("none chosen");
    emit changed();
}

void LinkData::askInfo()
{
    m_info.Fetch(QStringLiteral("http://%1/api/info").arg(m_hosts.SearchEngineHost));
}

QString LinkData::searchBlocker() const
{
    if (!m_unusable.isEmpty())
        return m_unusable;
    if (m_ended) {
        QString name = ownEngineName();
        name[0] = name.at(0).toUpper();
        return QStringLiteral("%1 has stopped (%2).").arg(name, m_endReason);
    }
    return {};
}

QString LinkData::explainFailure(const QString &description)
{
    if (m_engine) {
        // The end may be on its way: the engine's socket closes before its exit is seen.
        if (!m_ended)
            m_engine->endedWithin(1000);
        QString name = ownEngineName();
        name[0] = name.at(0).toUpper();
        if (m_ended)
            return QStringLiteral("%1 has stopped (%2), so the search has ended. Search again to start it again.")
                .arg(name, m_endReason);
        return QStringLiteral("%1 did not answer: %2.").arg(name, description);
    }
    if (m_current.kind == Kind::BuiltIn)
        return QStringLiteral("The built-in hosts (%1) do not answer: %2. %3")
            .arg(m_setup.builtIn.SearchEngineHost, description, Advice);
    return {};
}
