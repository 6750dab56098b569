/*
 * Declares one runner for each suite and a macro that defines such a runner, so that one main can
 * start test classes kept in separate source files.
 */
#pragma once
// The test classes of this executable; main runs each in turn.
#include <QtTest>

int runSearchFaultTests(int argc, char **argv);
int runFileFaultTests(int argc, char **argv);
int runLongRunTests(int argc, char **argv);

// The suite lives only for the call, and the result is qExec's: 0 when no test failed.
#define QUORVANE_RUN_SUITE(function, Class)                                                                            \
    int function(int argc, char **argv)                                                                                \
    {                                                                                                                  \
        Class suite;                                                                                                   \
        return QTest::qExec(&suite, argc, argv);                                                                       \
    }
