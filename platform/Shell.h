#pragma once
// The desktop's "open" action behind an interface, so tests record instead of launching.
#include <QUrl>

class IShell
{
public:
    virtual ~IShell() = default;
    virtual void OpenUrl(const QUrl &url) = 0;
};

class QtShell : public IShell
{
public:
    void OpenUrl(const QUrl &url) override;
};
