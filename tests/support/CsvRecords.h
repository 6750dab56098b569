#pragma once
// Reading CSV as a spreadsheet would, for the tests of every CSV writer.
#include <QList>
#include <QString>
#include <QStringList>

// A strict RFC 4180 reader: records end in CR LF; a quoted field runs to its closing quote, with
// "" for a quote; a quote inside an unquoted field is an error (an empty list comes back).
inline QList<QStringList> readCsv(const QString &text)
{
    QList<QStringList> records;
    QStringList record;
    QString field;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        if (text[i] == u'"' && field.isEmpty()) {
            ++i;
            for (;;) {
                if (i >= n)
                    return {};
                if (text[i] == u'"') {
                    if (i + 1 < n && text[i + 1] == u'"') {
                        field += u'"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i++];
            }
            if (i < n && text[i] != u',' && text[i] != u'\r')
                return {};
            continue;
        }
        if (text[i] == u',') {
            record << field;
            field.clear();
            ++i;
        } else if (text[i] == u'\r') {
            if (i + 1 >= n || text[i + 1] != u'\n')
                return {};
            record << field;
            records << record;
            record.clear();
            field.clear();
            i += 2;
        } else if (text[i] == u'"' || text[i] == u'\n') {
            return {};
        } else {
            field += text[i++];
        }
    }
    if (!field.isEmpty() || !record.isEmpty())
        return {}; // the last record lacks its CR LF
    return records;
}
