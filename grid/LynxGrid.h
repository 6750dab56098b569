#pragma once
// The results grid: rows of formatted text cells under a sortable header, with pointer tracking.
// Rows and columns count from 0; a row number is the row's current display position.
// Widths and heights are in twips. Colours are 0x00BBGGRR; a value with the top bit set names a
// system colour by its low byte (0x80000008 window text, 0x8000000D highlight, ...).
#include "grid/LynxGridModel.h"

#include <QCursor>
#include <QPixmap>
#include <QTableView>
#include <QTimer>
#include <vector>

class LynxGrid : public QTableView
{
    Q_OBJECT
public:
    // Alignment codes of AddColumn and CellAlignment: bits 0-1 horizontal (left, centre, right),
    // bits 2-3 vertical (top, centre, bottom). Other codes are ignored by the setters.
    enum Alignment
    {
        AlignLeftTop = 0,
        AlignCenterTop = 1,
        AlignRightTop = 2,
        AlignLeftCenter = 4,
        AlignCenterCenter = 5,
        AlignRightCenter = 6,
        AlignLeftBottom = 8,
        AlignCenterBottom = 9,
        AlignRightBottom = 10,
    };
    enum DataType
    {
        TypeText = 0, // case-sensitive, by character code
        TypeNumber = 1, // by numeric value
    };
    static constexpr quint32 DefaultForeColor = LynxGridModel::DefaultForeColor;
    static constexpr int MousePointerDefault = 0;
    static constexpr int MousePointerCustom = 99;

    explicit LynxGrid(QWidget *parent = nullptr);
    ~LynxGrid() override;

    // Appends a column; returns its index.
    int AddColumn(const QString &Caption, int Width = 1440, int Alignment = AlignLeftCenter, int DataType = TypeText);
    // Appends an empty row (column alignments, default colours); returns its row number.
    int AddItem();
    void RemoveItem(int Index);
    void Clear(); // all rows; the columns stay
    int ItemCount() const;

    QString CellText(int Row, int Col) const;
    void setCellText(int Row, int Col, const QString &sNew);
    quint32 CellForeColor(int Row, int Col) const;
    void setCellForeColor(int Row, int Col, quint32 lNew);
    bool CellFontUnderline(int Row, int Col) const;
    void setCellFontUnderline(int Row, int Col, bool bNew);
    int CellAlignment(int Row, int Col) const;
    void setCellAlignment(int Row, int Col, int lNew);

    // Stable: rows with equal keys keep their order. SortType 0 descending, 1 (or any other) ascending.
    // Numeric columns read text that is no number as 0. A column that does not exist is ignored.
    void Sort(int Sort, int SortType);
    // The current sort column: -1 before any sort, and again once rows are cleared, appended or
    // the sort column's text is changed, when the rows may no longer be in that order.
    int SortColumn() const;
    int SortType() const;

    bool Redraw() const;
    void setRedraw(bool bNew); // False suspends painting and view updates; True shows what changed
    void Refresh(); // recomputes scroll bars, repaints; nothing while Redraw is False

    int ColCount() const;
    int ColWidth(int Index) const; // twips
    void setColWidth(int Index, int lNew);
    QString ColCaption(int Index) const;
    int ColDataType(int Index) const;
    int ColAlignment(int Index) const;

    // Place and size in the parent, in twips.
    int Left() const;
    void setLeft(int lNew);
    int Top() const;
    void setTop(int lNew);
    int Width() const;
    void setWidth(int lNew);
    int Height() const;
    void setHeight(int lNew);

    int RowHeightMin() const; // twips
    void setRowHeightMin(int lNew);

    // The cell under the pointer: -1 over the header, below the last row, right of the last column.
    int MouseRow() const;
    int MouseCol() const;
    int MousePointer() const; // 0 default arrow, 99 MouseIcon over the cells; other values the arrow
    void setMousePointer(int lNew);
    QCursor MouseIcon() const;
    void setMouseIcon(const QCursor &cursor);

    // Colour of the area below the last row (white unless changed).
    quint32 BackColorBkg() const;
    void setBackColorBkg(quint32 lNew);

    // The pointing hand that MouseIcon starts as: 32 x 32, monochrome, hot spot (5, 0).
    static QCursor handCursor();

    LynxGridModel *gridModel() const;

signals:
    // Button: 1 left, 2 right, 4 middle. Shift: 1 Shift, 2 Ctrl, 4 Alt. X, Y in twips.
    // Raised after MouseRow/MouseCol are updated and after the grid's own handling.
    void MouseMove(int Button, int Shift, float X, float Y);
    void MouseUp(int Button, int Shift, float X, float Y);

protected:
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void changeEvent(QEvent *event) override;

private:
    void updateMouseCell(const QPoint &viewportPos, bool overHeader);
    void headerMouseEvent(QMouseEvent *event, bool release);
    void headerClicked(int section);
    void forgetSortOrder();
    void applyColumnWidths();
    void applyRowHeight();
    void applyCursor();
    float toTwipsX(int gridX) const;
    float toTwipsY(int gridY) const;

    // A size kept in twips as last set, as long as the widget still has the pixel size it gave.
    struct TwipsCache
    {
        int twips = 0;
        int pixels = -1;
    };
    static int cachedTwips(const TwipsCache &cache, int pixels, bool horizontal);
    LynxGridModel *m_model;
    int m_mouseRow = -1;
    int m_mouseCol = -1;
    int m_mousePointer = 0;
    int m_rowHeightMin = 315;
    bool m_redraw = true;
    int m_sortColumn = -1;
    int m_sortType = 1;
    QCursor m_mouseIcon;
    QTimer m_frameTimer; // announces the rows added since the last frame
    QPixmap m_frozenView, m_frozenHeader; // what the viewport and header showed when Redraw went False
    quint32 m_backColorBkg = 0xFFFFFFu;
    std::vector<int> m_colWidths; // twips, as set or as the user dragged them
    bool m_settingColWidth = false;
    TwipsCache m_left, m_top, m_width, m_height;
};
