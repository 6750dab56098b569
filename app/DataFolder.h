#pragma once
// What a folder chosen as link data holds, told from its files alone before any engine is started, so
// that the user hears what to do with it ("index it first") instead of an engine's error about it.
#include <QString>

namespace DataFolder {

enum class Kind
{
    Index, // store.toc or data.mdb, written by quorvane-engine index (or pages); the engine checks the rest
    Missing, // nothing there: moved or deleted
    NotAFolder,
    Unreadable,
    Empty,
    BeingBuilt, // no index yet, and a build into the folder holds its lock now
    Release, // a web-graph release's files: to be indexed first
    Crawl, // a crawl's WAT files: to be made a page index first
    Other,
};

Kind classify(const QString &folder, QString *systemReason = nullptr);

// One message for the user: what the folder is and what to do, naming the folder once. "" for an index.
QString advice(const QString &folder);

// The index folder to suggest for a release folder: beside it, "-index" added.
QString suggestedIndex(const QString &release);

} // namespace DataFolder
