#pragma once
// One linking page found by the search or read from a report.
#include <QString>
#include <QtGlobal>
#include <vector>

struct LinkRecord
{
    QString URL;
    bool IsYours = false;
    qint32 PageRank = 0;
};

// Index 0 is a placeholder that is never shown, saved or exported.
using LinkRecordList = std::vector<LinkRecord>;
