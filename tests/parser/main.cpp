/*
 * Runs every suite even after one fails, then exits with 1 if any reported failures.
 */
#include <QCoreApplication>

#include "Suites.h"

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int failed = 0;
    for (auto run : { runTextTests, runModelTests, runParseTests, runFailureLogTests })
        failed |= run(argc, argv);
    return failed ? 1 : 0;
}
