#pragma once
// The subcommands of quorvane-inspect. Each takes the arguments after its name and returns the
// exit status: 0 done, 1 the input was refused, 2 usage or file error (with a message on stderr).
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <cstdio>

int runPageCommand(const QStringList &args);
int runEncodeCommand(const QStringList &args);
int runReportCommand(const QStringList &args);
int runResaveCommand(const QStringList &args);
int runHtmlCommand(const QStringList &args);
int runCsvCommand(const QStringList &args);

inline void writeStdout(QByteArrayView bytes)
{
    std::fwrite(bytes.data(), 1, std::size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

inline void writeStderr(const QString &message)
{
    const QByteArray bytes = (QStringLiteral("quorvane-inspect: ") + message + u'\n').toLocal8Bit();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stderr);
}
