#pragma once
// The desktop's "open" action behind an interface, so tests record instead of launching.
#include <QUrl>

class IShell
{
public:
    virtual ~IShell() = default;
    // False when it cannot be opened: for a local file, when the desktop has no program for its type.
    virtual bool OpenUrl(const QUrl &url) = 0;
};

class QtShell : public IShell
{
public:
    bool OpenUrl(const QUrl &url) override;
};
