#include "app/LinkDataCommands.h"

#include "app/DataFolder.h"
#include "platform/MsgBox.h"

#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QProgressDialog>
#include <QTimer>

#include <utility>

namespace {
const QString IndexTitle = QStringLiteral("Use Index Folder");
const QString EngineTitle = QStringLiteral("Use an Engine at an Address");
const QString DataTitle = QStringLiteral("Link Data");
} // namespace

QString QtLinkDataDialogs::chooseFolder(const QString &title, const QString &start)
{
    return QFileDialog::getExistingDirectory(m_parent, title, start);
}

std::optional<QString> QtLinkDataDialogs::askText(const QString &title, const QString &label, const QString &text)
{
    bool ok = false;
    const QString typed = QInputDialog::getText(m_parent, title, label, QLineEdit::Normal, text, &ok);
    if (!ok)
        return std::nullopt;
    return typed;
}

LinkDataCommands::LinkDataCommands(
    LinkData &data, ILinkDataDialogs &dialogs, IMessageBox &msgBox, std::function<bool()> searching, QObject *parent)
    : QObject(parent)
    , m_data(data)
    , m_dialogs(dialogs)
    , m_msgBox(msgBox)
    , m_searching(std::move(searching))
{
    connect(&m_data, &LinkData::ownEngineStopped, this, &LinkDataCommands::engineStopped);
    connect(&m_data, &LinkData::startingChanged, this, &LinkDataCommands::startingChanged);
    connect(&m_data, &LinkData::chosen, this, &LinkDataCommands::chosen);
}

void LinkDataCommands::use(const LinkData::Choice &choice, const QString &title)
{
    m_title = title;
    m_restarting = false;
    m_searchAfter = false;
    m_data.choose(choice, true);
}

void LinkDataCommands::restart(bool thenSearch)
{
    m_title = DataTitle;
    m_restarting = true;
    m_searchAfter = thenSearch;
    m_data.choose(m_data.current(), false);
}

void LinkDataCommands::chosen(bool ok, const QString &problem, const QString &saveProblem)
{
    const bool restarting = std::exchange(m_restarting, false);
    const bool search = std::exchange(m_searchAfter, false);
    if (!ok) {
        m_msgBox.MsgBox(problem, restarting ? MsgBoxStyle::Critical : MsgBoxStyle::Exclamation, m_title);
        return;
    }
    if (!saveProblem.isEmpty())
        m_msgBox.MsgBox(
            saveProblem + QStringLiteral(" The choice holds until Quorvane ends."), MsgBoxStyle::Exclamation, m_title);
    if (search && m_searchAgain)
        m_searchAgain();
}

void LinkDataCommands::startingChanged()
{
    const QString starting = m_data.starting();
    if (starting.isEmpty()) {
        if (m_startingBox)
            m_startingBox->deleteLater();
        m_startingBox = nullptr;
        return;
    }
    if (m_startingBox) {
        m_startingBox->setLabelText(starting);
        return;
    }
    // A start that takes a moment gets a box to cancel it by; a quick one shows none.
    constexpr int ShownAfterMs = 400;
    auto *box = new QProgressDialog(starting, QStringLiteral("Cancel"), 0, 0, qobject_cast<QWidget *>(parent()));
    box->setObjectName(QStringLiteral("startingBox"));
    box->setWindowTitle(m_title);
    box->setWindowModality(Qt::WindowModal);
    box->setAutoClose(false);
    box->setAutoReset(false);
    box->setMinimumDuration(ShownAfterMs);
    connect(box, &QProgressDialog::canceled, this, [this] {
        m_restarting = false;
        m_searchAfter = false;
        m_data.cancelStart();
    });
    QTimer::singleShot(ShownAfterMs, box, &QWidget::show);
    m_startingBox = box;
}

void LinkDataCommands::mnuUseIndex_Click()
{
    QString start = m_data.current().kind == LinkData::Kind::Index ? m_data.current().value : QDir::homePath();
    // Only an index is taken: any other folder is said for what it is, and the chooser opens again there.
    for (;;) {
        const QString folder = m_dialogs.chooseFolder(IndexTitle, start);
        if (folder.isEmpty())
            return;
        const QString advice = DataFolder::advice(folder);
        if (advice.isEmpty()) {
            use({ LinkData::Kind::Index, folder }, IndexTitle);
            return;
        }
        m_msgBox.MsgBox(advice, MsgBoxStyle::Exclamation, IndexTitle);
        start = folder;
    }
}

void LinkDataCommands::mnuUseEngine_Click()
{
    QString text
        = m_data.current().kind == LinkData::Kind::Engine ? m_data.current().value : QStringLiteral("127.0.0.1:8765");
    for (;;) {
        const std::optional<QString> typed = m_dialogs.askText(EngineTitle,
            QStringLiteral("The address of a running engine (quorvane-engine serve), as HOST:PORT:"), text);
        if (!typed)
            return;
        text = typed->trimmed();
        const QString why = Engine::CheckAddress(text);
        if (why.isEmpty()) {
            use({ LinkData::Kind::Engine, text }, EngineTitle);
            return;
        }
        m_msgBox.MsgBox(QStringLiteral("\"%1\" is no engine address: %2; give HOST:PORT, for example 127.0.0.1:8765.")
                            .arg(text, why),
            MsgBoxStyle::Exclamation, EngineTitle);
    }
}

void LinkDataCommands::mnuUseDemo_Click()
{
    use({ LinkData::Kind::Demo, {} }, QStringLiteral("Use the Demo Engine"));
}

void LinkDataCommands::mnuUseBuiltIn_Click()
{
    use({ LinkData::Kind::BuiltIn, {} }, QStringLiteral("Use the Built-in Hosts"));
}

void LinkDataCommands::engineStopped(const QString &message)
{
    // A search under way fails with its next request and says it then, once.
    if (m_searching && m_searching())
        return;
    if (m_msgBox.MsgBox(
            message + QStringLiteral(" Searches need it: start it again?"), MsgBoxStyle::YesNoQuestion, DataTitle)
        != MsgBoxResult::Yes)
        return;
    restart(false);
}

bool LinkDataCommands::beforeSearch()
{
    // The data searched is being chosen: the search would go to what is about to be left.
    if (!m_data.starting().isEmpty())
        return false;
    const QString blocker = m_data.searchBlocker();
    if (blocker.isEmpty())
        return true;
    if (!m_data.ownEngineEnded()) {
        m_msgBox.MsgBox(blocker, MsgBoxStyle::Exclamation, DataTitle);
        return false;
    }
    if (m_msgBox.MsgBox(
            blocker + QStringLiteral(" Searches need it: start it again?"), MsgBoxStyle::YesNoQuestion, DataTitle)
        != MsgBoxResult::Yes)
        return false;
    restart(true);
    return false;
}
