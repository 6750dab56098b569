#pragma once
// The companion rank library: gives the address that answers with a page's rank.
#include <QByteArray>
#include <QString>

class IRankLibrary
{
public:
    virtual ~IRankLibrary() = default;
    // encodedUrl: the page's address, already encoded, in Windows-1252. buffer: 1,024 bytes the
    // library fills with a zero-terminated address. False when the library cannot be called.
    virtual bool GetGoogleRank(const QByteArray &encodedUrl, QByteArray &buffer) = 0;
};
