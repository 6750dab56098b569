#pragma once
// Timing helpers shared by the comparison programs: contenders alternate round by round so that
// machine noise falls on all of them, and every figure is a median over the rounds.
#include <QString>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace Measure {

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <class F> double milliseconds(F &&f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One contender: a batch of `repeat` runs, timed as a whole and divided, so that very short
// workloads are not lost in the clock's resolution.
struct Contender
{
    std::function<void()> run;
    int repeat = 1;
};

// Runs every contender once per round, the first one moving on by one each round, and returns the
// per-run times of each contender in milliseconds.
inline std::vector<std::vector<double>> alternate(int rounds, const std::vector<Contender> &contenders)
{
    std::vector<std::vector<double>> times(contenders.size());
    for (int round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < contenders.size(); ++k) {
            const size_t i = (k + size_t(round)) % contenders.size();
            const Contender &c = contenders[i];
            const double ms = milliseconds([&] {
                for (int r = 0; r < c.repeat; ++r)
                    c.run();
            });
            times[i].push_back(ms / c.repeat);
        }
    }
    return times;
}

inline QString ms(double value)
{
    if (value >= 100)
        return QString::number(value, 'f', 0) + QStringLiteral(" ms");
    if (value >= 1)
        return QString::number(value, 'f', 1) + QStringLiteral(" ms");
    return QString::number(value, 'f', 3) + QStringLiteral(" ms");
}

inline QString times(double value)
{
    return QString::number(value, 'f', 2) + QStringLiteral(" x");
}

// One table row for bench/run, tab-separated after a "ROW" marker so other output passes by.
enum class Verdict
{
    Missed,
    Met,
    Shown, // no goal: the row is there to be read beside the others
};

inline void row(const QString &workload, const QString &quorvane, const QString &reference, const QString &refValue,
    const QString &ratio, const QString &goal, Verdict verdict)
{
    const char *text = verdict == Verdict::Met ? "met" : verdict == Verdict::Missed ? "MISSED" : "-";
    std::printf("ROW\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", qPrintable(workload), qPrintable(quorvane), qPrintable(reference),
        qPrintable(refValue), qPrintable(ratio), qPrintable(goal), text);
    std::fflush(stdout);
}

inline void row(const QString &workload, const QString &quorvane, const QString &reference, const QString &refValue,
    const QString &ratio, const QString &goal, bool met)
{
    row(workload, quorvane, reference, refValue, ratio, goal, met ? Verdict::Met : Verdict::Missed);
}

// A growth row: how much longer the large case took than the small one, against the size factor.
inline void growthRow(const QString &workload, double smallMs, double largeMs, double sizeFactor, double limit = 1.3)
{
    const double factor = largeMs / smallMs;
    const double vsLinear = factor / sizeFactor;
    row(workload, times(factor), QStringLiteral("linear"), times(sizeFactor), times(vsLinear),
        QStringLiteral("<= %1 x linear").arg(limit, 0, 'f', 1), vsLinear <= limit);
}

} // namespace Measure
