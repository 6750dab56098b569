#pragma once
// What the link search shows and asks of the window while it runs; the search needs nothing else of it,
// so it runs and is tested without one.
#include <QString>

class ISearchWindow
{
public:
    virtual ~ISearchWindow() = default;

    // The address box of a group, as typed, and moving the focus to it.
    virtual QString address(bool yours) const = 0;
    virtual void focusAddress(bool yours) = 0;

    // Busy: the progress box shown, the address boxes, Search and the results frame disabled.
    virtual void setBusy(bool busy) = 0;
    virtual void setStatus(const QString &text) = 0;
    // The fraction done: 0 an empty bar, 1 a full one.
    virtual void setProgress(double fraction) = 0;
    virtual void setStopEnabled(bool enabled) = 0;

    // The rows of the results grid.
    virtual int rowCount() const = 0;
    virtual void clearRows() = 0;
    virtual void appendRow(const QString &url, const QString &rank, bool yours) = 0;
    // Painting off while many rows come in; being idle again turns it back on.
    virtual void suspendRedraw() = 0;
    // Both groups listed anew by their check boxes, as at the end of a search.
    virtual void rebuildList() = 0;

    // A group's check box: its caption, and the count the document holds shown in its Tag.
    virtual void setGroupCaption(bool yours, const QString &caption) = 0;
    virtual void setGroupTag(bool yours, const QString &tag) = 0;

    // The save-changes prompt; true when the caller may go on.
    virtual bool promptSaveChanges() = 0;
};
