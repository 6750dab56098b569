#pragma once
// Layout rules are kept in twips (1/1440 inch); this converts at the screen's logical DPI.
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <cmath>

namespace Twips {

// Horizontal twips per pixel: 15 at 96 DPI.
inline float perPixelX()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    const qreal dpi = screen ? screen->logicalDotsPerInchX() : 96.0;
    return float(1440.0 / (dpi > 0 ? dpi : 96.0));
}

inline float perPixelY()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    const qreal dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    return float(1440.0 / (dpi > 0 ? dpi : 96.0));
}

inline int toPixelsX(double twips)
{
    return int(std::lround(twips / perPixelX()));
}
inline int toPixelsY(double twips)
{
    return int(std::lround(twips / perPixelY()));
}
inline int fromPixelsX(int pixels)
{
    return int(std::lround(pixels * double(perPixelX())));
}
inline int fromPixelsY(int pixels)
{
    return int(std::lround(pixels * double(perPixelY())));
}

// Places a control by its designed position and size.
inline void place(QWidget *w, int left, int top, int width, int height)
{
    w->setGeometry(toPixelsX(left), toPixelsY(top), toPixelsX(width), toPixelsY(height));
}

} // namespace Twips
