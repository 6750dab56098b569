#pragma once
// The Link Data menu: choosing in the window the data searched, and the window's answer to the end of
// the engine the program started.
#include "app/LinkData.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>

class IMessageBox;
class QProgressDialog;
class QWidget;

// The two questions the menu asks, behind one interface so tests can script them.
class ILinkDataDialogs
{
public:
    virtual ~ILinkDataDialogs() = default;
    // A folder, or "" when cancelled.
    virtual QString chooseFolder(const QString &title, const QString &start) = 0;
    // The text typed, or nothing when cancelled.
    virtual std::optional<QString> askText(const QString &title, const QString &label, const QString &text) = 0;
};

class QtLinkDataDialogs : public ILinkDataDialogs
{
public:
    explicit QtLinkDataDialogs(QWidget *parent = nullptr)
        : m_parent(parent)
    { }
    void setParent(QWidget *parent) { m_parent = parent; }
    QString chooseFolder(const QString &title, const QString &start) override;
    std::optional<QString> askText(const QString &title, const QString &label, const QString &text) override;

private:
    QWidget *m_parent;
};

class LinkDataCommands : public QObject
{
    Q_OBJECT
public:
    // searching: whether a search runs now (an engine's end during one is told by the search).
    LinkDataCommands(LinkData &data, ILinkDataDialogs &dialogs, IMessageBox &msgBox, std::function<bool()> searching,
        QObject *parent = nullptr);

    void mnuUseIndex_Click();
    void mnuUseEngine_Click();
    void mnuUseDemo_Click();
    void mnuUseBuiltIn_Click();

    // Before a Search: true when it may go; otherwise it has said what to choose, or starts the
    // program's engine again when the user asks for that, and searches again once it serves.
    bool beforeSearch();
    void setSearchAgain(std::function<void()> search) { m_searchAgain = std::move(search); }

private:
    void use(const LinkData::Choice &choice, const QString &title);
    void engineStopped(const QString &message);
    void startingChanged();
    void chosen(bool ok, const QString &problem, const QString &saveProblem);
    void restart(bool thenSearch);

    LinkData &m_data;
    ILinkDataDialogs &m_dialogs;
    IMessageBox &m_msgBox;
    std::function<bool()> m_searching;
    std::function<void()> m_searchAgain;
    QString m_title; // of the choice being made, for its messages
    bool m_restarting = false; // the choice being made is the ended engine's, started again
    bool m_searchAfter = false;
    QPointer<QProgressDialog> m_startingBox;
};
