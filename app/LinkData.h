#pragma once
// The link data the window searches, chosen at start or in the Link Data menu: the built-in hosts, an
// engine at an address, an index served by an engine of the program's own, or the demo engine, which
// the program also starts itself. It keeps the engine it started, notices that engine's end at once,
// and asks an engine what it serves for the window's data line.
#include "app/EngineChoice.h"
#include "app/LocalEngine.h"

#include <QObject>
#include <QString>
#include <memory>

class IHttpClient;

class LinkData : public QObject
{
    Q_OBJECT
public:
    enum class Kind
    {
        BuiltIn,
        Engine, // value: HOST:PORT
        Index, // value: the index folder
        Demo,
    };
    struct Choice
    {
        Kind kind = Kind::BuiltIn;
        QString value = {};
        bool operator==(const Choice &) const = default;
    };

    struct Setup
    {
        EngineHosts builtIn;
        QString engineProgram; // quorvane-engine
        QString demoProgram; // quorvane-demo-engine
        QString settingsFile;
        int startTimeoutMs = LocalEngine::StartTimeoutMs;
    };

    // info: a client of its own for the engines' /api/info, never the search's.
    LinkData(const Setup &setup, IHttpClient &info, QObject *parent = nullptr);
    ~LinkData() override;

    // Makes the choice the data searched: starts the program's own engine where it needs one and asks
    // the engine what it serves. False with one message for the user (what to do, each thing once)
    // when it cannot be used; what was in use stays in use then.
    bool use(const Choice &choice, QString *problem);
    // The same, saved as the choice a start without options uses (the file --set-default writes).
    // A choice that works but cannot be saved sets saveProblem and stays in use for this run.
    bool useAndSave(const Choice &choice, QString *problem, QString *saveProblem);
    // The same without waiting for an engine to start, for the window: the answer is chosen(), at once
    // for a choice that needs no engine, else once the engine serves or cannot. Choosing again, or
    // cancelStart(), ends an engine still starting; what was in use stays in use until then.
    void choose(const Choice &choice, bool remember);
    void cancelStart();
    // "Starting the link engine for the index in FOLDER…" while an engine starts, else "".
    QString starting() const;
    // Nothing usable at start (a saved index moved, a settings file that is no settings file): the
    // window opens all the same, and a Search says advice instead of trying a host.
    void setUnusable(const QString &advice);

    Choice current() const { return m_current; }
    EngineHosts hosts() const { return m_hosts; }
    // "domain graph cc-main-2025-sep-oct-nov, 100.7 M sites", or what is known before the engine answers.
    QString description() const { return m_description; }

    // Why a Search cannot go now, "" when it can: nothing usable chosen, or the engine the program
    // started has ended (ownEngineEnded then).
    QString searchBlocker() const;
    bool ownEngineEnded() const { return m_ended; }
    // What a failed request of the search really means, "" to show the client's own description: the
    // program's engine ended, or the built-in hosts that no longer answer. Waits briefly for an end
    // the event loop has not delivered yet.
    QString explainFailure(const QString &description);

    // "Choose the link data in the Link Data menu: ...", for messages that end with what to do.
    static const QString &chooseAdvice();
    // "1,234", "12.3 k", "100.7 M", "6.6 B": counts as the data line shows them.
    static QString shortCount(quint64 n);
    // The data line from an engine's /api/info answer; "" when the answer is not one.
    static QString describeInfo(const QByteArray &json);

signals:
    // The hosts or the description changed.
    void changed();
    // The engine the program started has ended by itself; message says so in the user's words.
    void ownEngineStopped(const QString &message);
    // The answer to choose(): problem and saveProblem as useAndSave sets them.
    void chosen(bool ok, const QString &problem, const QString &saveProblem);
    // starting() changed.
    void startingChanged();

private:
    bool start(const Choice &choice, QString *problem);
    QString check(const Choice &choice) const;
    std::unique_ptr<LocalEngine> engineFor(const Choice &choice, QStringList *arguments, QString *what) const;
    QString startFailure(const Choice &choice, const QString &error) const;
    void adopt(const Choice &choice, std::unique_ptr<LocalEngine> engine);
    void save(const Choice &choice, QString *saveProblem) const;
    void started(quint64 serial, bool ok, const QString &error);
    void askInfo();
    QString ownEngineName() const;

    Setup m_setup;
    IHttpClient &m_info;
    std::unique_ptr<LocalEngine> m_engine;
    Choice m_current;
    EngineHosts m_hosts;
    QString m_description;
    QString m_unusable;
    QString m_endReason;
    bool m_ended = false;
    // The engine of a choice still starting; a serial tells its answer from a cancelled one's.
    std::unique_ptr<LocalEngine> m_pending;
    Choice m_pendingChoice;
    bool m_pendingSave = false;
    quint64 m_startSerial = 0;
};
