#pragma once
// Runs the quorvane-inspect of this build in a process of its own and collects what it wrote.
#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <functional>

#ifndef QUORVANE_INSPECT
#error "link qv_inspectrunner: it names the tool's path"
#endif

struct InspectRun
{
    int exitCode = -1; // -1 when the tool crashed, did not finish in time or could not start
    bool started = false;
    QByteArray out;
    QByteArray err; // the tool's, or why it did not run
};

struct InspectOptions
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    std::function<void()> inChild; // runs in the child before the tool starts (for example to change user)
    int timeoutMs = 60000;
    QString program = {}; // a copy of the tool to run instead of this build's
};

inline QString inspectPath()
{
    return QStringLiteral(QUORVANE_INSPECT);
}

inline InspectRun runInspect(const QStringList &args, const InspectOptions &options = {})
{
    InspectRun run;
    QProcess p;
    p.setProcessEnvironment(options.environment);
    if (options.inChild)
        p.setChildProcessModifier(options.inChild);
    p.start(options.program.isEmpty() ? inspectPath() : options.program, args);
    run.started = p.waitForStarted(options.timeoutMs);
    if (!run.started || !p.waitForFinished(options.timeoutMs) || p.exitStatus() != QProcess::NormalExit) {
        p.kill();
        p.waitForFinished();
        run.err = p.readAllStandardError();
        if (run.err.isEmpty())
            run.err = p.errorString().toUtf8();
        return run;
    }
    run.exitCode = p.exitCode();
    run.out = p.readAllStandardOutput();
    run.err = p.readAllStandardError();
    return run;
}
