int runDocumentTests(int, char **)
{
    return 0;
}
