// Finds the files of a web-graph release folder (host or domain level) by their names.
#pragma once

#include "store/LinkIndex.h"

#include <QString>
#include <QStringList>

struct ReleaseFiles
{
    GraphLevel level = GraphLevel::Host;
    QString folder;
    // In id order: the vertex parts' ids run on from one part to the next.
    QStringList vertexParts;
    // In edge order (by from id).
    QStringList edgeParts;
    QString ranks;
};

bool findRelease(const QString &folder, ReleaseFiles *files, QString *error);
