#include "app/LinkSearch.h"

#include "app/frmMain.h"
#include "core/CodePage.h"
#include "core/ProgramFolder.h"
#include "core/ReportText.h"
#include "core/SearchQuery.h"
#include "core/Spaces.h"
#include "core/URLEncode.h"
#include "grid/LynxGrid.h"
#include "parser/GoogleSearchPage.h"
#include "platform/HttpClient.h"
#include "platform/MsgBox.h"
#include "platform/RankLibrary.h"
#include "view/Controls.h"
#include "view/ResultsView.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <cmath>

namespace {

constexpr int RankBufferSize = 1024;
constexpr int MaxTotalForProgress = 900;
constexpr int RedrawRowLimit = 20;
constexpr quint32 LinkColor = 0xFF0000;

const QString OpenError = QStringLiteral("There was an error opening the specified URL!");
const QString HttpErrorTitle = QStringLiteral("HTTP Error");
const QString ListFull = QStringLiteral(
    "The list holds as many links as one report can keep (1,000,000 links, 64 MiB), so the search has stopped.");
const QString ListFullTitle = QStringLiteral("List Full!");

// Only the space counts: tabs and other blanks make an address that is not empty.
bool isMissingAddress(const QString &text)
{
    const QStringView trimmed = Spaces::trimSpaces(text);
    return trimmed.isEmpty() || trimmed == QLatin1String("http://");
}

// A number text as the search compares it; false when it is not one.
bool TagNumber(const QString &tag, double &value)
{
    bool ok = false;
    value = Spaces::trimSpaces(tag).toDouble(&ok);
    return ok && std::isfinite(value);
}

} // namespace

using namespace SearchQuery;

LinkSearch::LinkSearch(frmMain &form, QObject *parent)
    : QObject(parent)
    , m_stopGrace(new QTimer(this))
    , m_form(form)
{
    m_stopGrace->setSingleShot(true);
    m_stopGrace->setInterval(StopGraceMs);
    connect(m_stopGrace, &QTimer::timeout, this, &LinkSearch::stopGraceOver);
}

bool LinkSearch::Running() const
{
    return !m_form.picProgress->isHidden();
}

LinkSearch::Phase LinkSearch::phaseFor(bool yours) const
{
    if (yours)
        return { true, m_form.txtYourURL, m_form.chkYour, YourResultsPage, YourRank };
    return { false, m_form.txtCompetitor, m_form.chkComp, CompetitorResultsPage, CompetitorRank };
}

LinkSearch::Phase LinkSearch::currentPhase() const
{
    return phaseFor(m_form.SearchPhase == YourResultsPage || m_form.SearchPhase == YourRank);
}

void LinkSearch::cmdSearch_Click()
{
    if (Running())
        return;
    if (m_form.grdResults->ItemCount() > 0 && !m_form.PromptSaveChanges())
        return;
    IMessageBox &msgBox = m_form.services().MsgBox;
    if (isMissingAddress(m_form.txtYourURL->text())) {
        msgBox.MsgBox(QStringLiteral("Please enter a url for your site to continue!"), MsgBoxStyle::Exclamation,
            QStringLiteral("Data Required!"));
        m_form.txtYourURL->setFocus();
        return;
    }
    if (isMissingAddress(m_form.txtCompetitor->text())) {
        msgBox.MsgBox(QStringLiteral("Please enter a url for your competitor's site to continue!"),
            MsgBoxStyle::Exclamation, QStringLiteral("Data Required!"));
        m_form.txtCompetitor->setFocus();
        return;
    }

    m_form.StopRequested = false;
    m_form.SetControlsEnabled(false);
    m_form.resetLinkList();
    m_form.grdResults->Clear();
    m_form.grdResults->Refresh();
    m_form.SetProgress(0);
    m_form.lblStatus->setText(QStringLiteral("Finding Links to Your URL..."));
    m_form.cmdStop->setEnabled(true);
    m_form.picProgress->show();
    m_form.picProgress->raise();

    m_form.SearchPhase = YourResultsPage;
    m_form.PageNumber = 1;
    m_form.FoundCount = 0;
    fetchResultsPage(phaseFor(true), 0);
}

void LinkSearch::cmdStop_Click()
{
    m_form.cmdStop->setEnabled(false);
    m_form.StopRequested = true;
    m_form.lblStatus->setText(QStringLiteral("Stopping...."));
    m_stopGrace->start();
}

// The answer the stop waited for has not come: drop the request and end the search as that answer
// would have.
void LinkSearch::stopGraceOver()
{
    if (!Running() || !m_form.StopRequested)
        return;
    m_form.services().Http1.Abort();
    becomeIdle();
}

void LinkSearch::Http1_PageReceived(const QString &body, const QString &)
{
    // No request of ours is outstanding when idle, so a stray answer has nothing to continue.
    if (!Running())
        return;
    if (m_form.StopRequested) {
        becomeIdle();
        return;
    }
    if (m_form.SearchPhase == YourResultsPage || m_form.SearchPhase == CompetitorResultsPage)
        handleResultsPage(body);
    else
        handleRankAnswer(body);
}

void LinkSearch::Http1_RequestFailed(int, const QString &description)
{
    if (!Running())
        return;
    endFailed();
    m_form.services().MsgBox.MsgBox(QStringLiteral("There was an error opening the specified URL - ") + description,
        MsgBoxStyle::Critical, HttpErrorTitle);
}

void LinkSearch::handleResultsPage(const QString &body)
{
    const Phase phase = currentPhase();
    const QString logFolder = m_form.hosts().ParseLogFolder;
    m_form.CurrentPage = std::make_shared<GoogleSearchPage>(
        logFolder.isEmpty() ? ProgramFolder() : logFolder, m_form.hosts().SearchEngineMapsHost);
    if (!m_form.CurrentPage->ParseFromHTML(body, m_form.hosts().SearchEngineHost)) {
        m_form.services().MsgBox.MsgBox(
            QStringLiteral("Invalid results data!"), MsgBoxStyle::Critical, QStringLiteral("Invalid Data!"));
        endFailed();
        return;
    }

    const double totalResults = m_form.CurrentPage->TotalResults();
    const QString total = QString::number(totalResults, 'f', 0);
    phase.group->setText((phase.yours ? QStringLiteral("Show Links to Your Sites (~")
                                      : QStringLiteral("Show Links to Competitor's Site (~"))
        + total + u')');
    phase.group->Tag = total;

    if (totalResults != 0) {
        m_form.ResultIndex = 1;
        m_form.SearchPhase = phase.rankPhase;
        if (m_form.CurrentPage->Results()->Count() > 0) {
            RequestRank();
        } else {
            showFinalCaption(phase);
            endPhase(QString::number(m_form.FoundCount));
        }
        return;
    }

    if (m_form.PageNumber == 1) {
        phase.group->setText(phase.yours ? QStringLiteral("Show Links to Your Site (0)")
                                         : QStringLiteral("Show Links to Competitor's Site (~0)"));
        endPhase(QStringLiteral("0"));
        return;
    }
    // A later page that reports nothing left: the pages already recorded are the phase's count,
    // as at every other end of a phase after pages were recorded.
    showFinalCaption(phase);
    endPhase(QString::number(m_form.FoundCount));
}

void LinkSearch::RequestRank()
{
    LynxGrid *grid = m_form.grdResults;
    if (grid->ItemCount() > RedrawRowLimit)
        grid->setRedraw(false);

    QByteArray buffer(RankBufferSize, ' ');
    const auto item = m_form.CurrentPage->Results()->Items(m_form.ResultIndex);
    QString encoded;
    QByteArray encodedBytes;
    if (!item || !URLEncode(item->URL(), encoded) || !CodePage::encode(encoded, encodedBytes)
        || !m_form.services().RankLibrary.GetGoogleRank(encodedBytes, buffer)) {
        endCannotStart();
        return;
    }
    const qsizetype zero = buffer.indexOf('\0');
    const QString rankAddress
        = CodePage::decode(zero < 0 ? QByteArrayView(buffer) : QByteArrayView(buffer).first(zero));

    CheckBox *box = m_form.SearchPhase == YourRank ? m_form.chkYour : m_form.chkComp;
    double reported = 0;
    if (TagNumber(box->Tag, reported) && reported > MaxTotalForProgress) {
        box->Tag = QString::number(MaxTotalForProgress);
        reported = MaxTotalForProgress;
    }
    // A Tag that holds no count above 0 (a report opened meanwhile) leaves the bar as it is.
    if (TagNumber(box->Tag, reported) && reported > 0)
        m_form.SetProgress((double(m_form.PageNumber) * 100.0 + m_form.ResultIndex - 100.0) / reported);

    fetch(rankAddress);
}

void LinkSearch::handleRankAnswer(const QString &body)
{
    const Phase phase = currentPhase();
    const QString rank = ReadRank(body);
    const auto item = m_form.CurrentPage->Results()->Items(m_form.ResultIndex);
    const QString url = item ? item->URL() : QString();

    LinkRecord record { url, phase.yours, rank.toInt() };
    if (!reportCanTake(record)) {
        // Everything found stays listed and can be saved; one record more and it could not be.
        endFailed();
        m_form.services().MsgBox.MsgBox(ListFull, MsgBoxStyle::Exclamation, ListFullTitle);
        return;
    }
    ++m_form.FoundCount;
    m_form.LinkList.push_back(std::move(record));
    m_recordBytes += ReportLimits::recordBytes(m_form.LinkList.back());
    m_countedSize = m_form.LinkList.size();

    LynxGrid *grid = m_form.grdResults;
    const int row = grid->AddItem();
    grid->setCellText(row, 0, url);
    grid->setCellForeColor(row, 0, LinkColor);
    grid->setCellFontUnderline(row, 0, true);
    grid->setCellAlignment(row, 0, LynxGrid::AlignLeftCenter);
    grid->setCellText(row, 1, rank);
    grid->setCellText(row, 2, phase.yours ? QStringLiteral("You") : QStringLiteral("Them"));

    ++m_form.ResultIndex;
    if (m_form.CurrentPage->Results()->Count() >= m_form.ResultIndex) {
        RequestRank();
        return;
    }
    if (m_form.ResultIndex >= 100) {
        const qint32 offset = m_form.PageNumber * 100;
        ++m_form.PageNumber;
        m_form.SearchPhase = phase.resultsPhase;
        fetchResultsPage(phase, offset);
        return;
    }
    showFinalCaption(phase);
    endPhase(QString::number(m_form.FoundCount));
}

bool LinkSearch::reportCanTake(const LinkRecord &record)
{
    const LinkRecordList &list = m_form.LinkList;
    if (qsizetype(list.size()) - 1 >= ReportLimits::MaxRecords)
        return false;
    if (list.size() != m_countedSize) {
        m_recordBytes = 0;
        for (size_t i = 1; i < list.size(); ++i)
            m_recordBytes += ReportLimits::recordBytes(list[i]);
        m_countedSize = list.size();
    }
    const qint64 header = ReportLimits::headerBytes(
        m_form.txtYourURL->text(), m_form.txtCompetitor->text(), m_form.chkYour->Tag, m_form.chkComp->Tag);
    return header + m_recordBytes + ReportLimits::recordBytes(record) <= ReportLimits::MaxFileBytes;
}

void LinkSearch::showFinalCaption(const Phase &phase)
{
    phase.group->setText((phase.yours ? QStringLiteral("Show Links to Your Site (~")
                                      : QStringLiteral("Show Links to Competitor's Site (~"))
        + QString::number(m_form.FoundCount) + u')');
}

void LinkSearch::endPhase(const QString &countText)
{
    const Phase phase = currentPhase();
    phase.group->Tag = countText;
    if (phase.yours) {
        m_form.SearchPhase = CompetitorResultsPage;
        m_form.PageNumber = 1;
        m_form.FoundCount = 0;
        m_form.lblStatus->setText(QStringLiteral("Finding Links to Competitor's URL..."));
        m_form.SetProgress(0);
        fetchResultsPage(phaseFor(false), 0);
        return;
    }
    rebuildList();
    m_form.Modified = true;
    m_form.picProgress->hide();
    m_form.SetControlsEnabled(true);
}

bool LinkSearch::fetchResultsPage(const Phase &phase, qint32 offset)
{
    QString encoded;
    if (!URLEncode(phase.box->text(), encoded)) {
        endCannotStart();
        return false;
    }
    const QString &host = m_form.hosts().SearchEngineHost;
    return fetch(offset == 0 ? FirstPageAddress(host, encoded) : LaterPageAddress(host, offset, encoded));
}

bool LinkSearch::fetch(const QString &url)
{
    if (m_form.services().Http1.Fetch(url))
        return true;
    endCannotStart();
    return false;
}

void LinkSearch::endCannotStart()
{
    becomeIdle();
    m_form.services().MsgBox.MsgBox(OpenError, MsgBoxStyle::Critical, HttpErrorTitle);
}

void LinkSearch::endFailed()
{
    becomeIdle();
    rebuildList();
}

void LinkSearch::becomeIdle()
{
    m_stopGrace->stop();
    m_form.picProgress->hide();
    m_form.SetControlsEnabled(true);
}

void LinkSearch::rebuildList()
{
    setGroupValue(m_form.chkYour, 0, true);
    setGroupValue(m_form.chkComp, 0, false);
    setGroupValue(m_form.chkYour, 1, true);
    setGroupValue(m_form.chkComp, 1, false);
}

// A box that changes value runs its own Click handling; one that already holds the value gets it
// run directly, so each step lists or removes its group exactly once.
void LinkSearch::setGroupValue(CheckBox *box, int value, bool yours)
{
    if (box->Value() != value) {
        box->setValue(value);
        return;
    }
    ResultsView *view = m_form.resultsView();
    if (!view)
        return;
    if (yours)
        view->chkYour_Click();
    else
        view->chkComp_Click();
}
