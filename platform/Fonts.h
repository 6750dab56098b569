#pragma once
// The window's designed typeface; where Verdana is missing the desktop's sans serif stands in.
#include <QFont>

inline QFont verdana(double points, bool bold = false)
{
    QFont font(QStringLiteral("Verdana"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(points);
    // Set either way, or a control inherits the bold caption font of the frame it sits in.
    font.setBold(bold);
    font.setItalic(false);
    return font;
}
