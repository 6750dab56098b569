#pragma once
// The open/save file dialog, one object for the window's life so it offers the last chosen name.
#include <QString>

class QWidget;

namespace CommonDialogFlags {
inline constexpr int OverwritePrompt = 0x2;
inline constexpr int HideReadOnly = 0x4;
inline constexpr int FileMustExist = 0x1000;
} // namespace CommonDialogFlags

enum class DialogResult
{
    Accepted,
    Cancelled,
};

class ICommonDialog
{
public:
    virtual ~ICommonDialog() = default;

    QString InitDir;
    QString DialogTitle;
    QString Filter; // "Name|*.EXT[|Name|*.EXT...]"
    int FilterIndex = 0; // in: the filter offered first (0 or 1 the first); out: the one chosen, from 1
    int Flags = 0;
    QString FileName; // in: the initial name; out: the chosen full path

    virtual DialogResult ShowOpen() = 0;
    virtual DialogResult ShowSave() = 0;
};

class QtCommonDialog : public ICommonDialog
{
public:
    explicit QtCommonDialog(QWidget *parent = nullptr)
        : m_parent(parent)
    { }
    void setParent(QWidget *parent) { m_parent = parent; }
    DialogResult ShowOpen() override;
    DialogResult ShowSave() override;

    // "QVR Report File|*.QVR" -> "QVR Report File (*.QVR)", one entry per pair.
    static QStringList qtFilters(const QString &filter);

private:
    DialogResult show(bool save);
    QWidget *m_parent;
};
