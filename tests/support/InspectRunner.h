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
    int exitCode = -1; // -1 when the tool crashed or did not finish in time
    QByteArray out;
    QByteArray err;
};

struct InspectOptions
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    std::function<void()> inChild; // runs in the child before the tool starts (for example to change user)
    int timeoutMs = 60000;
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
    p.start(inspectPath(), args);
    if (!p.waitForFinished(options.timeoutMs) || p.exitStatus() != QProcess::NormalExit) {
        p.kill();
        p.waitForFinished();
        run.err = p.readAllStandardError();
        return run;
    }
    run.exitCode = p.exitCode();
    run.out = p.readAllStandardOutput();
    run.err = p.readAllStandardError();
    return run;
}
