#pragma once
// Encodes text for a query string: ASCII letters and digits stay, a space becomes "+", every
// other Windows-1252 code becomes "%XX".
#include <QString>

// False (with a reason in error) when the text has 32,768 characters or more, or holds a
// character that Windows-1252 lacks; sEncoded is then left empty.
bool URLEncode(const QString &sText, QString &sEncoded, QString *error = nullptr);
