/*
 * Runs the suites under one QApplication, going on after a failure.
 */
#include "Suites.h"

#include <QtTest>

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Results are OR-ed, 2 and 1 giving 3, so only zero or nonzero counts.
    int failed = 0;
    for (auto run : { runSearchFaultTests, runFileFaultTests, runLongRunTests })
        failed |= run(argc, argv);
    return failed ? 1 : 0;
}
