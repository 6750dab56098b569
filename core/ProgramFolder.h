#pragma once
#include <QCoreApplication>
#include <QString>

// The program's folder, ending in exactly one "/", so a file name can be appended.
inline QString ProgramFolder()
{
    QString dir = QCoreApplication::applicationDirPath();
    while (dir.size() > 1 && dir.endsWith(u'/'))
        dir.chop(1);
    if (!dir.endsWith(u'/'))
        dir += u'/';
    return dir;
}
