/*
 * Builds a small fixed-size modal dialog with an icon, two centred lines of text and a Close
 * button. The constructor creates the children once, each owned by the dialog through its Qt
 * parent, and lays them out by hand in twips. Position is settled later, on show, because the
 * owner may have moved since construction. Closing goes through reject().
 */
#include "view/frmAbout.h"

#include "BuildSettings.h"

#include "platform/Fonts.h"
#include "platform/Twips.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>

namespace {

QLabel *centredLabel(const QString &text, const QFont &font, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setAttribute(Qt::WA_TranslucentBackground);
    label->setAutoFillBackground(false);
    label->setFont(font);
    return label;
}

} // namespace

frmAbout::frmAbout(QWidget *owner)
    : QDialog(owner,
        Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
            | Qt::MSWindowsFixedSizeDialogHint)
{
    setObjectName(QStringLiteral("frmAbout"));
    setWindowTitle(QStringLiteral("About Quorvane"));
    const QIcon icon(QStringLiteral(":/icons/quorvane.svg"));
    setWindowIcon(icon);
    setModal(true);
    setSizeGripEnabled(false);
    // At 96 dpi a pixel is 15 twips, so 5190 by 1605 gives 346 by 107 pixels.
    setFixedSize(Twips::toPixelsX(5190), Twips::toPixelsY(1605));

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setPixmap(icon.pixmap(32, 32));
    Twips::place(Image1, 240, 270, 480, 480);

    lblStatus
        = centredLabel(QStringLiteral("Quorvane ") + QLatin1String(BuildSettings::Version), verdana(12, true), this);
    lblStatus->setObjectName(QStringLiteral("lblStatus"));
    Twips::place(lblStatus, 840, 240, 4215, 255);

    Label1 = centredLabel(QStringLiteral("Who links to you, who links to them."), verdana(9.75), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Twips::place(Label1, 840, 540, 4215, 255);

    cmdClose = new QPushButton(QStringLiteral("&Close"), this);
    cmdClose->setObjectName(QStringLiteral("cmdClose"));
    // Left auto-default: as the box's only button it holds the focus, and Enter presses it as Space does.
    Twips::place(cmdClose, 3720, 1080, 1215, 375);
    connect(cmdClose, &QPushButton::clicked, this, &frmAbout::cmdClose_Click);
    // Esc reaches QDialog::reject, which is Close: the button is the box's cancel button.
}

void frmAbout::cmdClose_Click()
{
    reject();
}

void frmAbout::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Spontaneous shows come from the window system, such as a restore after minimising; centring
    // then would undo a move by the user.
    if (!event->spontaneous())
        centreOnOwner();
}

void frmAbout::centreOnOwner()
{
    // The parent may be a nested widget, so its top-level window is used; without a parent Qt's
    // own placement stands.
    const QWidget *owner = parentWidget() ? parentWidget()->window() : nullptr;
    if (!owner)
        return;
    const QRect outer = owner->frameGeometry();
    const QRect mine = frameGeometry();
    // move() places the frame's corner, hence frame sizes on both sides: a centre at x 500 and a
    // width of 346 give a left edge of 327.
    move(outer.center() - QPoint(mine.width() / 2, mine.height() / 2));
}
