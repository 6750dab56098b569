#include "app/frmMain.h"

#include "app/LinkData.h"
#include "app/LinkDataCommands.h"
#include "grid/LynxGrid.h"
#include "platform/Fonts.h"
#include "platform/HttpClient.h"
#include "platform/Twips.h"
#include "reports/ReportFile.h"
#include "view/Controls.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QToolButton>
#include <QWindowStateChangeEvent>
#include <cmath>

namespace {

void setFill(QWidget *w, const QColor &color)
{
    w->setAutoFillBackground(true);
    QPalette p = w->palette();
    p.setColor(QPalette::Window, color);
    w->setPalette(p);
}

QToolButton *pictureButton(const QString &caption, const QString &icon, QWidget *parent)
{
    auto *b = new QToolButton(parent);
    b->setText(caption);
    b->setIcon(QIcon(icon));
    b->setIconSize(QSize(32, 32));
    b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    b->setFont(verdana(8.25));
    return b;
}

} // namespace

frmMain::frmMain(const MainServices &services, const SearchHosts &hosts, const QString &helpFile, QWidget *parent)
    : QMainWindow(parent)
    , m_services(services)
    , m_hosts(hosts)
    , m_helpFile(helpFile)
{
    mainWindow = this;
    setWindowTitle(QStringLiteral("Quorvane"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/quorvane.svg")));
    createControls();
    createMenus();
    wireView();
    wireReports();
    wireSearch();
    Form_Load();
    m_repaintTimer.setSingleShot(true);
    connect(&m_repaintTimer, &QTimer::timeout, this,
        [this] { QCoreApplication::postEvent(this, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority); });
    // The designed size is below the minimum, so the window opens at the minimum.
    resize(Twips::toPixelsX(FormDesign::DesignWidth), Twips::toPixelsY(FormDesign::DesignHeight));
    Form_Resize();
}

frmMain::~frmMain() = default;

void frmMain::createControls()
{
    auto *client = new QWidget(this);
    client->setObjectName(QStringLiteral("client"));
    setCentralWidget(client);

    tmrURL = new Timer(this);
    tmrURL->setInterval(750);
    tmrURL->setSingleShot(false);
    tmrURL->setObjectName(QStringLiteral("tmrURL"));

    // Created from the back to the front, so later controls are drawn over earlier ones.
    Line1 = new QFrame(client);
    Line1->setObjectName(QStringLiteral("Line1"));
    setFill(Line1, palette().color(QPalette::WindowText));
    Line1->setGeometry(0, 0, Twips::toPixelsX(9720), 1);

    fmeSetup = new QGroupBox(QStringLiteral("Quorvane Setup"), client);
    fmeSetup->setObjectName(QStringLiteral("fmeSetup"));
    fmeSetup->setFont(verdana(9.75, true));
    Twips::place(fmeSetup, 120, 120, 9495, 1215);

    Image1 = new QLabel(fmeSetup);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setPixmap(QIcon(QStringLiteral(":/icons/quorvane.svg")).pixmap(32, 32));
    Image1->setScaledContents(false);
    Twips::place(Image1, 240, 435, 480, 480);

    Label1 = new QLabel(QStringLiteral("Your Site URL:"), fmeSetup);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setFont(verdana(9));
    Twips::place(Label1, 960, 330, 1455, 255);

    Label2 = new QLabel(QStringLiteral("Competitor URL:"), fmeSetup);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setFont(verdana(9));
    Twips::place(Label2, 960, 780, 1695, 255);

    txtYourURL = new QLineEdit(QStringLiteral("http://"), fmeSetup);
    txtYourURL->setObjectName(QStringLiteral("txtYourURL"));
    txtYourURL->setFont(verdana(9));
    Twips::place(txtYourURL, 2760, 270, 5535, 315);

    txtCompetitor = new QLineEdit(QStringLiteral("http://"), fmeSetup);
    txtCompetitor->setObjectName(QStringLiteral("txtCompetitor"));
    txtCompetitor->setFont(verdana(9));
    Twips::place(txtCompetitor, 2760, 735, 5535, 315);
    // The longest address a report keeps. One that takes more as written (a character the code page
    // lacks becomes %XX) is refused by Save with the reason, never written for Open to refuse.
    for (QLineEdit *box : { txtYourURL, txtCompetitor })
        box->setMaxLength(int(ReportLimits::MaxAddressLength));

    cmdSearch = pictureButton(QStringLiteral("&Search"), QStringLiteral(":/icons/search.svg"), fmeSetup);
    cmdSearch->setObjectName(QStringLiteral("cmdSearch"));
    Twips::place(cmdSearch, 8400, 225, 975, 855);

    fmeResults = new QGroupBox(QStringLiteral("Quorvane Results"), client);
    fmeResults->setObjectName(QStringLiteral("fmeResults"));
    fmeResults->setFont(verdana(9.75, true));
    Twips::place(fmeResults, 120, 1440, 9495, 4365);

    chkYour = new CheckBox(QStringLiteral("Show Links to Your Site (0)"), fmeResults);
    chkYour->setObjectName(QStringLiteral("chkYour"));
    chkYour->setFont(verdana(9));
    chkYour->setValue(1);
    Twips::place(chkYour, 240, 360, 3975, 255);

    chkComp = new CheckBox(QStringLiteral("Show Links to Competitor's Site (0)"), fmeResults);
    chkComp->setObjectName(QStringLiteral("chkComp"));
    chkComp->setFont(verdana(9));
    chkComp->setValue(1);
    Twips::place(chkComp, 4920, 360, 4455, 255);

    grdResults = new LynxGrid(fmeResults);
    grdResults->setObjectName(QStringLiteral("grdResults"));
    grdResults->setLeft(120);
    grdResults->setTop(720);
    grdResults->setWidth(9255);
    grdResults->setHeight(3525);

    picProgress = new QFrame(client);
    picProgress->setObjectName(QStringLiteral("picProgress"));
    picProgress->setFrameShape(QFrame::Box);
    picProgress->setFrameShadow(QFrame::Sunken);
    {
        QPalette p = picProgress->palette();
        p.setColor(QPalette::Window, QColor(226, 242, 219));
        p.setColor(QPalette::WindowText, palette().color(QPalette::WindowText));
        picProgress->setPalette(p);
        picProgress->setAutoFillBackground(true);
    }
    Twips::place(picProgress, 2528, 1680, 4695, 2655);
    picProgress->hide();

    lblStatus = new QLabel(QStringLiteral("Beginning Search..."), picProgress);
    lblStatus->setObjectName(QStringLiteral("lblStatus"));
    lblStatus->setAlignment(Qt::AlignCenter);
    lblStatus->setWordWrap(true);
    lblStatus->setAttribute(Qt::WA_TranslucentBackground);
    lblStatus->setFont(verdana(12, true));
    Twips::place(lblStatus, 240, 240, 4215, 735);

    shpProgressBack = new QFrame(picProgress);
    shpProgressBack->setObjectName(QStringLiteral("shpProgressBack"));
    shpProgressBack->setFrameShape(QFrame::Box);
    setFill(shpProgressBack, QColor(128, 128, 128));
    Twips::place(shpProgressBack, 360, 1080, 3975, 345);

    shpProgressFill = new QFrame(picProgress);
    shpProgressFill->setObjectName(QStringLiteral("shpProgressFill"));
    shpProgressFill->setFrameShape(QFrame::Box);
    setFill(shpProgressFill, QColor(0, 128, 0));
    Twips::place(shpProgressFill, 360, 1080, 135, 345);

    cmdStop = pictureButton(QStringLiteral("&Stop"), QStringLiteral(":/icons/stop.svg"), picProgress);
    cmdStop->setObjectName(QStringLiteral("cmdStop"));
    Twips::place(cmdStop, 1800, 1650, 975, 855);

    // For screen readers: the controls without a text of their own get a name, the labels name their boxes.
    Image1->setAccessibleName(QStringLiteral("Quorvane"));
    cmdSearch->setAccessibleName(QStringLiteral("Search"));
    cmdSearch->setAccessibleDescription(QStringLiteral("Find the pages that link to both addresses"));
    cmdStop->setAccessibleName(QStringLiteral("Stop"));
    cmdStop->setAccessibleDescription(QStringLiteral("Stop the search when the current answer arrives"));
    grdResults->setAccessibleName(QStringLiteral("Results"));
    picProgress->setAccessibleName(QStringLiteral("Search progress"));
    shpProgressBack->setAccessibleName(QStringLiteral("Progress bar"));
    Label1->setBuddy(txtYourURL);
    Label2->setBuddy(txtCompetitor);
    for (QToolButton *b : { cmdSearch, cmdStop })
        b->setFocusPolicy(Qt::StrongFocus);
    setTabOrder(txtYourURL, txtCompetitor);
    setTabOrder(txtCompetitor, cmdSearch);
    setTabOrder(cmdSearch, chkYour);
    setTabOrder(chkYour, chkComp);
    setTabOrder(chkComp, grdResults);

    connect(txtYourURL, &QLineEdit::textChanged, this, [this] { m_document.markModified(); });
    connect(txtCompetitor, &QLineEdit::textChanged, this, [this] { m_document.markModified(); });
}

void frmMain::createMenus()
{
    auto add = [](QMenu *menu, QAction *&action, const QString &caption, const QList<QKeySequence> &keys) {
        action = menu->addAction(caption);
        action->setShortcuts(keys);
        action->setShortcutContext(Qt::WindowShortcut);
    };
    mnuFile = menuBar()->addMenu(QStringLiteral("&File"));
    mnuFile->setObjectName(QStringLiteral("mnuFile"));
    add(mnuFile, mnuNew, QStringLiteral("&New"), { QKeySequence(Qt::CTRL | Qt::Key_N) });
    add(mnuFile, mnuOpen, QStringLiteral("&Open"), { QKeySequence(Qt::CTRL | Qt::Key_O) });
    mnuFile->addSeparator()->setObjectName(QStringLiteral("mnus3"));
    add(mnuFile, mnuSave, QStringLiteral("&Save"), { QKeySequence(Qt::CTRL | Qt::Key_S) });
    add(mnuFile, mnuSaveAs, QStringLiteral("Save &As..."), {});
    mnuFile->addSeparator()->setObjectName(QStringLiteral("mnus2"));
    add(mnuFile, mnuExportHTML, QStringLiteral("Export Report to HTML"), { QKeySequence(Qt::CTRL | Qt::Key_H) });
    add(mnuFile, mnuExportCSV, QStringLiteral("Export to &CSV..."), {});
    mnuFile->addSeparator()->setObjectName(QStringLiteral("mnus44"));
    // Ctrl+Q is the desktop's own key for quitting; the described Ctrl+F4 stays first.
    add(mnuFile, mnuExit, QStringLiteral("E&xit"),
        { QKeySequence(Qt::CTRL | Qt::Key_F4), QKeySequence(Qt::CTRL | Qt::Key_Q) });
    mnuLinkData = menuBar()->addMenu(QStringLiteral("Link &Data"));
    mnuLinkData->setObjectName(QStringLiteral("mnuLinkData"));
    add(mnuLinkData, mnuUseIndex, QStringLiteral("Use &Index Folder..."), {});
    add(mnuLinkData, mnuUseEngine, QStringLiteral("Use an &Engine at an Address..."), {});
    add(mnuLinkData, mnuUseDemo, QStringLiteral("Use the &Demo Engine"), {});
    mnuLinkData->addSeparator();
    add(mnuLinkData, mnuUseBuiltIn, QStringLiteral("&Built-in Hosts"), {});
    mnuHelp = menuBar()->addMenu(QStringLiteral("&Help"));
    mnuHelp->setObjectName(QStringLiteral("mnuHelp"));
    add(mnuHelp, mnuManual, QStringLiteral("&User's Manual"), { QKeySequence(Qt::Key_F1) });
    add(mnuHelp, mnuAbout, QStringLiteral("&About"), { QKeySequence(Qt::Key_F12) });

    const std::pair<QAction *, const char *> names[] = {
        { mnuNew, "mnuNew" },
        { mnuOpen, "mnuOpen" },
        { mnuSave, "mnuSave" },
        { mnuSaveAs, "mnuSaveAs" },
        { mnuExportHTML, "mnuExportHTML" },
        { mnuExportCSV, "mnuExportCSV" },
        { mnuExit, "mnuExit" },
        { mnuUseIndex, "mnuUseIndex" },
        { mnuUseEngine, "mnuUseEngine" },
        { mnuUseDemo, "mnuUseDemo" },
        { mnuUseBuiltIn, "mnuUseBuiltIn" },
        { mnuManual, "mnuManual" },
        { mnuAbout, "mnuAbout" },
    };
    for (const auto &[action, name] : names)
        action->setObjectName(QLatin1String(name));

    connect(mnuExit, &QAction::triggered, this, &frmMain::mnuExit_Click);

    // Beside the menus, where it takes none of the designed client area.
    m_dataLine = new QLabel(menuBar());
    m_dataLine->setObjectName(QStringLiteral("dataLine"));
    m_dataLine->setContentsMargins(6, 0, 6, 0);
    m_dataLine->setAlignment(Qt::AlignVCenter | Qt::AlignRight);
    m_dataLine->setAccessibleName(QStringLiteral("Link data searched"));
    menuBar()->setCornerWidget(m_dataLine, Qt::TopRightCorner);
}

void frmMain::attachLinkData(LinkData &linkData, ILinkDataDialogs &dialogs)
{
    m_linkData = new LinkDataCommands(
        linkData, dialogs, m_services.MsgBox, [this] { return Searching; }, this);
    connect(mnuUseIndex, &QAction::triggered, m_linkData, &LinkDataCommands::mnuUseIndex_Click);
    connect(mnuUseEngine, &QAction::triggered, m_linkData, &LinkDataCommands::mnuUseEngine_Click);
    connect(mnuUseDemo, &QAction::triggered, m_linkData, &LinkDataCommands::mnuUseDemo_Click);
    connect(mnuUseBuiltIn, &QAction::triggered, m_linkData, &LinkDataCommands::mnuUseBuiltIn_Click);
    m_search->setBeforeSearch([this] { return m_linkData->beforeSearch(); });
    m_linkData->setSearchAgain([this] { m_search->cmdSearch_Click(); });
    m_search->setFailureExplanation(
        [&linkData](const QString &description) { return linkData.explainFailure(description); });
    auto follow = [this, &linkData] {
        const EngineHosts hosts = linkData.hosts();
        m_search->setHosts(hosts.SearchEngineHost, hosts.SearchEngineMapsHost);
        const QString line = linkData.description();
        m_dataLine->setToolTip(QStringLiteral("Searches %1").arg(line));
        // While an engine starts the line says so, and nothing may search or choose again meanwhile.
        const QString starting = linkData.starting();
        m_dataText = starting.isEmpty() ? line : starting;
        showDataLine();
        if (!Searching) {
            cmdSearch->setEnabled(starting.isEmpty());
            mnuLinkData->setEnabled(starting.isEmpty());
        }
    };
    connect(&linkData, &LinkData::changed, this, follow);
    connect(&linkData, &LinkData::startingChanged, this, follow);
    follow();
}

void frmMain::Form_Load()
{
    m_services.Http1.SetUserAgent(QLatin1String(UserAgent));
    const float tpp = Twips::perPixelX();
    grdResults->AddColumn(QStringLiteral("URL"), int(std::lround(440 * tpp)), 5, 0);
    grdResults->AddColumn(QStringLiteral("PR"), int(std::lround(75 * tpp)), 5, 1);
    grdResults->AddColumn(QStringLiteral("Links To"), int(std::lround(85 * tpp)), 5, 0);
}

void frmMain::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    followOpeningFrame();
    Form_Resize();
    showDataLine();
}

// Half the window's width at most, so the menus keep their room; the tooltip holds the whole line.
void frmMain::showDataLine()
{
    if (!m_dataLine || m_dataText.isEmpty())
        return;
    m_dataLine->setText(
        QStringLiteral("Link data: ") + m_dataLine->fontMetrics().elidedText(m_dataText, Qt::ElideMiddle, width() / 2));
    // The menu bar places its corner widget only when it is laid out itself.
    m_dataLine->adjustSize();
    QResizeEvent relayout(menuBar()->size(), menuBar()->size());
    QCoreApplication::sendEvent(menuBar(), &relayout);
}

void frmMain::moveEvent(QMoveEvent *event)
{
    QMainWindow::moveEvent(event);
    followOpeningFrame();
}

void frmMain::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (m_shown)
        return;
    m_shown = true;
    m_opening = true;
    applyOpeningSize();
}

QSize frmMain::frameExtra() const
{
    return frameGeometry().size() - geometry().size();
}

// The designed size is the outer size. A window manager reports the frame only after it has mapped
// the window (with the move that puts it inside the frame), so the size is set again then.
void frmMain::applyOpeningSize()
{
    const QSize extra = frameExtra();
    m_openingFrame = extra;
    if (!extra.isNull())
        m_opening = false;
    const QSize minOuter(Twips::toPixelsX(FormDesign::MinWidth), Twips::toPixelsY(FormDesign::MinHeight));
    // The minimum first: Qt would hold the new size to the old, frameless one.
    setMinimumSize(minOuter - extra);
    resize(QSize(Twips::toPixelsX(FormDesign::DesignWidth), Twips::toPixelsY(FormDesign::DesignHeight)) - extra);
    Form_Resize();
}

void frmMain::followOpeningFrame()
{
    if (!m_opening)
        return;
    if (windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) {
        m_opening = false;
        return;
    }
    if (frameExtra() != m_openingFrame)
        applyOpeningSize();
}

bool frmMain::event(QEvent *event)
{
    // Qt asks for a repaint of the window's changed parts with one UpdateRequest, and asks no more
    // until it has been handled; one that comes within a frame of the last repaint is held back
    // and sent again when the frame is over, so every change meanwhile is shown in one repaint.
    if (event->type() == QEvent::UpdateRequest) {
        const qreal rate = screen() ? screen()->refreshRate() : 60;
        const qint64 frameMs = qint64(1000 / qBound(qreal(24), rate, qreal(240)));
        const qint64 since = m_lastRepaint.isValid() ? m_lastRepaint.elapsed() : frameMs;
        if (since < frameMs) {
            if (!m_repaintTimer.isActive())
                m_repaintTimer.start(int(frameMs - since));
            return true;
        }
        m_repaintTimer.stop();
        m_lastRepaint.start();
    }
    return QMainWindow::event(event);
}

void frmMain::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    // Restoring a minimised window lays it out again.
    if (event->type() == QEvent::WindowStateChange && !isMinimized())
        Form_Resize();
}

void frmMain::Form_Resize()
{
    if (isMinimized() || m_inResize)
        return;
    m_inResize = true;
    const QSize extra = frameExtra();
    const QSize outer = size() + extra;
    const float tpp = Twips::perPixelX();
    const FormLayout l
        = computeFormLayout({ Twips::fromPixelsX(outer.width()), Twips::fromPixelsY(outer.height()), tpp }, m_sizes);

    // The minimum also binds a drag, so the window snaps back rather than shrinking.
    const QSize minOuter(Twips::toPixelsX(FormDesign::MinWidth), Twips::toPixelsY(FormDesign::MinHeight));
    setMinimumSize(minOuter - extra);
    if (outer.width() < minOuter.width() || outer.height() < minOuter.height())
        resize(qMax(outer.width(), minOuter.width()) - extra.width(),
            qMax(outer.height(), minOuter.height()) - extra.height());

    auto setWidth = [](QWidget *w, int twips) { w->resize(Twips::toPixelsX(twips), w->height()); };
    auto setHeight = [](QWidget *w, int twips) { w->resize(w->width(), Twips::toPixelsY(twips)); };
    auto setLeft = [](QWidget *w, int twips) { w->move(Twips::toPixelsX(twips), w->y()); };

    if (l.line1X2)
        Line1->setGeometry(0, 0, Twips::toPixelsX(*l.line1X2), 1);
    if (l.fmeSetupWidth) {
        setWidth(fmeSetup, *l.fmeSetupWidth);
        m_sizes.fmeSetupWidth = *l.fmeSetupWidth;
    }
    if (l.fmeResultsWidth) {
        setWidth(fmeResults, *l.fmeResultsWidth);
        m_sizes.fmeResultsWidth = *l.fmeResultsWidth;
    }
    if (l.cmdSearchLeft) {
        setLeft(cmdSearch, *l.cmdSearchLeft);
        m_sizes.cmdSearchLeft = *l.cmdSearchLeft;
    }
    if (l.grdResultsWidth) {
        grdResults->setWidth(*l.grdResultsWidth);
        m_sizes.grdResultsWidth = *l.grdResultsWidth;
    }
    if (l.txtYourURLWidth) {
        setWidth(txtYourURL, *l.txtYourURLWidth);
        m_sizes.txtYourURLWidth = *l.txtYourURLWidth;
    }
    if (l.txtCompetitorWidth)
        setWidth(txtCompetitor, *l.txtCompetitorWidth);
    if (l.urlColumnWidth && grdResults->ColCount() > 0)
        grdResults->setColWidth(0, *l.urlColumnWidth);
    if (l.chkCompLeft)
        setLeft(chkComp, *l.chkCompLeft);
    if (l.fmeResultsHeight) {
        setHeight(fmeResults, *l.fmeResultsHeight);
        m_sizes.fmeResultsHeight = *l.fmeResultsHeight;
    }
    if (l.grdResultsHeight)
        grdResults->setHeight(*l.grdResultsHeight);
    if (l.picProgressLeft && l.picProgressTop)
        picProgress->move(Twips::toPixelsX(*l.picProgressLeft), Twips::toPixelsY(*l.picProgressTop));
    m_layout = l;
    m_inResize = false;
}

void frmMain::SetControlsEnabled(bool value)
{
    fmeResults->setEnabled(value);
    txtYourURL->setEnabled(value);
    txtCompetitor->setEnabled(value);
    cmdSearch->setEnabled(value);
    fmeSetup->setEnabled(value);
    // The data searched does not change under a search.
    mnuLinkData->setEnabled(value);
    chkYour->setEnabled(value);
    chkComp->setEnabled(value);
    if (value) {
        grdResults->setRedraw(true);
        grdResults->Refresh();
    }
}

void frmMain::SetProgress(double fraction)
{
    if (!std::isfinite(fraction) || fraction < 0)
        return;
    // The fraction may pass 1 (more pages found than the engine reported); the bar stays full
    // inside its track rather than running over the box around it.
    const double width = double(shpProgressBack->width()) * qMin(fraction, 1.0);
    shpProgressFill->resize(int(std::lround(width)), shpProgressFill->height());
}

void frmMain::mnuExit_Click()
{
    close();
}

void frmMain::closeEvent(QCloseEvent *event)
{
    bool cancel = false;
    QueryUnload(cancel);
    if (cancel)
        event->ignore();
    else
        event->accept();
}
