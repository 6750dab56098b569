#pragma once
// Hands a web address from a results page to the desktop's "open" action.
#include "core/WebAddress.h"

#include <QString>

class IShell;
class QWidget;

// Only what isOpenableWebAddress allows is opened. True when the address was handed over; the
// desktop's answer is not known.
bool ShellOpen(IShell &shell, QWidget *owner, const QString &target);
