// A shared library that loads but lacks the rank export.
extern "C" __attribute__((visibility("default"))) int SomethingElse()
{
    return 0;
}
