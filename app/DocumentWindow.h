#pragma once
// What the document commands show and read on the window; they need nothing else of it, so they run
// and are tested without one.
#include <QString>

class IDocumentWindow
{
public:
    virtual ~IDocumentWindow() = default;

    // The address box of a group, as typed.
    virtual QString address(bool yours) const = 0;
    virtual void setAddress(bool yours, const QString &text) = 0;

    // A group's check box: its value (a change runs its Click handling), the count the document holds
    // shown in its Tag, and its caption.
    virtual int groupValue(bool yours) const = 0;
    virtual void setGroupValue(bool yours, int value) = 0;
    virtual void setGroupTag(bool yours, const QString &tag) = 0;
    virtual void setGroupCaption(bool yours, const QString &caption) = 0;

    // The rows of the results grid: all removed, or a group's listed or removed as its box says.
    virtual void clearRows() = 0;
    virtual void showGroup(bool yours) = 0;

    // The close check: whether a search runs, and telling it to stop.
    virtual bool searching() const = 0;
    virtual void requestStop() = 0;
};
