#include "platform/RankLibraryLoader.h"

#include "core/ProgramFolder.h"

namespace {
constexpr qsizetype BufferSize = 1024;
}

RankLibraryLoader::RankLibraryLoader(const QString &libraryPath)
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
    return true;
}

bool RankLibraryLoader::GetGoogleRank(const QByteArray &encodedUrl, QByteArray &buffer)
{
    if (!resolve())
        return false;
    m_error.clear();
    if (buffer.size() < BufferSize)
        buffer.append(BufferSize - buffer.size(), ' ');
    // constData() of a QByteArray is always zero-terminated, which the library relies on.
    m_function(encodedUrl.constData(), buffer.data());
    return true;
}
