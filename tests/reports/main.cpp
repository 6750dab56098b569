/*
 * Runs the six suites in turn under one QApplication; a failing suite does not stop the later
 * ones.
 */
#include <QApplication>

#include "Suites.h"

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    int failed = 0;
    for (auto run : { runReportFileTests, runHtmlReportTests, runCsvReportTests, runSafeSaveTests, runDocumentTests,
             runInspectTests })
        failed |= run(argc, argv);
    return failed ? 1 : 0;
}
