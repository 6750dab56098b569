#pragma once
// The rank library, loaded on first use from a file beside the program.
#include "platform/RankLibrary.h"

#include <QLibrary>
#include <QString>

class RankLibraryLoader : public IRankLibrary
{
public:
    // An empty path means ProgramFolder() + "libqvr.so".
    explicit RankLibraryLoader(const QString &libraryPath = QString());
    ~RankLibraryLoader() override;

    RankLibraryLoader(const RankLibraryLoader &) = delete;
    RankLibraryLoader &operator=(const RankLibraryLoader &) = delete;

    // buffer is made 1,024 bytes when shorter, so the library can never write past it.
    bool GetGoogleRank(const QByteArray &encodedUrl, QByteArray &buffer) override;

    QString LibraryPath() const { return m_library.fileName(); }
    // Why the last call could not be made; empty after a call that went through.
    QString ErrorString() const { return m_error; }

private:
    using Function = int (*)(const char *url, char *buffer);
    bool resolve();

    QLibrary m_library;
    Function m_function = nullptr;
    QString m_error;
};
