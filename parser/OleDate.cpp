/*
 * Turns a written English date into a day count: parseEnglish cuts the text into words, monthOf
 * and number read them, and fromDate converts the QDate they form. Month names come from a fixed
 * table, so the system locale plays no part. Nothing is kept between calls, and text that does not
 * fit gives an empty optional, not 0.
 */
#include "parser/OleDate.h"

#include "parser/TextSearch.h"

#include <QList>

namespace OleDate {

namespace {

// The day the OLE Automation calendar counts from.
constexpr qint64 EpochJulianDay = 2415019; // 1899-12-30

int monthOf(QStringView word)
{
    static constexpr QStringView names[12] = {
        u"january",
        u"february",
        u"march",
        u"april",
        u"may",
        u"june",
        u"july",
        u"august",
        u"september",
        u"october",
        u"november",
        u"december",
    };
    if (word.endsWith(u'.'))
        word.chop(1);
    // A day such as "5" ends here with 0, which sends parseEnglish on to try the second word as
    // the month.
    if (word.size() < 3)
        return 0;
    for (int m = 0; m < 12; ++m) {
        const QStringView name = names[m];
        // Has to come first, as name.first() below needs a length within the name.
        if (word.size() > name.size())
            continue;
        // The full name, its first three letters, or "Sept".
        const bool allowed = word.size() == name.size() || word.size() == 3 || (m == 8 && word.size() == 4);
        if (allowed && TextSearch::indexOfNoCase(name.first(word.size()), word) == 0)
            return m + 1;
    }
    return 0;
}

bool number(QStringView word, int maxDigits, int &value)
{
    // The length limit keeps the sum inside int. On false, value may hold a partial number.
    if (word.isEmpty() || word.size() > maxDigits)
        return false;
    value = 0;
    for (QChar c : word) {
        if (c < u'0' || c > u'9')
            return false;
        value = value * 10 + (c.unicode() - u'0');
    }
    return true;
}

} // namespace

double fromDate(QDate date)
{
    // 5 January 2004 is Julian day 2453010, which gives 37991.
    return double(date.toJulianDay() - EpochJulianDay);
}

std::optional<double> parseEnglish(QStringView text)
{
    // Words separated by spaces, a comma ending a word being a separator as well.
    QList<QStringView> words;
    qsizetype i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == u' ')
            ++i;
        const qsizetype start = i;
        while (i < text.size() && text[i] != u' ' && text[i] != u',')
            ++i;
        if (i > start)
            words.append(text.sliced(start, i - start));
        if (i < text.size() && text[i] == u',') {
            // A comma before the first word rejects the text; extra commas later are skipped.
            if (i == start && words.isEmpty())
                return std::nullopt;
            ++i;
        }
    }
    if (words.size() != 3)
        return std::nullopt;

    int day = 0;
    int month = monthOf(words[0]);
    int year = 0;
    if (month) {
        if (!number(words[1], 2, day))
            return std::nullopt;
    } else {
        month = monthOf(words[1]);
        if (!month || !number(words[0], 2, day))
            return std::nullopt;
    }
    // number() alone would accept a shorter year.
    if (words[2].size() != 4 || !number(words[2], 4, year) || year < 100)
        return std::nullopt;
    const QDate date(year, month, day);
    if (!date.isValid())
        return std::nullopt;
    return fromDate(date);
}

} // namespace OleDate
