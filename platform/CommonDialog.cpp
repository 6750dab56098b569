#include "platform/CommonDialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

QStringList QtCommonDialog::qtFilters(const QString &filter)
{
    QStringList out;
    const QStringList parts = filter.split(u'|');
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2)
        out << parts[i] + QStringLiteral(" (") + QString(parts[i + 1]).replace(u';', u' ') + u')';
    return out;
}

DialogResult QtCommonDialog::ShowOpen()
{
    return show(false);
}

DialogResult QtCommonDialog::ShowSave()
{
    return show(true);
}

DialogResult QtCommonDialog::show(bool save)
{
    QFileDialog dialog(m_parent, DialogTitle);
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(
        save || !(Flags & CommonDialogFlags::FileMustExist) ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    QFileDialog::Options options;
    if (!(Flags & CommonDialogFlags::OverwritePrompt))
        options |= QFileDialog::DontConfirmOverwrite;
    // HideReadOnly needs nothing: Qt's dialog has no read-only check box.
    dialog.setOptions(options);
    const QStringList filters = qtFilters(Filter);
    if (!filters.isEmpty()) {
        dialog.setNameFilters(filters);
        // FilterIndex counts from 1; 0 means the first.
        dialog.selectNameFilter(filters.value(qMax(0, FilterIndex - 1)));
    }
    // Offer the last chosen name, in the initial folder when it names none of its own.
    const QFileInfo last(FileName);
    if (!FileName.isEmpty() && last.isAbsolute()) {
        dialog.setDirectory(last.absolutePath());
        dialog.selectFile(last.fileName());
    } else {
        if (!InitDir.isEmpty())
            dialog.setDirectory(InitDir);
        if (!FileName.isEmpty())
            dialog.selectFile(FileName);
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return DialogResult::Cancelled;
    FileName = QDir::toNativeSeparators(dialog.selectedFiles().constFirst());
    // As the described dialog does: FilterIndex names the filter chosen, from 1.
    if (!filters.isEmpty())
        FilterIndex = int(qMax(qsizetype(0), filters.indexOf(dialog.selectedNameFilter()))) + 1;
    return DialogResult::Accepted;
}
