// Listing and removing both groups of a large LinkList through the results view, on a shown grid.
#include "grid/LynxGrid.h"
#include "view/Controls.h"
#include "view/ResultsView.h"

#include "bench/QtBenchmarkMain.h"
#include <QApplication>

#include <benchmark/benchmark.h>
#include <random>

namespace {

// The records the view lists; the benchmark has no document to mark.
struct BenchDocument : IListedDocument
{
    LinkRecordList list { LinkRecord {} };
    const LinkRecordList &LinkList() const override { return list; }
    void markModified() override { }
};

struct ViewFixture
{
    BenchDocument document;
    LynxGrid grid;
    CheckBox chkYour { QStringLiteral("You") };
    CheckBox chkComp { QStringLiteral("Them") };
    ResultsView view { document, grid, chkYour, chkComp }; // not wired: the benchmark calls the handlers itself

    explicit ViewFixture(int records)
    {
        grid.AddColumn(QStringLiteral("URL"), 6600, 5, 0);
        grid.AddColumn(QStringLiteral("PR"), 1125, 5, 1);
        grid.AddColumn(QStringLiteral("Links To"), 1275, 5, 0);
        grid.resize(800, 600);
        grid.show();
        chkYour.setValue(1);
        chkComp.setValue(1);

        // Half found for each address; every fourth competitor page also links to "You", in other letter case.
        std::mt19937 random(20041);
        std::uniform_int_distribution<int> rank(0, 10);
        document.list.reserve(size_t(records) + 1);
        const int yours = records / 2;
        for (int i = 0; i < yours; ++i)
            document.list.push_back(
                { QStringLiteral("http://www.site%1.test/page/%2.html").arg(i % 997).arg(i), true, rank(random) });
        for (int i = 0; i < records - yours; ++i) {
            const QString url = i % 4 == 0 ? QStringLiteral("HTTP://WWW.SITE%1.TEST/PAGE/%2.HTML").arg(i % 997).arg(i)
                                           : QStringLiteral("http://www.other%1.test/p/%2").arg(i % 991).arg(i);
            document.list.push_back({ url, false, rank(random) });
        }
    }
};

// Checking both boxes after a search: every record listed, sorted, one repaint.
void BM_ListBothGroups(benchmark::State &st)
{
    ViewFixture f(int(st.range(0)));
    for (auto _ : st) {
        st.PauseTiming();
        f.grid.Clear();
        QCoreApplication::processEvents();
        st.ResumeTiming();
        f.view.chkYour_Click();
        f.view.chkComp_Click();
        QCoreApplication::processEvents();
    }
    if (f.grid.ItemCount() != int(st.range(0)))
        st.SkipWithError("not every record was listed");
    st.SetItemsProcessed(st.iterations() * st.range(0));
    st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_ListBothGroups)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

// Unchecking "You" while both groups are listed, the rows sorted by address so the groups interleave.
void BM_RemoveOneGroup(benchmark::State &st)
{
    ViewFixture f(int(st.range(0)));
    for (auto _ : st) {
        st.PauseTiming();
        f.grid.Clear();
        f.chkYour.setValue(1);
        f.view.chkYour_Click();
        f.view.chkComp_Click();
        f.grid.Sort(0, 1);
        QCoreApplication::processEvents();
        f.chkYour.setValue(0);
        st.ResumeTiming();
        f.view.chkYour_Click();
        QCoreApplication::processEvents();
    }
    if (f.grid.ItemCount() != int(st.range(0)) - int(st.range(0)) / 2)
        st.SkipWithError("the wrong rows were removed");
    st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_RemoveOneGroup)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

} // namespace

int main(int argc, char **argv)
{
    return runWidgetBenchmarks(argc, argv);
}
