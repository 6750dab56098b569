#include "grid/LynxGrid.h"

#include "grid/LynxGridModel.h"
#include "platform/Fonts.h"
#include "platform/Twips.h"

#include <QBitmap>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <QStyleOptionHeader>
#include <QStyledItemDelegate>
#include <QtMath>
#include <functional>

namespace {

// The pointing hand: 'X' black, 'o' white, anything else transparent. The fingertip's first
// row holds the hot spot (5, 0).
constexpr const char *handArt[] = {
    "    XX",
    "   XooX",
    "   XooX",
    "   XooX",
    "   XooX",
    "   XooXXX",
    "   XooXooXXX",
    "   XooXooXooXX",
    "   XooXooXooXoX",
    "XX XooXooXooXooX",
    "XoXXoooooooooooX",
    "XooXoooooooooooX",
    " XoXoooooooooooX",
    "  XXoooooooooooX",
    "  XoooooooooooX",
    "   XooooooooooX",
    "   XoooooooooX",
    "    XooooooooX",
    "    XooooooooX",
    "    XXXXXXXXXX",
};

int buttonCode(Qt::MouseButtons buttons)
{
    return (buttons & Qt::LeftButton ? 1 : 0) | (buttons & Qt::RightButton ? 2 : 0)
        | (buttons & Qt::MiddleButton ? 4 : 0);
}

int shiftCode(Qt::KeyboardModifiers modifiers)
{
    return (modifiers & Qt::ShiftModifier ? 1 : 0) | (modifiers & Qt::ControlModifier ? 2 : 0)
        | (modifiers & Qt::AltModifier ? 4 : 0);
}

// Header that reports pointer events to the grid after its own handling, so that a click's sort
// is done before the grid raises MouseUp; and that never shows a hot (hovered) section.
class LynxGridHeader : public QHeaderView
{
public:
    using QHeaderView::QHeaderView;
    std::function<void(QMouseEvent *, bool release)> onMouse;
    // While set, the header shows this picture instead of painting its sections.
    const QPixmap *frozen = nullptr;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        if (!frozen) {
            QHeaderView::paintEvent(event);
            return;
        }
        QPainter painter(viewport());
        painter.fillRect(event->rect(), palette().button());
        painter.drawPixmap(0, 0, *frozen);
    }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        QHeaderView::mouseMoveEvent(event);
        if (onMouse)
            onMouse(event, false);
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        QHeaderView::mouseReleaseEvent(event);
        if (onMouse)
            onMouse(event, true);
    }
    void initStyleOptionForIndex(QStyleOptionHeader *option, int logicalIndex) const override
    {
        QHeaderView::initStyleOptionForIndex(option, logicalIndex);
        option->state &= ~QStyle::State_MouseOver;
    }
};

// Paints cells without hover effects, and the current cell's focus as a dotted rectangle: in
// the highlight colour, or in the highlighted-text colour on a selected row where the highlight
// colour would not show.
class LynxGridDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem opt(option);
        const bool focus = opt.state & QStyle::State_HasFocus;
        opt.state &= ~(QStyle::State_HasFocus | QStyle::State_MouseOver);
        QStyledItemDelegate::paint(painter, opt, index);
        if (!focus)
            return;
        painter->save();
        QPen pen(
            opt.palette.color(opt.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Highlight));
        pen.setStyle(Qt::DotLine);
        pen.setWidth(1);
        painter->setPen(pen);
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(opt.rect.adjusted(0, 0, -1, -1));
        painter->restore();
    }
};

} // namespace

LynxGrid::LynxGrid(QWidget *parent)
    : QTableView(parent)
    , m_model(new LynxGridModel(this))
    , m_mouseIcon(handCursor())
{
    auto *header = new LynxGridHeader(Qt::Horizontal, this);
    header->onMouse = [this](QMouseEvent *event, bool release) { headerMouseEvent(event, release); };
    setHorizontalHeader(header);
    setModel(m_model);
    setItemDelegate(new LynxGridDelegate(this));

    setShowGrid(false);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
    setCornerButtonEnabled(false);

    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setMinimumSectionSize(1);

    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    header->setSortIndicator(-1, Qt::AscendingOrder);
    header->setHighlightSections(false);
    header->setSectionsMovable(false);
    header->setStretchLastSection(false);
    header->setMinimumSectionSize(0);
    header->setMouseTracking(true);
    header->viewport()->setMouseTracking(true);
    viewport()->setMouseTracking(true);

    connect(header, &QHeaderView::sectionClicked, this, &LynxGrid::headerClicked);
    connect(header, &QHeaderView::sectionResized, this, [this](int section, int, int newSize) {
        if (!m_settingColWidth && section >= 0 && section < int(m_colWidths.size()))
            m_colWidths[std::size_t(section)] = Twips::fromPixelsX(newSize);
    });
    connect(m_model, &QAbstractItemModel::modelReset, this, &LynxGrid::applyColumnWidths);
    m_frameTimer.setSingleShot(true);
    connect(&m_frameTimer, &QTimer::timeout, m_model, &LynxGridModel::announcePending);
    connect(m_model, &LynxGridModel::rowsPending, this, [this] {
        const qreal rate = screen() ? screen()->refreshRate() : 60;
        m_frameTimer.start(int(1000 / qBound(qreal(24), rate, qreal(240))));
    });

    setFont(verdana(9));
    m_model->setSystemPalette(palette());
    setBackColorBkg(m_backColorBkg);
    applyRowHeight();
}

LynxGrid::~LynxGrid()
{
    // Close an open batch while the views are still whole, not from the model's destructor.
    m_model->setSuspended(false);
}

QCursor LynxGrid::handCursor()
{
    QImage shape(32, 32, QImage::Format_MonoLSB);
    QImage mask(32, 32, QImage::Format_MonoLSB);
    for (QImage *image : { &shape, &mask }) {
        image->setColor(0, qRgb(255, 255, 255));
        image->setColor(1, qRgb(0, 0, 0));
        image->fill(0);
    }
    for (int y = 0; y < int(std::size(handArt)); ++y) {
        for (int x = 0; handArt[y][x] != '\0' && x < 32; ++x) {
            const char c = handArt[y][x];
            if (c == 'X' || c == 'o') {
                mask.setPixel(x, y, 1);
                shape.setPixel(x, y, c == 'X' ? 1 : 0);
            }
        }
    }
    // On a scaled screen a bitmap cursor keeps its device size and would shrink beside everything
    // else; there each pixel of the drawing becomes a whole block, which keeps its edges sharp.
    const int scale = qGuiApp ? qMax(1, qCeil(qGuiApp->devicePixelRatio())) : 1;
    if (scale == 1)
        return QCursor(QBitmap::fromImage(shape), QBitmap::fromImage(mask), 5, 0);
    QImage scaled(32 * scale, 32 * scale, QImage::Format_ARGB32_Premultiplied);
    scaled.fill(Qt::transparent);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            if (!mask.pixelIndex(x, y))
                continue;
            const QRgb color = shape.pixelIndex(x, y) ? qRgb(0, 0, 0) : qRgb(255, 255, 255);
            for (int dy = 0; dy < scale; ++dy) {
                for (int dx = 0; dx < scale; ++dx)
                    scaled.setPixel(x * scale + dx, y * scale + dy, color);
            }
        }
    }
    QPixmap pixmap = QPixmap::fromImage(scaled);
    pixmap.setDevicePixelRatio(scale);
    // The window system takes a pixmap cursor's hot spot in its device pixels.
    return QCursor(pixmap, 5 * scale, 0);
}

int LynxGrid::AddColumn(const QString &Caption, int Width, int alignment, int dataType)
{
    const int col = m_model->addColumn(Caption, alignment, dataType);
    m_colWidths.push_back(std::max(0, Width));
    applyColumnWidths();
    return col;
}

int LynxGrid::AddItem()
{
    // An appended row stands wherever it was added, whatever the order above it.
    forgetSortOrder();
    // On screen, rows added one by one (a search's first rows) are shown together once a frame,
    // not each with its own layout and repaint.
    if (m_redraw && isVisible())
        return m_model->addRowLater();
    return m_model->addRow();
}

void LynxGrid::RemoveItem(int Index)
{
    m_model->removeRowAt(Index);
}

void LynxGrid::Clear()
{
    forgetSortOrder();
    m_model->clearRows();
}

int LynxGrid::ItemCount() const
{
    return m_model->count();
}

QString LynxGrid::CellText(int Row, int Col) const
{
    return m_model->text(Row, Col);
}

void LynxGrid::setCellText(int Row, int Col, const QString &sNew)
{
    if (Col == m_sortColumn)
        forgetSortOrder();
    m_model->setText(Row, Col, sNew);
}

quint32 LynxGrid::CellForeColor(int Row, int Col) const
{
    return m_model->foreColor(Row, Col);
}

void LynxGrid::setCellForeColor(int Row, int Col, quint32 lNew)
{
    m_model->setForeColor(Row, Col, lNew);
}

bool LynxGrid::CellFontUnderline(int Row, int Col) const
{
    return m_model->underline(Row, Col);
}

void LynxGrid::setCellFontUnderline(int Row, int Col, bool bNew)
{
    m_model->setUnderline(Row, Col, bNew);
}

int LynxGrid::CellAlignment(int Row, int Col) const
{
    return m_model->alignment(Row, Col);
}

void LynxGrid::setCellAlignment(int Row, int Col, int lNew)
{
    m_model->setAlignment(Row, Col, lNew);
}

void LynxGrid::Sort(int Sort, int SortType)
{
    if (Sort < 0 || Sort >= ColCount())
        return;
    // Any SortType other than 0 sorts ascending.
    const bool ascending = SortType != 0;
    m_model->sortRows(Sort, ascending);
    m_sortColumn = Sort;
    m_sortType = ascending ? 1 : 0;
    horizontalHeader()->setSortIndicator(Sort, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

void LynxGrid::forgetSortOrder()
{
    // The header's arrow claims an order; once the rows may no longer be in it, it goes, and the
    // next header click sorts ascending again rather than reversing an order that is not there.
    if (m_sortColumn < 0)
        return;
    m_sortColumn = -1;
    m_sortType = 1;
    horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
}

int LynxGrid::SortColumn() const
{
    return m_sortColumn;
}

int LynxGrid::SortType() const
{
    return m_sortType;
}

void LynxGrid::headerClicked(int section)
{
    if (section < 0 || section >= ColCount())
        return;
    Sort(section, section == m_sortColumn && m_sortType == 1 ? 0 : 1);
}

bool LynxGrid::Redraw() const
{
    return m_redraw;
}

void LynxGrid::setRedraw(bool bNew)
{
    if (bNew == m_redraw) {
        if (bNew)
            viewport()->update();
        return;
    }
    if (!bNew) {
        // Suspended painting must not leave holes where the window is uncovered or grows: the
        // grid keeps showing what it shows at this moment, and never asks the model (whose rows
        // the views no longer follow) until drawing resumes. The rows added so far are part of it.
        m_model->announcePending();
        executeDelayedItemsLayout();
        // A picture still held was not painted over since drawing last stopped: it is still what
        // the screen shows, so runs of Redraw False and True with no frame between take one.
        if (isVisible() && m_frozenView.isNull()) {
            m_frozenView = viewport()->grab();
            m_frozenHeader = horizontalHeader()->viewport()->grab();
        }
        if (!m_frozenHeader.isNull())
            static_cast<LynxGridHeader *>(horizontalHeader())->frozen = &m_frozenHeader;
        m_redraw = false;
        m_model->setSuspended(true);
        return;
    }
    m_redraw = true;
    static_cast<LynxGridHeader *>(horizontalHeader())->frozen = nullptr;
    // The views catch up in one step, then one repaint shows the result.
    m_model->setSuspended(false);
    executeDelayedItemsLayout();
    viewport()->update();
    horizontalHeader()->viewport()->update();
}

void LynxGrid::Refresh()
{
    // While painting is suspended there is nothing to show; Redraw True brings it back.
    if (!m_redraw)
        return;
    m_model->announcePending();
    updateGeometries();
    viewport()->update();
    horizontalHeader()->viewport()->update();
}

int LynxGrid::ColCount() const
{
    return m_model->columnCountRaw();
}

int LynxGrid::ColWidth(int Index) const
{
    return Index >= 0 && Index < int(m_colWidths.size()) ? m_colWidths[std::size_t(Index)] : 0;
}

void LynxGrid::setColWidth(int Index, int lNew)
{
    if (Index < 0 || Index >= int(m_colWidths.size()))
        return;
    m_colWidths[std::size_t(Index)] = std::max(0, lNew);
    applyColumnWidths();
}

void LynxGrid::applyColumnWidths()
{
    m_settingColWidth = true;
    QHeaderView *header = horizontalHeader();
    for (int c = 0; c < int(m_colWidths.size()) && c < header->count(); ++c) {
        const int px = Twips::toPixelsX(m_colWidths[std::size_t(c)]);
        if (header->sectionSize(c) != px)
            header->resizeSection(c, px);
    }
    m_settingColWidth = false;
}

QString LynxGrid::ColCaption(int Index) const
{
    return m_model->columnCaption(Index);
}

int LynxGrid::ColDataType(int Index) const
{
    return m_model->columnDataType(Index);
}

int LynxGrid::ColAlignment(int Index) const
{
    return m_model->columnAlignment(Index);
}

int LynxGrid::cachedTwips(const TwipsCache &cache, int pixels, bool horizontal)
{
    if (cache.pixels == pixels)
        return cache.twips;
    return horizontal ? Twips::fromPixelsX(pixels) : Twips::fromPixelsY(pixels);
}

int LynxGrid::Left() const
{
    return cachedTwips(m_left, x(), true);
}

void LynxGrid::setLeft(int lNew)
{
    m_left = { lNew, Twips::toPixelsX(lNew) };
    move(m_left.pixels, y());
}

int LynxGrid::Top() const
{
    return cachedTwips(m_top, y(), false);
}

void LynxGrid::setTop(int lNew)
{
    m_top = { lNew, Twips::toPixelsY(lNew) };
    move(x(), m_top.pixels);
}

int LynxGrid::Width() const
{
    return cachedTwips(m_width, width(), true);
}

void LynxGrid::setWidth(int lNew)
{
    m_width = { std::max(0, lNew), Twips::toPixelsX(std::max(0, lNew)) };
    resize(m_width.pixels, height());
}

int LynxGrid::Height() const
{
    return cachedTwips(m_height, height(), false);
}

void LynxGrid::setHeight(int lNew)
{
    m_height = { std::max(0, lNew), Twips::toPixelsY(std::max(0, lNew)) };
    resize(width(), m_height.pixels);
}

int LynxGrid::RowHeightMin() const
{
    return m_rowHeightMin;
}

void LynxGrid::setRowHeightMin(int lNew)
{
    m_rowHeightMin = std::max(0, lNew);
    applyRowHeight();
}

void LynxGrid::applyRowHeight()
{
    // Every row has the same height, so the view never asks rows for their size.
    const int textHeight = QFontMetrics(font()).height() + 2;
    verticalHeader()->setDefaultSectionSize(std::max(Twips::toPixelsY(m_rowHeightMin), textHeight));
}

quint32 LynxGrid::BackColorBkg() const
{
    return m_backColorBkg;
}

void LynxGrid::setBackColorBkg(quint32 lNew)
{
    m_backColorBkg = lNew;
    // Cells paint their own background, so the viewport's base shows only below the rows.
    QPalette p = viewport()->palette();
    p.setColor(QPalette::Base, LynxGridModel::toColor(lNew, palette()));
    viewport()->setPalette(p);
}

int LynxGrid::MouseRow() const
{
    return m_mouseRow;
}

int LynxGrid::MouseCol() const
{
    return m_mouseCol;
}

int LynxGrid::MousePointer() const
{
    return m_mousePointer;
}

void LynxGrid::setMousePointer(int lNew)
{
    m_mousePointer = lNew;
    applyCursor();
}

QCursor LynxGrid::MouseIcon() const
{
    return m_mouseIcon;
}

void LynxGrid::setMouseIcon(const QCursor &cursor)
{
    m_mouseIcon = cursor;
    applyCursor();
}

void LynxGrid::applyCursor()
{
    // Values other than 99 show the default arrow.
    if (m_mousePointer == MousePointerCustom)
        viewport()->setCursor(m_mouseIcon);
    else
        viewport()->unsetCursor();
}

LynxGridModel *LynxGrid::gridModel() const
{
    return m_model;
}

void LynxGrid::updateMouseCell(const QPoint &viewportPos, bool overHeader)
{
    QHeaderView *header = horizontalHeader();
    const bool insideX = overHeader ? (viewportPos.x() >= 0 && viewportPos.x() < header->viewport()->width())
                                    : (viewportPos.x() >= 0 && viewportPos.x() < viewport()->width());
    m_mouseCol = insideX ? header->logicalIndexAt(viewportPos.x()) : -1;
    if (m_mouseCol >= ColCount())
        m_mouseCol = -1;

    m_mouseRow = -1;
    if (overHeader || viewportPos.y() < 0 || viewportPos.y() >= viewport()->height())
        return;
    // Rows have one fixed height; counting from the model keeps this right even while the
    // views are behind it with Redraw False.
    const int rowHeight = verticalHeader()->defaultSectionSize();
    if (rowHeight <= 0)
        return;
    const int row = (viewportPos.y() + verticalOffset()) / rowHeight;
    if (row < ItemCount())
        m_mouseRow = row;
}

float LynxGrid::toTwipsX(int gridX) const
{
    return float(gridX) * Twips::perPixelX();
}

float LynxGrid::toTwipsY(int gridY) const
{
    return float(gridY) * Twips::perPixelY();
}

void LynxGrid::mouseMoveEvent(QMouseEvent *event)
{
    QTableView::mouseMoveEvent(event);
    const QPoint pos = event->position().toPoint();
    updateMouseCell(pos, false);
    const QPoint inGrid = viewport()->mapTo(this, pos);
    emit MouseMove(
        buttonCode(event->buttons()), shiftCode(event->modifiers()), toTwipsX(inGrid.x()), toTwipsY(inGrid.y()));
}

void LynxGrid::mouseReleaseEvent(QMouseEvent *event)
{
    QTableView::mouseReleaseEvent(event);
    const QPoint pos = event->position().toPoint();
    updateMouseCell(pos, false);
    const QPoint inGrid = viewport()->mapTo(this, pos);
    emit MouseUp(
        buttonCode(event->button()), shiftCode(event->modifiers()), toTwipsX(inGrid.x()), toTwipsY(inGrid.y()));
}

void LynxGrid::headerMouseEvent(QMouseEvent *event, bool release)
{
    QWidget *headerViewport = horizontalHeader()->viewport();
    const QPoint pos = event->position().toPoint();
    updateMouseCell(pos, true);
    const QPoint inGrid = headerViewport->mapTo(this, pos);
    if (release)
        emit MouseUp(
            buttonCode(event->button()), shiftCode(event->modifiers()), toTwipsX(inGrid.x()), toTwipsY(inGrid.y()));
    else
        emit MouseMove(
            buttonCode(event->buttons()), shiftCode(event->modifiers()), toTwipsX(inGrid.x()), toTwipsY(inGrid.y()));
}

void LynxGrid::leaveEvent(QEvent *event)
{
    QTableView::leaveEvent(event);
    m_mouseRow = -1;
    m_mouseCol = -1;
}

void LynxGrid::paintEvent(QPaintEvent *event)
{
    if (m_redraw) {
        QTableView::paintEvent(event);
        // The screen shows the rows now, no longer the picture.
        m_frozenView = QPixmap();
        m_frozenHeader = QPixmap();
        return;
    }
    // The picture taken when drawing stopped, and plain background beyond it.
    QPainter painter(viewport());
    painter.fillRect(event->rect(), viewport()->palette().base());
    if (!m_frozenView.isNull())
        painter.drawPixmap(0, 0, m_frozenView);
}

void LynxGrid::scrollContentsBy(int dx, int dy)
{
    QTableView::scrollContentsBy(dx, dy);
    // A scroll moves the pixels on screen; the picture stays where it is, so it is drawn whole.
    if (!m_redraw) {
        viewport()->update();
        horizontalHeader()->viewport()->update();
    }
}

void LynxGrid::changeEvent(QEvent *event)
{
    QTableView::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        applyRowHeight();
    else if (event->type() == QEvent::PaletteChange) {
        m_model->setSystemPalette(palette());
        setBackColorBkg(m_backColorBkg);
    }
}
