// The build's progress as one rewritten line on a terminal: bar, lines, rate and time left.
#pragma once

#include "indexer/IndexBuilder.h"

#include <cstdio>

class TerminalProgress : public BuildProgress
{
public:
    explicit TerminalProgress(std::FILE *out)
        : m_out(out)
    { }
    void update(const QString &step, quint64 done, quint64 total, quint64 items) override;
    void finished(const QString &step, quint64 items, double seconds) override;

    // One progress line, without the carriage return; `seconds` since the step began.
    static QString line(const QString &step, quint64 done, quint64 total, quint64 items, double seconds);

private:
    std::FILE *m_out;
    QString m_step;
    double m_started = 0;
};

// "1.23 M", "456 k", "789"
QString countText(quint64 count);
