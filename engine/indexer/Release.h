// Finds the files of a web-graph release folder (host or domain level) by their names.
#pragma once

#include "error/EngineError.h"
#include "store/LinkIndex.h"

#include <QString>
#include <QStringList>

struct ReleaseFiles
{
    GraphLevel level = GraphLevel::Host;
    QString folder;
    // As its files are named (cc-main-2025-26-nov-dec-jan), else the folder's name.
    QString name;
    // In id order: the vertex parts' ids run on from one part to the next.
    QStringList vertexParts;
    // As listed; a host release's parts are partitioned by target, so edges come in no order across them.
    QStringList edgeParts;
    QString ranks;
};

// Every file must lie inside the folder: a listing naming an absolute path or one with ".." is refused.
Result<ReleaseFiles> findRelease(const QString &folder);

// Whether the release kept a leading "www." in host names, and what says so. The names are the evidence at
// the host level: where www is kept a good part of all hosts are www.-prefixed with three or more labels;
// where it was dropped only the rare www.www.… hosts are. `wwwHosts` counts names ending in ".www" with
// three or more labels. At the domain level the names tell nothing (www.<suffix> is a domain in both), nor
// in a host graph too small to tell: then the release's name decides, and without one the older rule.
WwwNames wwwConvention(const ReleaseFiles &release, quint64 nodes, quint64 wwwHosts, QString *why);
