// The text functions and the case-blind search under them.
#include "parser/OleDate.h"
#include "parser/TextFunctions.h"
#include "parser/TextSearch.h"

#include <QDate>
#include <QRandomGenerator>
#include <QtTest>
#include <vector>

namespace {

// What the cut is defined as: lower-case copies of text and markers, searched exactly.
QString lowerCopyGetBetween(const QString &text, const QString &start, const QString &end, bool includeStart)
{
    // Lower-casing replaces one UTF-16 unit with one, so the copies keep their length and a
    // position found in `t` is the same position in `text`. The final cut relies on that to take
    // its result from the original.
    QString t = text, s = start, e = end;
    for (QChar &c : t)
        c = QChar(TextSearch::lowerUnit(c.unicode()));
    for (QChar &c : s)
        c = QChar(TextSearch::lowerUnit(c.unicode()));
    for (QChar &c : e)
        c = QChar(TextSearch::lowerUnit(c.unicode()));
    // The search is an exact one, because the case was already evened out above. Qt's own
    // case-blind search folds case, which is not the same as lower-casing for a few characters.
    const qsizetype a = t.indexOf(s, 0, Qt::CaseSensitive);
    if (a < 0)
        return {};
    // The end marker is looked for one character past the end of the start marker, so an end
    // directly after the start is passed over. In "<b></b>x</b>" the start is at 0, `from` is 4,
    // the "</b>" at 3 is missed and the one at 8 is found, which gives "</b>x".
    const qsizetype from = a + s.size() + 1;
    // With the start marker at the very end `from` lies beyond the text: "abc<b>" has 6 units and
    // `from` is 3 + 3 + 1 = 7. The result is then empty.
    if (from > t.size())
        return {};
    const qsizetype b = t.indexOf(e, from, Qt::CaseSensitive);
    if (b < 0)
        return {};
    // Only the beginning of the cut depends on `includeStart`. The end marker is left out either
    // way, as the length is counted up to `b`.
    const qsizetype begin = includeStart ? a : a + s.size();
    return text.mid(begin, b - begin);
}

// StripHTML as defined: each step over the whole text in turn, found on lower-cased copies.
QString sequentialStripHTML(QString text)
{
    // The two lists run in parallel, and their order is part of the definition. "<br>\r\n" has to
    // come before "<br>": the other way round, "one<br>\r\ntwo" would end up with two line breaks
    // instead of one.
    const QStringList find
        = { "<b>", "</b>", "<strong>", "</strong>", "<br>\r\n", "<br>", "<font size=-1>", "<font size=+0>", "</font>" };
    const QStringList with = { "", "", "", "", "\r\n", "\r\n", "", "", "" };
    // A step works on the result of the one before, so a tag that a removal has joined together
    // can be found by a later step, but not by an earlier one.
    for (int step = 0; step < find.size(); ++step) {
        // The lowered copy is made anew for each step, since its positions must match `text` as
        // the previous step left it.
        QString lowered = text;
        for (QChar &c : lowered)
            c = QChar(TextSearch::lowerUnit(c.unicode()));
        QString out;
        qsizetype start = 0;
        // The first search begins at 0 and later ones behind the last match. What a step puts in
        // goes to `out` and is not searched again in that step, so "<<b>b>" becomes "<b>" and
        // stays so.
        for (qsizetype at = lowered.indexOf(find[step]); at >= 0; at = lowered.indexOf(find[step], start)) {
            out += text.mid(start, at - start) + with[step];
            start = at + find[step].size();
        }
        // The rest after the last match is added here. If nothing matched, `start` is still 0 and
        // the text passes through unchanged.
        text = out + text.mid(start);
    }
    // Trimming comes last, so spaces that were next to a removed tag at either end go too. Line
    // breaks made from "<br>" are not spaces and stay.
    return TextSearch::trimSpaces(text).toString();
}

} // namespace

// Qt Test runs each private slot as a test and takes a slot named like another with "_data" added
// as the source of its rows. The functions under test are compared either with fixed results or
// with a slow, plain version of the same definition, so a change of that definition has to be made
// in both places.
class TestText : public QObject
{
    Q_OBJECT

private slots:
    // Each row must give its values in the order of the columns, and the types and names must
    // match those fetched in `getBetween`, or the test stops at run time.
    void getBetween_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::addColumn<bool>("includeStart");
        QTest::addColumn<bool>("matchCase");
        QTest::addColumn<QString>("expected");

        QTest::newRow("markers in capitals, case kept") << "<HTML><TITLE>Link:Foo.COM</TITLE>"
                                                        << "<title>"
                                                        << "</title>" << false << false << "Link:Foo.COM";
        // One character between the markers is the shortest content that can be cut out.
        QTest::newRow("single digit") << "x<b>7</b>y"
                                      << "<b>"
                                      << "</b>" << false << false << "7";
        // Position 3 holds the first "</b>", but the search begins at 4. That tag therefore
        // becomes part of the result.
        QTest::newRow("end right after start is passed over") << "<b></b>x</b>"
                                                              << "<b>"
                                                              << "</b>" << false << false << "</b>x";
        // Here the search for the end begins at 4, which is just where "</b>" stands, so this is
        // the nearest end that counts.
        QTest::newRow("end one character after start is found") << "<b>1</b>"
                                                                << "<b>"
                                                                << "</b>" << false << false << "1";
        QTest::newRow("include start") << "ab<li class=g>one<input"
                                       << "<li class=g>"
                                       << "<input" << true << false << "<li class=g>one";
        // The markers are matched without regard to case, but the result comes from the page's
        // text and not from the marker or a lowered copy.
        QTest::newRow("include start keeps page case") << "<LI CLASS=G>x</LI><INPUT"
                                                       << "<li class=g>"
                                                       << "<input" << true << false << "<LI CLASS=G>x</LI>";
        QTest::newRow("start absent") << "abc</b>"
                                      << "<b>"
                                      << "</b>" << false << false << "";
        QTest::newRow("no end after start") << "</b><b>abc"
                                            << "<b>"
                                            << "</b>" << false << false << "";
        // The search begins at 4, inside the only "</b>", and finds nothing more. A missing end
        // gives an empty text, not the rest of the page.
        QTest::newRow("end only directly after start") << "<b></b>"
                                                       << "<b>"
                                                       << "</b>" << false << false << "";
        QTest::newRow("first start, next end") << "<b>1</b><b>2</b>"
                                               << "<b>"
                                               << "</b>" << false << false << "1";
        QTest::newRow("match case misses other case") << "<TITLE>x</TITLE>"
                                                      << "<title>"
                                                      << "</title>" << false << true << "";
        // With case matched, the start is the "<title>" at 16, not the "<TITLE>" at 0. The
        // "</title>" at 8 lies before that start and so plays no part; the one at 24 ends the cut.
        QTest::newRow("match case finds same case") << "<TITLE>x</title><title>y</title>"
                                                    << "<title>"
                                                    << "</title>" << false << true << "y";
        QTest::newRow("text empty") << ""
                                    << "<b>"
                                    << "</b>" << false << false << "";
        QTest::newRow("start at the very end") << "abc<b>"
                                               << "<b>"
                                               << "</b>" << false << false << "";
        QTest::newRow("end marker never in result") << "q=http://a.b/\"rest\""
                                                    << "q="
                                                    << "\"" << false << false << "http://a.b/";
        // The capital in the start marker and the one in the page's end tag both have to match,
        // while the umlauts between them come through with their case unchanged.
        QTest::newRow("non-ASCII kept") << QString::fromUtf8("<b>Grüße ÄÖ</B>") << "<B>"
                                        << "</b>" << false << false << QString::fromUtf8("Grüße ÄÖ");
    }

    void getBetween()
    {
        QFETCH(QString, text);
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(bool, includeStart);
        QFETCH(bool, matchCase);
        QFETCH(QString, expected);
        QCOMPARE(GetBetween(text, start, end, includeStart, matchCase), expected);
    }

    // Characters whose lower case is ASCII must match as the lower-cased copy would.
    void getBetweenAgreesWithLowerCaseCopy_data()
    {
        // There is no column for an expected result, because the lowered-copy version supplies it.
        // The rows are chosen for characters and shapes that a faster search could easily treat
        // differently.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        // U+0130 has the plain "i" as its simple lower case in Unicode, although it lies outside
        // ASCII.
        QTest::newRow("dotted capital I") << QString::fromUtf8("<tİtle>x</tİtle>") << "<title>"
                                          << "</title>";
        // U+212A, the kelvin sign, has "k" as its lower case, so here the non-ASCII character
        // stands at the first position of the marker.
        QTest::newRow("kelvin sign") << QString::fromUtf8("<b>\u212Aelvin</b>") << "kelvin"
                                     << "</b>";
        // The long s is itself a lower-case letter, so lower-casing leaves it as it is. Case
        // folding would turn it into "s" and find a tag here.
        QTest::newRow("long s stays") << QString::fromUtf8("<ſtrong>x</b>") << "<strong>"
                                      << "</b>";
        // Several false starts come before the real one at 6: the "<" at 3 is followed by a
        // fitting "b" and then fails. A search that shifts too far after a partial match would
        // miss the tag.
        QTest::newRow("repeated prefix") << "<<<<bb<b>zz</b>"
                                         << "<b>"
                                         << "</b>";
        // The character takes two UTF-16 units, at 3 and 4. The search for the end begins at 4, in
        // the middle of the pair, yet the cut from 3 to 5 keeps both halves.
        QTest::newRow("surrogate pair") << QString::fromUtf8("<b>\U0001F600</B>") << "<b>"
                                        << "</b>";
    }

    void getBetweenAgreesWithLowerCaseCopy()
    {
        QFETCH(QString, text);
        QFETCH(QString, start);
        QFETCH(QString, end);
        for (bool include : { false, true })
            QCOMPARE(GetBetween(text, start, end, include, false), lowerCopyGetBetween(text, start, end, include));
    }

    // Random texts over a small alphabet hit every shift of the search.
    void getBetweenRandomAgreesWithLowerCaseCopy()
    {
        // The fixed seed gives the same texts on each run, so a failure can be repeated.
        QRandomGenerator rng(20040105);
        const QString alphabet = QString::fromUtf8("aAbB<>/İ\u212Ak ");
        auto randomText = [&](int maxLen) {
            QString s;
            // The upper limit of `bounded` is exclusive; the added 1 lets a text reach `maxLen`,
            // and 0 makes an empty one.
            const int len = int(rng.bounded(maxLen + 1));
            for (int i = 0; i < len; ++i)
                s += alphabet[int(rng.bounded(int(alphabet.size())))];
            return s;
        };
        for (int round = 0; round < 20000; ++round) {
            const QString text = randomText(40);
            const QString start = randomText(4);
            const QString end = randomText(3);
            // Rounds with an empty marker are left out of the comparison. A start is empty in
            // about one of 5 rounds and an end in one of 4, so about 12,000 of the 20,000 rounds
            // are compared.
            if (start.isEmpty() || end.isEmpty())
                continue;
            const bool include = round % 2;
            QCOMPARE(GetBetween(text, start, end, include, false), lowerCopyGetBetween(text, start, end, include));
        }
    }

    void splitAgreesWithQString_data()
    {
        // The rows keep to ASCII, where the case-blind split of `QString` and a comparison by
        // lower case agree. A long s in a row could set them apart, as Qt folds case.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("separator");
        // Split exactly, this gives two pieces, "a<LI class=gb" and "c<Li class=G". Split without
        // regard to case it gives "a", "b", "c" and an empty last piece.
        QTest::newRow("capitals are another separator") << "a<LI class=gb<li class=gc<Li class=G"
                                                        << "<li class=g";
        // A separator at the beginning or end leaves an empty piece there, so the result is an
        // empty piece, " x " and another empty piece.
        QTest::newRow("at both ends") << "<li class=g x <li class=g"
                                      << "<li class=g";
        // The first "<" is a false start and becomes the first piece. The separators that follow
        // one another directly yield three empty pieces after it.
        QTest::newRow("repeated start") << "<<li class=g<li class=g<li class=g"
                                        << "<li class=g";
        // The separator is absent only for the exact split, which returns the whole text as one
        // piece. The case-blind split finds it five times and gives six empty pieces.
        QTest::newRow("no separator") << QString("<li class=\"G").repeated(5) << "<li class=\"g";
    }

    void splitAgreesWithQString()
    {
        QFETCH(QString, text);
        QFETCH(QString, separator);
        for (const Qt::CaseSensitivity cs : { Qt::CaseSensitive, Qt::CaseInsensitive }) {
            // The pieces are views into `text` and own no characters, so `text` has to live as
            // long as they are used.
            const QList<QStringView> pieces = cs == Qt::CaseSensitive ? TextSearch::splitExact(text, separator)
                                                                      : TextSearch::splitNoCase(text, separator);
            QStringList got;
            for (QStringView p : pieces)
                got << p.toString();
            QCOMPARE(got, text.split(separator, Qt::KeepEmptyParts, cs));
        }
    }

    // Both walks against a search in lower-cased copies, from every start, on random texts long enough
    // for several vector steps; needles with two probe characters and without (only "i", "k" and
    // characters beyond ASCII), which take the portable walk whatever was asked.
    void findAgreesWithLowerCaseCopy_data()
    {
        QTest::addColumn<TextSearch::Walk>("walk");
        QTest::newRow("vector") << TextSearch::Walk::Vector;
        QTest::newRow("portable") << TextSearch::Walk::Portable;
    }

    void findAgreesWithLowerCaseCopy()
    {
        QFETCH(TextSearch::Walk, walk);
        const QStringList probed = { "<a=b>", "c_a", "b:/", "<Ab", "k=", ".", "abcabc<>", "A" };
        const QStringList unprobed = { "ik", "KI", QString::fromUtf8("\u0130k"), QString::fromUtf8("\u212Ai") };
        // The walk is checked before any search. Both walks give the same positions, so a finder
        // that had quietly taken the portable one would pass the comparison below and leave the
        // vector walk untested.
        for (const QString &n : probed) {
#ifdef __SSE2__
            QCOMPARE(TextSearch::NoCaseFinder(n, walk).walk(), walk);
#else
            // Without SSE2 the portable walk is the one expected for both rows, whichever was
            // asked for.
            QCOMPARE(TextSearch::NoCaseFinder(n, walk).walk(), TextSearch::Walk::Portable);
#endif
        }
        for (const QString &n : unprobed)
            QCOMPARE(TextSearch::NoCaseFinder(n, walk).walk(), TextSearch::Walk::Portable);

        QRandomGenerator rng(20040105);
        const QString alphabet = QString::fromUtf8("aAbBcC<>=_:/.İ\u212Akik ");
        for (int round = 0; round < 3000; ++round) {
            QString text;
            // The lengths run from 0 to 59, so empty texts and texts shorter than the needle occur
            // as well as longer ones.
            const int len = int(rng.bounded(60));
            for (int i = 0; i < len; ++i)
                text += alphabet[int(rng.bounded(int(alphabet.size())))];
            QString lowered = text;
            for (QChar &c : lowered)
                c = QChar(TextSearch::lowerUnit(c.unicode()));
            // One needle from each list is tried on every text, so needles without probe
            // characters get as many rounds as the others.
            for (const QStringList *needles : { &probed, &unprobed }) {
                const QString &needle = needles->at(int(rng.bounded(int(needles->size()))));
                QString low = needle;
                for (QChar &c : low)
                    c = QChar(TextSearch::lowerUnit(c.unicode()));
                // The finder gets the needle and the text in their own case and must do the
                // lowering itself; only the search it is compared with works on lowered copies.
                const TextSearch::NoCaseFinder finder(needle, walk);
                // The last start is the end of the text, where a needle that is not empty cannot
                // be found and both sides must give -1.
                for (qsizetype from = 0; from <= text.size(); ++from)
                    QCOMPARE(finder.indexIn(text, from), lowered.indexOf(low, from, Qt::CaseSensitive));
            }
        }
    }

    // The walk for several needles at once against one search each, on texts long enough for
    // several vector steps and with a needle found near either end; the finders take both walks.
    void occurringAgreesWithOneSearchEach()
    {
        QRandomGenerator rng(20041231);
        const QString alphabet = QString::fromUtf8("aAbBcC<>=_:/.İ\u212Ak ");
        const QStringList needles = { "<a=b>", "c_a", "b:/", "<Ab", "k=", ".", "abcabc<>", "ik" };
        std::vector<TextSearch::NoCaseFinder> finders;
        finders.reserve(std::size_t(needles.size()));
        // The finders at 2 and 5, "b:/" and ".", are made for the portable walk and the others ask
        // for the vector walk. "ik" has no probe characters and takes the portable walk all the
        // same, so a group can mix both kinds.
        for (int k = 0; k < int(needles.size()); ++k)
            finders.emplace_back(needles[k], k % 3 == 2 ? TextSearch::Walk::Portable : TextSearch::Walk::Vector);
        // The addresses are collected only once `finders` is complete. Adding a finder later could
        // move the elements and leave these pointers dangling.
        std::vector<const TextSearch::NoCaseFinder *> all;
        all.reserve(finders.size());
        for (const auto &f : finders)
            all.push_back(&f);
        for (int round = 0; round < 5000; ++round) {
            QString text;
            const int len = int(rng.bounded(120));
            for (int i = 0; i < len; ++i)
                text += alphabet[int(rng.bounded(int(alphabet.size())))];
            QString lowered = text;
            for (QChar &c : lowered)
                c = QChar(TextSearch::lowerUnit(c.unicode()));
            // A run of neighbouring finders is picked: `count` is 1 to 8 and `first` at most 8 -
            // `count`, so that the run ends inside the list. With a count of 3, `first` is 0 to 5.
            const int count = 1 + int(rng.bounded(int(needles.size())));
            const int first = int(rng.bounded(int(needles.size()) - count + 1));
            // Bit `k` of the result belongs to the finder at `first + k`, not to the needle's
            // place in the whole list. With `first` 2 and `count` 3, bit 0 stands for "b:/" and
            // bit 2 for "k=".
            const unsigned found = TextSearch::occurring(text, all.data() + first, count);
            for (int k = 0; k < count; ++k) {
                QString low = needles[first + k];
                for (QChar &c : low)
                    c = QChar(TextSearch::lowerUnit(c.unicode()));
                QCOMPARE(bool(found & (1u << k)), lowered.contains(low, Qt::CaseSensitive));
            }
        }
    }

    void stripHTML_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("bold in capitals") << "a <B>bold</B> word"
                                          << "a bold word";
        QTest::newRow("strong") << "<strong>x</STRONG>"
                                << "x";
        // The break after the tag is taken together with it and put back once.
        QTest::newRow("br followed by CR LF gives one break") << "one<br>\r\ntwo"
                                                              << "one\r\ntwo";
        QTest::newRow("br alone") << "one<BR>two"
                                  << "one\r\ntwo";
        // The tag turns into CR LF, and trimming takes off spaces only, so the result is not
        // empty.
        QTest::newRow("only br, kept by trimming") << "<br>"
                                                   << "\r\n";
        QTest::newRow("spaces only") << "    "
                                     << "";
        QTest::newRow("font tags") << "<font size=-1>a</font><FONT SIZE=+0>b</font>"
                                   << "ab";
        QTest::newRow("other markup stays") << " <a href=x>l</a><span>s</span><img src=y> &amp; "
                                            << "<a href=x>l</a><span>s</span><img src=y> &amp;";
        QTest::newRow("trims spaces only") << "\t x \r\n"
                                           << "\t x \r\n";
        // Removing the inner tag joins "<" and "b>" into a new "<b>". The step has already passed
        // that place, and no later step looks for this tag.
        QTest::newRow("replacement not searched again") << "<<b>b>"
                                                        << "<b>";
        // The first step takes out "<b>" and leaves "<br>", which the later step for breaks turns
        // into CR LF. A check of the original text alone would not show that this step is needed.
        QTest::newRow("later step sees earlier result") << "<b<b>r>"
                                                        << "\r\n";
        // Tags are removed one by one and not in pairs, so the closing tag goes although its
        // opening tag stays.
        QTest::newRow("other font size stays") << "<font size=2>x</font>"
                                               << "<font size=2>x";
        // Removing "<b>" brings CR and LF together behind "<br>". If the step for "<br>\r\n" were
        // skipped because the original lacks it, the result would have two breaks.
        QTest::newRow("break completed by a removal") << "<br>\r<b>\n"
                                                      << "\r\n";
        QTest::newRow("break and removal a character apart") << "<br>x<b>\r\n"
                                                             << "\r\nx\r\n";
        // Taking out "<b>" completes "<font size=-1>", a tag much longer than the removed one,
        // which a later step then removes.
        QTest::newRow("tag completed across a removal") << "<fo<b>nt size=-1>x"
                                                        << "x";
        QTest::newRow("open tag too far to be completed") << "<a href=xyzw>.<b>x</b>"
                                                          << "<a href=xyzw>.x";
        // Each of the nine steps finds something here, and the outer spaces are trimmed at the
        // end.
        QTest::newRow("tags of every step") << " <b>a</b><strong>b</strong><br>\r\nc<br>d<font size=-1>e"
                                               "<font size=+0>f</font> "
                                            << "ab\r\nc\r\ndef";
    }

    void stripHTML()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(StripHTML(text), expected);
    }

    // Fragments that removals can join into new tags, so that skipping a step's walk is tested
    // against running every step.
    void stripHTMLRandomAgreesWithSequentialSteps()
    {
        QRandomGenerator rng(19991231);
        // The pieces are whole tags, halves of tags and tags in capitals. Drawn in the order
        // "<fo", "<b>", "nt", " size=-1>" they make a font tag that exists only after the bold tag
        // is gone.
        const QStringList pieces = { "<", "b>", "</", "<b>", "</b>", "<br>", "\r\n", "r>", "<B", "<BR>", "<font",
            " size=-1>", " size=+0>", "</font>", "strong>", "<strong>", "x", " ", "<<", "nt", "<fo", "<br", ">" };
        for (int round = 0; round < 20000; ++round) {
            QString text;
            const int count = int(rng.bounded(12));
            for (int i = 0; i < count; ++i)
                text += pieces[int(rng.bounded(int(pieces.size())))];
            QCOMPARE(StripHTML(text), sequentialStripHTML(text));
        }
    }

    void decodeEntities_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("amp in capitals") << "A &AMP; B"
                                         << "A & B";
        QTest::newRow("apostrophe") << "it&#39;s"
                                    << "it's";
        // The entity becomes a space and is trimmed after that, so trimming has to follow the
        // decoding.
        QTest::newRow("trailing nbsp trimmed") << "word&nbsp;"
                                               << "word";
        // The ampersand is decoded first: "&amp;nbsp;" becomes "&nbsp;" and that becomes a space.
        // With the order reversed, "&nbsp;" would be left in the result.
        QTest::newRow("nested amp then nbsp") << "a&amp;nbsp;b"
                                              << "a b";
        QTest::newRow("nested amp then apostrophe") << "&amp;#39;"
                                                    << "'";
        // These entities are passed through as they stand; only the ampersand, apostrophe and
        // space are decoded in these rows.
        QTest::newRow("others left") << "&quot;x&lt;&gt;"
                                     << "&quot;x&lt;&gt;";
        QTest::newRow("empty") << ""
                               << "";
    }

    void decodeEntities()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(DecodeEntities(text), expected);
    }

    void wholeNumber_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<double>("value");
        QTest::newRow("digits") << "1230" << true << 1230.0;
        QTest::newRow("spaces around") << "  42 " << true << 42.0;
        QTest::newRow("signs") << "-7" << true << -7.0;
        QTest::newRow("plus") << "+7" << true << 7.0;
        QTest::newRow("empty") << "" << false << 0.0;
        QTest::newRow("spaces only") << "   " << false << 0.0;
        QTest::newRow("sign only") << "-" << false << 0.0;
        QTest::newRow("letters") << "12a" << false << 0.0;
        QTest::newRow("inner space") << "1 2" << false << 0.0;
        QTest::newRow("markup left") << "<b>12" << false << 0.0;
        // A double ends near 1.8e308, so a number of 400 digits has no finite value and counts as
        // a failure.
        QTest::newRow("too large for a double") << QString(400, u'9') << false << 0.0;
        // 2^53 is 9007199254740992, and above it doubles are 2 apart. The number in the text lies
        // halfway between two of them and goes to the even one, 9007199254740992.
        QTest::newRow("beyond 2^53 rounds correctly") << "9007199254740993" << true << 9007199254740992.0;
    }

    void wholeNumber()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(double, value);
        // No row expects -1, so this value shows whether a failed conversion left the caller's
        // variable alone.
        double got = -1;
        QCOMPARE(TextSearch::toWholeNumber(text, got), ok);
        if (ok)
            QCOMPARE(got, value);
        else
            QCOMPARE(got, -1.0);
    }

    void englishDate_data()
    {
        // An invalid `QDate` in the second column means that the text must be refused.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDate>("expected");
        QTest::newRow("short month") << "Jan 5, 2004" << QDate(2004, 1, 5);
        QTest::newRow("full month") << "January 5, 2004" << QDate(2004, 1, 5);
        QTest::newRow("day first") << "5 Jan 2004" << QDate(2004, 1, 5);
        QTest::newRow("capitals") << "DEC 31, 1999" << QDate(1999, 12, 31);
        QTest::newRow("sept") << "Sept 9, 2005" << QDate(2005, 9, 9);
        QTest::newRow("leap day") << "Feb 29, 2004" << QDate(2004, 2, 29);
        // The day is checked against the month and year: 2004 is a leap year and 2005 is not.
        QTest::newRow("no leap day") << "Feb 29, 2005" << QDate();
        QTest::newRow("day out of range") << "Jan 32, 2004" << QDate();
        QTest::newRow("not a month") << "Foo 5, 2004" << QDate();
        QTest::newRow("two-digit year") << "Jan 5, 04" << QDate();
        QTest::newRow("no year") << "Jan 5," << QDate();
        QTest::newRow("words") << "Cached, Similar pages" << QDate();
        QTest::newRow("empty") << "" << QDate();
        // The whole text has to be a date; one followed by something else is refused rather than
        // read up to that point.
        QTest::newRow("trailing junk") << "Jan 5, 2004 12k" << QDate();
    }

    void englishDate()
    {
        QFETCH(QString, text);
        QFETCH(QDate, expected);
        const std::optional<double> got = OleDate::parseEnglish(text);
        // A failed `QCOMPARE` leaves the function, so the value below is read only when there is
        // one.
        QCOMPARE(got.has_value(), expected.isValid());
        if (expected.isValid())
            QCOMPARE(*got, OleDate::fromDate(expected));
    }

    void oleDateEpoch()
    {
        // Day 0 is 30 December 1899. Later days count up from it in whole numbers and earlier ones
        // go below zero, so 29 December is -1.
        QCOMPARE(OleDate::fromDate(QDate(1899, 12, 30)), 0.0);
        QCOMPARE(OleDate::fromDate(QDate(2004, 1, 5)), 37991.0);
        QCOMPARE(OleDate::fromDate(QDate(1899, 12, 29)), -1.0);
    }
};

// The test gets a `main` without a GUI. The generated moc file has to be included below the class,
// because a `Q_OBJECT` class defined in a .cpp file is not covered by a header's moc output.
QTEST_GUILESS_MAIN(TestText)
#include "tst_text.moc"
