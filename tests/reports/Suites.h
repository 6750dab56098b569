/*
 * Declares one runner function for each suite, a macro that defines such a runner, and helpers
 * that locate fixtures and read or write whole files. A runner builds its test object, hands it
 * the command line and returns the result of QTest::qExec, which is 0 when nothing failed.
 */
#pragma once
// The test classes of this executable; main runs each in turn.
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtTest>

int runReportFileTests(int argc, char **argv);
int runHtmlReportTests(int argc, char **argv);
int runCsvReportTests(int argc, char **argv);
int runSafeSaveTests(int argc, char **argv);
int runDocumentTests(int argc, char **argv);
int runInspectTests(int argc, char **argv);

#define QUORVANE_RUN_SUITE(function, Class)                                                                            \
    int function(int argc, char **argv)                                                                                \
    {                                                                                                                  \
        Class suite;                                                                                                   \
        return QTest::qExec(&suite, argc, argv);                                                                       \
    }

inline QString reportData(const char *name)
{
    return QStringLiteral(QUORVANE_TEST_DATA "/reports/") + QLatin1String(name);
}

// An unreadable file gives a text naming its path, not empty bytes, so a comparison fails with the
// reason in view.
inline QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<cannot read ") + path.toUtf8() + ">";
    return f.readAll();
}

// The flush comes before the result, so an error in writing out buffered bytes also gives false.
inline bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.flush();
}
