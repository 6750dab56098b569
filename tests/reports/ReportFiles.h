#pragma once
// The report tests' own files: the fixtures in tests/data/reports and whole-file reads and writes.
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtTest>

inline QString reportData(const char *name)
{
    return QStringLiteral(QUORVANE_TEST_DATA "/reports/") + QLatin1String(name);
}

inline QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<cannot read ") + path.toUtf8() + ">";
    return f.readAll();
}

inline bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.flush();
}
