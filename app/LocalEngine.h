#pragma once
// A link engine of the program's own over a local index: `quorvane-engine serve FOLDER --port 0`
// as a child process on the loopback address, for as long as the program runs, and no longer.
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>

class LocalEngine
{
public:
    // program: the engine's executable, in the program's folder for an installed program.
    explicit LocalEngine(const QString &program);
    // Ends the engine with the program; the engine also ends should the program die without
    // running this (a kill, a crash), as the system signals it the parent's death.
    ~LocalEngine();
    LocalEngine(const LocalEngine &) = delete;
    LocalEngine &operator=(const LocalEngine &) = delete;

    // Starts serving the index and waits, at most timeoutMs, for the engine to name its port. False
    // with one line for the user when the index cannot be served: the engine's own reason, or that
    // it did not start or did not answer in time; no process is left behind then.
    bool start(const QString &indexFolder, int timeoutMs, QString *error);
    // The same for any engine program that says "listening on HOST:PORT" (the demo engine: --port 0);
    // what names it in a failure.
    bool startWith(const QStringList &arguments, const QString &what, int timeoutMs, QString *error);
    // The same without waiting, for a window that must go on answering: done runs on the event loop
    // once the engine names its port (true) or cannot serve (false and startWith's line), never after
    // stop(). It runs inside the engine's own signal, so it must not destroy the engine there.
    void startLater(const QStringList &arguments, const QString &what, int timeoutMs,
        std::function<void(bool ok, const QString &error)> done);
    static QStringList serveArguments(const QString &indexFolder);
    // Runs, on the event loop, when the engine ends by itself (a kill, a crash, its own error); not
    // after stop(). The engine's last line on its error output, or how it ended.
    void onEnded(std::function<void(const QString &why)> ended) { m_ended = std::move(ended); }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    // Waits at most ms for an end the event loop has not seen yet: a failed request may come first.
    bool endedWithin(int ms);
    // "127.0.0.1:PORT" once started.
    QString address() const { return m_address; }
    qint64 processId() const;
    void stop();

    static constexpr int StartTimeoutMs = 30000;

private:
    QString m_program;
    QProcess m_process;
    QString m_address;
    std::function<void(const QString &)> m_ended;
    bool m_stopping = false;
    bool m_serving = false;
    QByteArray m_errors; // the engine's error output since it started serving, its last lines kept
    // A start without waiting under way: what it reports to, what names the engine, what it said so far.
    std::function<void(bool, const QString &)> m_done;
    QString m_what;
    QByteArray m_said;
    QTimer m_deadline;

    QString endReason();
    void launch(const QStringList &arguments);
    bool takeAddress(const QByteArray &said);
    QString endedUnserved(const QString &what);
    QString notRun() const;
    void finishLater(bool ok, const QString &why);
};
