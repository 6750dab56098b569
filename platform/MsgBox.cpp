/*
 * Turns one packed style number into a modal QMessageBox, and the button pressed back into a
 * MsgBoxResult number. Icon, button set and default are masked out of separate bits, and a single
 * ordered button list then drives display, default, Esc and result.
 */
#include "platform/MsgBox.h"

#include <QMessageBox>
#include <QPushButton>

int QtMessageBox::MsgBox(const QString &text, int style, const QString &title)
{
    QMessageBox box(m_parent);
    box.setWindowTitle(title);
    box.setText(text);
    switch (style & 0x70) {
    case 16:
        box.setIcon(QMessageBox::Critical);
        break;
    case 32:
        box.setIcon(QMessageBox::Question);
        break;
    case 48:
        box.setIcon(QMessageBox::Warning);
        break;
    case 64:
        box.setIcon(QMessageBox::Information);
        break;
    default:
        break;
    }
    struct Button
    {
        QMessageBox::StandardButton button;
        int result;
    };
    // Order matters: the default is picked by index and Esc takes the last entry, so each case
    // must fill in at least one button.
    QList<Button> buttons;
    switch (style & 0x0F) {
    case 1:
        buttons = { { QMessageBox::Ok, MsgBoxResult::OK }, { QMessageBox::Cancel, MsgBoxResult::Cancel } };
        break;
    case 3:
        buttons = { { QMessageBox::Yes, MsgBoxResult::Yes }, { QMessageBox::No, MsgBoxResult::No },
            { QMessageBox::Cancel, MsgBoxResult::Cancel } };
        break;
    case 4:
        buttons = { { QMessageBox::Yes, MsgBoxResult::Yes }, { QMessageBox::No, MsgBoxResult::No } };
        break;
    default:
        buttons = { { QMessageBox::Ok, MsgBoxResult::OK } };
        break;
    }
    QMessageBox::StandardButtons set;
    for (const Button &b : buttons)
        set |= b.button;
    box.setStandardButtons(set);
    // Style 292 is 0x124: 0x100 >> 8 gives 1, the second button, No. An index past the list sets
    // no default here.
    const int defaultIndex = (style & 0x300) >> 8;
    if (defaultIndex < buttons.size())
        box.setDefaultButton(buttons[defaultIndex].button);
    // Esc answers Cancel where there is one, otherwise the box's only or last button.
    box.setEscapeButton(buttons.back().button);
    box.exec();
    const auto clicked = box.standardButton(box.clickedButton());
    for (const Button &b : buttons) {
        if (b.button == clicked)
            return b.result;
    }
    // With no match, the answer is the same as for Esc.
    return buttons.back().result;
}
