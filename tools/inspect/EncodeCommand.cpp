// quorvane-inspect encode TEXT: prints TEXT as the program puts it into a query, or why it cannot.
#include "Commands.h"
#include "core/URLEncode.h"

int runEncodeCommand(const QStringList &args)
{
    if (args.size() != 1) {
        writeStderr(QStringLiteral("usage: quorvane-inspect encode TEXT"));
        return 2;
    }
    QString encoded;
    QString error;
    if (!URLEncode(args.first(), encoded, &error)) {
        writeStderr(error);
        return 1;
    }
    // Only letters, digits, "+" and "%XX" come out: ASCII whatever the terminal's encoding.
    writeStdout(encoded.toLatin1() + '\n');
    return 0;
}
