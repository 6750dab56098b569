#pragma once
// Row storage of the results grid: text, colour, underline and alignment per cell.
// Rows live in a vector with a movable gap of removed slots, so that removing a run of rows
// from the last to the first (or the first to the last) costs time in proportion to the rows
// passed over, not to the rows behind them. While suspended, changes send no per-row
// notifications: the first change of the row set opens one model reset, closed on resume. Rows
// appended "later" reach the views together, in one insertion, when announcePending() runs (the
// grid calls it once a frame), or before any other change of the row set.
#include <QAbstractTableModel>
#include <QPalette>
#include <QString>
#include <vector>

class LynxGridModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    // Roles beside the standard ones, holding the values as the grid's members give them.
    enum Role
    {
        ForeColorRole = Qt::UserRole + 1, // quint32, 0x00BBGGRR or a system colour
        UnderlineRole, // bool
        AlignmentCodeRole, // int, the grid's alignment code
    };

    static constexpr quint32 DefaultForeColor = 0x80000008u; // system window text
    static constexpr quint32 DefaultBackColor = 0x80000005u; // system window

    explicit LynxGridModel(QObject *parent = nullptr);
    ~LynxGridModel() override;

    // Colour 0x00BBGGRR, or a system colour by the low byte when the top bit is set.
    static QColor toColor(quint32 code, const QPalette &palette);
    // Alignment code: bits 0-1 horizontal (0 left, 1 centre, 2 right), bits 2-3 vertical
    // (0 top, 1 centre, 2 bottom); so 0 left top, 4 left centre, 5 centred, 10 right bottom.
    static bool isValidAlignment(int code);
    static Qt::Alignment toQtAlignment(int code);

    // Palette that system colours are read from.
    void setSystemPalette(const QPalette &palette);

    int addColumn(const QString &caption, int alignment, int dataType);
    int columnCountRaw() const { return int(m_columns.size()); }
    QString columnCaption(int col) const;
    int columnAlignment(int col) const;
    int columnDataType(int col) const;

    int addRow();
    // Appends a row that attached views learn of at the next announcePending(); its cells may be
    // set meanwhile without a notification each. Announced at once while suspended.
    int addRowLater();
    void announcePending();
    bool removeRowAt(int row);
    void clearRows();
    int count() const { return int(m_rows.size()) - m_gapSize; }

    QString text(int row, int col) const;
    bool setText(int row, int col, const QString &sNew);
    quint32 foreColor(int row, int col) const;
    bool setForeColor(int row, int col, quint32 lNew);
    bool underline(int row, int col) const;
    bool setUnderline(int row, int col, bool bNew);
    int alignment(int row, int col) const;
    bool setAlignment(int row, int col, int lNew);

    // Stable sort of all rows by one column. dataType 0 compares text by character code,
    // case-sensitively; 1 compares numeric values, text that is no number counting as 0.
    void sortRows(int col, bool ascending);

    // Numeric sort key of a cell's text: a decimal number (sign, fraction, exponent allowed,
    // surrounding spaces ignored); anything else, empty text and NaN give 0.
    static double numericKey(const QString &text);

    // While suspended, changes reach attached views in one notification on resume.
    void setSuspended(bool suspended);
    bool isSuspended() const { return m_suspended; }

signals:
    // The first row waiting for announcePending() was added.
    void rowsPending();

public:
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    struct Cell
    {
        QString text;
        quint32 foreColor = DefaultForeColor;
        qint8 alignment = 4;
        bool underline = false;
    };
    using Row = std::vector<Cell>;
    struct Column
    {
        QString caption;
        int alignment;
        int dataType;
    };

    bool valid(int row, int col) const { return row >= 0 && row < count() && col >= 0 && col < int(m_columns.size()); }
    std::size_t physical(int row) const { return std::size_t(row < m_gapBegin ? row : row + m_gapSize); }
    const Cell &cell(int row, int col) const { return m_rows[physical(row)][std::size_t(col)]; }
    Cell &cell(int row, int col) { return m_rows[physical(row)][std::size_t(col)]; }
    Row newRow() const;
    void compact();
    // Announce a change of the row set; false when it is already covered by an open reset.
    bool beginStructural();
    // A changed block of cells: announced at once, or remembered while suspended.
    void cellsChanged(int top, int left, int bottom, int right, const QList<int> &roles);

    std::vector<Column> m_columns;
    std::vector<Row> m_rows;
    int m_gapBegin = 0; // display position of the gap
    int m_gapSize = 0; // removed slots at m_gapBegin
    QPalette m_palette;

    int announcedCount() const { return count() - m_pendingRows; }

    int m_pendingRows = 0; // appended at the end, not yet announced
    bool m_suspended = false;
    bool m_resetOpen = false;
    int m_dirtyTop = -1, m_dirtyBottom = -1, m_dirtyLeft = -1, m_dirtyRight = -1;
};
