#pragma once
// Hands a web address from a results page to the desktop's "open" action.
#include <QString>

class IShell;
class QWidget;

// Only an http or https address with a host is opened: a results page is outside input, and
// any other scheme ("file:", "javascript:", "smb:", ...) or text ("N/A") could start something
// other than a browser. True when the address was handed over; the desktop's answer is not known.
bool ShellOpen(IShell &shell, QWidget *owner, const QString &target);

// Whether ShellOpen would hand this target to the desktop.
bool isOpenableWebAddress(const QString &target);
