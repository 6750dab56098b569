#include "platform/RankLibraryLoader.h"

#include "core/ProgramFolder.h"

#include <QtGlobal>

namespace {
constexpr qsizetype BufferSize = 1024;
}

RankLibraryLoader::RankLibraryLoader(const QString &libraryPath, const QByteArray &rankHost)
    : m_rankHost(rankHost)
{
    m_library.setFileName(libraryPath.isEmpty() ? ProgramFolder() + QStringLiteral("libqvr.so") : libraryPath);
}

// The library stays loaded for the life of the process: unloading while a pointer into it may be
// held elsewhere buys nothing.
RankLibraryLoader::~RankLibraryLoader() = default;

bool RankLibraryLoader::resolve()
{
    if (m_function)
        return true;
    if (!m_library.isLoaded() && !m_library.load()) {
        m_error = m_library.errorString();
        return false;
    }
    m_function = reinterpret_cast<Function>(m_library.resolve("GetGoogleRank"));
    if (!m_function) {
        m_error = m_library.errorString();
        return false;
    }
    m_setHost = reinterpret_cast<SetHostFunction>(m_library.resolve("SetRankHost"));
    return true;
}

bool RankLibraryLoader::GetGoogleRank(const QByteArray &encodedUrl, QByteArray &buffer)
{
    if (!resolve())
        return false;
    // The host is the library's process-wide state: set before every call, so that two loaders of
    // one library (as in the tests) each get their own, and one without a host the built-in one.
    if (m_setHost) {
        if (!m_setHost(m_rankHost.isEmpty() ? nullptr : m_rankHost.constData())) {
            m_error = QStringLiteral("%1 refused the rank host %2")
                          .arg(m_library.fileName(), QString::fromLatin1(m_rankHost));
            return false;
        }
    } else if (!m_rankHost.isEmpty() && !m_warnedFixedHost) {
        m_warnedFixedHost = true;
        qWarning("%s cannot be given a rank host; its rank addresses name the host it was built with",
            qPrintable(m_library.fileName()));
    }
    m_error.clear();
    if (buffer.size() < BufferSize)
        buffer.append(BufferSize - buffer.size(), ' ');
    // constData() of a QByteArray is always zero-terminated, which the library relies on.
    m_function(encodedUrl.constData(), buffer.data());
    return true;
}
