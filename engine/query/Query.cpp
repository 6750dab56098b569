#include "query/Query.h"

const char *wwwName(WwwNames www)
{
    return www == WwwNames::Kept ? "kept" : "dropped";
}

const char *levelName(GraphLevel level)
{
    return level == GraphLevel::Host ? "host" : "domain";
}

QString comparisonRefusal(const IndexInfo &before, const IndexInfo &after)
{
    if (before.level != after.level)
        return QStringLiteral("the releases are of different levels (%1 and %2): their nodes are not the same kind")
            .arg(QLatin1String(levelName(before.level)), QLatin1String(levelName(after.level)));
    // Names joined across releases that write www hosts differently would show every such host as lost
    // and found again.
    if (before.wwwConvention != after.wwwConvention) {
        const auto shown = [](const std::string &c) {
            return c.empty() ? QStringLiteral("not recorded") : QString::fromStdString(c);
        };
        return QStringLiteral("the releases name www hosts differently (%1 and %2)")
            .arg(shown(before.wwwConvention), shown(after.wwwConvention));
    }
    return QString();
}
