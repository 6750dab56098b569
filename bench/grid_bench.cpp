// The results grid with many rows: filling three formatted cells per row with Redraw off,
// sorting, and removing half the rows from the last to the first, as the group handlers do.
// Run offscreen unless a platform is chosen: QT_QPA_PLATFORM=offscreen ./grid_bench
#include "grid/LynxGrid.h"

#include "bench/QtBenchmarkMain.h"
#include <QApplication>

#include <benchmark/benchmark.h>
#include <memory>

namespace {

std::unique_ptr<LynxGrid> makeGrid()
{
    auto grid = std::make_unique<LynxGrid>();
    grid->AddColumn(QStringLiteral("URL"), 6600, LynxGrid::AlignCenterCenter, LynxGrid::TypeText);
    grid->AddColumn(QStringLiteral("PR"), 1125, LynxGrid::AlignCenterCenter, LynxGrid::TypeNumber);
    grid->AddColumn(QStringLiteral("Links To"), 1275, LynxGrid::AlignCenterCenter, LynxGrid::TypeText);
    grid->resize(620, 235);
    grid->show();
    QApplication::processEvents();
    return grid;
}

// Rows alternate between the groups, ranks cycle through 0..10.
void fill(LynxGrid &grid, int rows)
{
    grid.setRedraw(false);
    for (int i = 0; i < rows; ++i) {
        const int r = grid.AddItem();
        grid.setCellText(r, 0, QStringLiteral("http://www.example%1.com/page.html").arg(i));
        grid.setCellForeColor(r, 0, 0xFF0000);
        grid.setCellFontUnderline(r, 0, true);
        grid.setCellAlignment(r, 0, LynxGrid::AlignLeftCenter);
        grid.setCellText(r, 1, QString::number((i * 7) % 11));
        grid.setCellText(r, 2, i % 2 ? QStringLiteral("Them") : QStringLiteral("You"));
    }
    grid.setRedraw(true);
    grid.Refresh();
}

void removeGroup(LynxGrid &grid, const QString &group)
{
    grid.setRedraw(false);
    for (int r = grid.ItemCount() - 1; r >= 0; --r)
        if (grid.CellText(r, 2) == group)
            grid.RemoveItem(r);
    grid.setRedraw(true);
    grid.Refresh();
}

void BM_FillRedrawOff(benchmark::State &state)
{
    const int rows = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto grid = makeGrid();
        state.ResumeTiming();
        fill(*grid, rows);
        QApplication::processEvents();
        state.PauseTiming();
        grid.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * rows);
}

// For comparison: the same rows added to a shown grid that paints (announced once a frame).
void BM_FillRedrawOn(benchmark::State &state)
{
    const int rows = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto grid = makeGrid();
        state.ResumeTiming();
        for (int i = 0; i < rows; ++i) {
            const int r = grid->AddItem();
            grid->setCellText(r, 0, QStringLiteral("http://www.example%1.com/page.html").arg(i));
            grid->setCellForeColor(r, 0, 0xFF0000);
            grid->setCellFontUnderline(r, 0, true);
            grid->setCellAlignment(r, 0, LynxGrid::AlignLeftCenter);
            grid->setCellText(r, 1, QString::number((i * 7) % 11));
            grid->setCellText(r, 2, i % 2 ? QStringLiteral("Them") : QStringLiteral("You"));
        }
        QApplication::processEvents();
        state.PauseTiming();
        grid.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * rows);
}

// Alternating keys, so every pass really reorders the rows.
void BM_Sort(benchmark::State &state)
{
    const int rows = int(state.range(0));
    auto grid = makeGrid();
    fill(*grid, rows);
    for (auto _ : state) {
        grid->setRedraw(false);
        grid->Sort(1, 0);
        grid->Sort(2, 0);
        grid->Sort(0, 1);
        grid->setRedraw(true);
        grid->Refresh();
        QApplication::processEvents();
    }
    state.SetItemsProcessed(state.iterations() * rows * 3);
}

// Half the rows, interleaved with the other half, removed from the last to the first.
void BM_RemoveHalfInterleaved(benchmark::State &state)
{
    const int rows = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto grid = makeGrid();
        fill(*grid, rows);
        state.ResumeTiming();
        removeGroup(*grid, QStringLiteral("Them"));
        QApplication::processEvents();
        state.PauseTiming();
        grid.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * rows / 2);
}

// The upper group removed while the other half stays below it: with a plain vector every
// removal would move all the rows behind it.
void BM_RemoveHalfAboveRest(benchmark::State &state)
{
    const int rows = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto grid = makeGrid();
        fill(*grid, rows);
        grid->Sort(2, 0); // "You" above "Them"
        state.ResumeTiming();
        removeGroup(*grid, QStringLiteral("You"));
        QApplication::processEvents();
        state.PauseTiming();
        grid.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * rows / 2);
}

} // namespace

BENCHMARK(BM_FillRedrawOff)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FillRedrawOn)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sort)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveHalfInterleaved)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveHalfAboveRest)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    return runWidgetBenchmarks(argc, argv);
}
