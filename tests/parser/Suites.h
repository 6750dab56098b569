/*
 * Declares one entry function per suite, each taking the program's arguments and returning an int
 * that is zero on success.
 */
#pragma once
// The test classes of this executable; main runs each in turn.
int runTextTests(int argc, char **argv);
int runModelTests(int argc, char **argv);
int runParseTests(int argc, char **argv);
int runFailureLogTests(int argc, char **argv);

// Expands to such a function: the suite object lives for one qExec call, whose result is returned.
// The expanding file must include QtTest.
#define QUORVANE_RUN_SUITE(function, Class)                                                                            \
    int function(int argc, char **argv)                                                                                \
    {                                                                                                                  \
        Class suite;                                                                                                   \
        return QTest::qExec(&suite, argc, argv);                                                                       \
    }
