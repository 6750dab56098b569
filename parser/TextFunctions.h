#pragma once
// The three text functions the results-page parser reads every value with.
#include <QString>
#include <QStringView>

// The text between two markers. The end marker is looked for from one character past the end of
// the start marker, so at least one character always lies between them. "" when either is missing.
QString GetBetween(QStringView sText, QStringView sStart, QStringView sEnd, bool bIncludeStart, bool bMatchCase);
inline QString GetBetween(
    const QString &sText, const QString &sStart, const QString &sEnd, bool bIncludeStart, bool bMatchCase)
{
    return GetBetween(QStringView(sText), QStringView(sStart), QStringView(sEnd), bIncludeStart, bMatchCase);
}

// Drops emphasis and font tags, turns line-break tags into CR LF, trims spaces. Other markup stays.
QString StripHTML(QStringView sText);
inline QString StripHTML(const QString &sText)
{
    return StripHTML(QStringView(sText));
}

// Decodes the three entities ad texts use (&amp; &#39; &nbsp;), then trims spaces.
QString DecodeEntities(QStringView sText);
inline QString DecodeEntities(const QString &sText)
{
    return DecodeEntities(QStringView(sText));
}
