#include "app/LocalEngine.h"

#include <QDeadlineTimer>
#include <QRegularExpression>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

LocalEngine::LocalEngine(const QString &program)
    : m_program(program)
{
    QObject::connect(&m_process, &QProcess::readyReadStandardError, &m_process, [this] {
        m_errors += m_process.readAllStandardError();
        constexpr qsizetype Kept = 4096;
        if (m_errors.size() > Kept)
            m_errors.remove(0, m_errors.size() - Kept);
    });
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] {
        if (!m_done)
            return;
        m_said += m_process.readAllStandardOutput();
        if (takeAddress(m_said)) {
            m_serving = true;
            finishLater(true, {});
        }
    });
    QObject::connect(&m_process, &QProcess::errorOccurred, &m_process, [this](QProcess::ProcessError error) {
        if (m_done && error == QProcess::FailedToStart)
            finishLater(false, notRun());
    });
    m_deadline.setSingleShot(true);
    QObject::connect(&m_deadline, &QTimer::timeout, &m_process, [this] {
        if (m_done)
            finishLater(false,
                QStringLiteral("%1 did not report its port within %2 seconds")
                    .arg(m_what, QString::number(m_deadline.interval() / 1000)));
    });
    QObject::connect(&m_process, &QProcess::finished, &m_process, [this] {
        if (m_done) {
            finishLater(false, endedUnserved(m_what));
            return;
        }
        m_address.clear();
        const bool wasServing = m_serving;
        m_serving = false;
        if (wasServing && !m_stopping && m_ended)
            m_ended(endReason());
    });
}

QString LocalEngine::endReason()
{
    m_errors += m_process.readAllStandardError();
    const QStringList lines = QString::fromLocal8Bit(m_errors).split(u'\n', Qt::SkipEmptyParts);
    if (m_process.exitStatus() == QProcess::CrashExit)
        return QStringLiteral("it was ended from outside or crashed");
    if (!lines.isEmpty())
        return lines.constLast().trimmed();
    return QStringLiteral("it ended with status %1").arg(m_process.exitCode());
}

bool LocalEngine::endedWithin(int ms)
{
    if (m_process.state() == QProcess::NotRunning)
        return true;
    return m_process.waitForFinished(ms);
}

LocalEngine::~LocalEngine()
{
    stop();
}

qint64 LocalEngine::processId() const
{
    return m_process.processId();
}

void LocalEngine::stop()
{
    m_done = nullptr;
    m_deadline.stop();
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_stopping = true;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    m_stopping = false;
    m_address.clear();
}

QStringList LocalEngine::serveArguments(const QString &indexFolder)
{
    return { QStringLiteral("serve"), indexFolder, QStringLiteral("--port"), QStringLiteral("0") };
}

bool LocalEngine::start(const QString &indexFolder, int timeoutMs, QString *error)
{
    return startWith(
        serveArguments(indexFolder), QStringLiteral("quorvane-engine serve ") + indexFolder, timeoutMs, error);
}

void LocalEngine::launch(const QStringList &arguments)
{
    stop();
    const pid_t parent = ::getpid();
    m_process.setChildProcessModifier([parent] {
        // The engine goes when the program goes, however it goes. A parent that died before this
        // line ran would never send the signal, so the child checks.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(1);
    });
    m_process.setProgram(m_program);
    m_process.setArguments(arguments);
    m_errors.clear();
    m_said.clear();
    m_address.clear();
    m_serving = false;
}

bool LocalEngine::takeAddress(const QByteArray &said)
{
    static const QRegularExpression listening(QStringLiteral(R"(^listening on (\S+):(\d+)\s*$)"));
    for (const QByteArray &line : said.split('\n')) {
        const QRegularExpressionMatch m = listening.match(QString::fromLocal8Bit(line));
        if (m.hasMatch()) {
            const QString host = m.captured(1);
            m_address = (host.contains(u':') ? u'[' + host + u']' : host) + u':' + m.captured(2);
            return true;
        }
    }
    return false;
}

QString LocalEngine::notRun() const
{
    return QStringLiteral("%1 cannot be run: %2").arg(m_program, m_process.errorString());
}

// The engine's own reason, its last line: "quorvane-engine serve: cannot open the index ...".
QString LocalEngine::endedUnserved(const QString &what)
{
    m_errors += m_process.readAllStandardError();
    const QStringList lines = QString::fromLocal8Bit(m_errors).split(u'\n', Qt::SkipEmptyParts);
    return lines.isEmpty() ? QStringLiteral("%1 ended without serving it").arg(what) : lines.constLast().trimmed();
}

void LocalEngine::finishLater(bool ok, const QString &why)
{
    std::function<void(bool, const QString &)> done = std::move(m_done);
    m_done = nullptr;
    m_deadline.stop();
    // No process is left behind a failed start.
    if (!ok)
        stop();
    done(ok, why);
}

void LocalEngine::startLater(const QStringList &arguments, const QString &what, int timeoutMs,
    std::function<void(bool ok, const QString &error)> done)
{
    launch(arguments);
    m_what = what;
    m_done = std::move(done);
    m_deadline.start(timeoutMs);
    m_process.start(QIODevice::ReadOnly);
}

bool LocalEngine::startWith(const QStringList &arguments, const QString &what, int timeoutMs, QString *error)
{
    auto fail = [&](const QString &why) {
        stop();
        if (error)
            *error = why;
        return false;
    };
    launch(arguments);
    m_process.start(QIODevice::ReadOnly);
    if (!m_process.waitForStarted(timeoutMs))
        return fail(notRun());

    const QDeadlineTimer deadline(timeoutMs);
    QByteArray said;
    for (;;) {
        said += m_process.readAllStandardOutput();
        if (takeAddress(said)) {
            m_serving = true;
            return true;
        }
        if (m_process.state() == QProcess::NotRunning || deadline.hasExpired())
            break;
        m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    if (m_process.state() == QProcess::NotRunning)
        return fail(endedUnserved(what));
    return fail(
        QStringLiteral("%1 did not report its port within %2 seconds").arg(what, QString::number(timeoutMs / 1000)));
}
