#pragma once
// Drives a link search through a scripted HTTP client, with or without a window.
#include "Fakes.h"
#include "resultspages/ResultsPages.h"

#include <QStringList>
#include <QUrl>
#include <QUrlQuery>
#include <functional>

namespace SearchScript {

// Tokens: "page:FIRST:COUNT:TOTAL[:PREFIX]", "nomatch", "garbage", "ranks:K[:BODY]",
// "fail:DESCRIPTION", "stop" (runs stop), "refuse" (later requests cannot be started).
inline void run(FakeHttp &http, const QStringList &script, const std::function<void()> &stop)
{
    for (const QString &step : script) {
        const QStringList f = step.split(u':');
        if (f[0] == u"page")
            http.answer(ResultsPages::ordinaryPage(
                f[1].toLongLong(), f[2].toInt(), f[3], f.size() > 4 ? f[4] : QStringLiteral("r")));
        else if (f[0] == u"nomatch")
            http.answer(QString::fromLatin1(ResultsPages::noMatchPage(QStringLiteral("link:site"))));
        else if (f[0] == u"garbage")
            http.answer(QString::fromLatin1(ResultsPages::unparseablePage()));
        else if (f[0] == u"ranks")
            for (int i = 0; i < f[1].toInt(); ++i)
                http.answer(f.size() > 2 ? step.section(u':', 2) : QStringLiteral("Rank_1:1:5"));
        else if (f[0] == u"fail")
            http.fail(step.section(u':', 1));
        else if (f[0] == u"stop")
            stop();
        else if (f[0] == u"refuse")
            http.startFails = true;
        else
            qFatal("unknown step %s", qPrintable(step));
    }
}

// The requests as "Y1" (own address "...you...", page 1), "C2" (competitor, page 2), "rK" (K rank
// lookups at rank.test).
inline QString requestKinds(const FakeHttp &http)
{
    QStringList kinds;
    int ranks = 0;
    auto flush = [&] {
        if (ranks)
            kinds << QStringLiteral("r%1").arg(ranks);
        ranks = 0;
    };
    for (const QString &url : http.requests) {
        if (url.startsWith(QLatin1String("http://rank.test/"))) {
            ++ranks;
            continue;
        }
        flush();
        const QUrlQuery query(QUrl(url).query());
        const QString q = query.queryItemValue(QStringLiteral("q"), QUrl::FullyEncoded);
        const int page = query.queryItemValue(QStringLiteral("start")).toInt() / 100 + 1;
        kinds << (q.contains(QLatin1String("you")) ? QStringLiteral("Y%1") : QStringLiteral("C%1")).arg(page);
    }
    flush();
    return kinds.join(u' ');
}

inline QStringList messages(const FakeMessageBox &msgBox)
{
    QStringList out;
    for (const MsgBoxCall &c : msgBox.calls)
        out << QStringLiteral("%1|%2|%3").arg(c.title).arg(c.style).arg(c.text);
    return out;
}

} // namespace SearchScript
