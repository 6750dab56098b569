#include "Suites.h"

#include <QtTest>

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Known faults of others' code that show only now and then are listed in BLACKLIST beside this file.
    QTest::setMainSourcePath(__FILE__);
    int failed = 0;
    for (auto run : { runSearchFaultTests, runFileFaultTests, runLongRunTests })
        failed |= run(argc, argv);
    return failed ? 1 : 0;
}
