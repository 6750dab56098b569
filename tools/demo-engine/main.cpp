// quorvane-demo-engine: a local search engine and rank service on 127.0.0.1.
#include "DemoEngine.h"
#include "DemoPages.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

// The settings are checked one after another before the engine exists, so a bad value ends the run
// with status 2 and no port is ever opened. After that the status is whatever the event loop
// returns.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvane-demo-engine"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A local search engine and rank service for Quorvane's demo "
                                                    "and tests. Listens on 127.0.0.1 only."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"),
        QStringLiteral("Port to listen on; 0 picks a free one."), QStringLiteral("PORT"), QStringLiteral("8765"));
    const QCommandLineOption linksOption(QStringLiteral("links"), QStringLiteral("Results for each known site."),
        QStringLiteral("N"), QStringLiteral("250"));
    const QCommandLineOption delayOption(QStringLiteral("delay-ms"), QStringLiteral("Wait before every answer."),
        QStringLiteral("MS"), QStringLiteral("0"));
    const QCommandLineOption mapsOption(QStringLiteral("maps-host"),
        QStringLiteral("Host of map links (default: the engine's own address)."), QStringLiteral("HOST"));
    const QCommandLineOption faultOption(QStringLiteral("fault"),
        QStringLiteral("Break request N: status[=CODE]@N, truncate@N, truncate-chunked@N, truncate-gzip@N, "
                       "truncate-gzip-chunked@N, truncate-deflate@N, drop[=COUNT]@N, reset@N, garbage@N, stall@N "
                       "or huge@N. Repeatable; requests count from 1. A drop closes COUNT requests in a row "
                       "without an answer (default 2: HTTP clients resend such a request once)."),
        QStringLiteral("KIND@N"));
    const QCommandLineOption compressOption(
        QStringLiteral("compress"), QStringLiteral("Compress every answer: gzip or deflate."), QStringLiteral("KIND"));
    const QCommandLineOption chunkedOption(
        QStringLiteral("chunked"), QStringLiteral("Send every answer chunked instead of with its length."));
    parser.addOptions({ portOption, linksOption, delayOption, mapsOption, faultOption, compressOption, chunkedOption });
    // On --help or an unknown option this call ends the process itself, so the code below sees
    // only a command line that parsed.
    parser.process(app);

    // Returns the exit status, so that a check can report and leave main in one statement.
    auto fail = [](const QString &message) {
        std::fprintf(stderr, "quorvane-demo-engine: %s\n", qPrintable(message));
        return 2;
    };
    bool ok = false;
    // toInt gives 0 for text that is no number, and 0 is a valid port here, so only ok tells "abc"
    // from "0". The range check must come before the cast to quint16 below: 70000 would wrap round
    // to 4464.
    const int port = parser.value(portOption).toInt(&ok);
    if (!ok || port < 0 || port > 65535)
        return fail(QStringLiteral("--port takes 0 to 65535"));
    DemoOptions options;
    options.links = parser.value(linksOption).toInt(&ok);
    if (!ok || options.links < 0 || options.links > 100000)
        return fail(QStringLiteral("--links takes 0 to 100000"));
    options.delayMs = parser.value(delayOption).toInt(&ok);
    if (!ok || options.delayMs < 0)
        return fail(QStringLiteral("--delay-ms takes a number of milliseconds"));
    options.mapsHost = parser.value(mapsOption);
    // The option has no default value, so without it the encoding stays as DemoOptions sets it.
    if (parser.isSet(compressOption)) {
        const QString kind = parser.value(compressOption);
        if (kind == u"gzip")
            options.encoding = HttpResponse::Encoding::Gzip;
        else if (kind == u"deflate")
            options.encoding = HttpResponse::Encoding::Deflate;
        else
            return fail(QStringLiteral("--compress takes gzip or deflate"));
    }
    options.chunked = parser.isSet(chunkedOption);
    // The faults keep the order of the command line. The first one that does not parse ends the
    // run with the parser's own message.
    for (const QString &text : parser.values(faultOption)) {
        DemoFault fault;
        QString error;
        if (!DemoFault::parse(text, fault, &error))
            return fail(error);
        options.faults.append(fault);
    }

    DemoEngine engine(options);
    QString error;
    if (!engine.listen(quint16(port), &error))
        return fail(QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(port).arg(error));
    // Printed only once listening has succeeded: with --port 0 a caller cannot know the port any
    // earlier.
    std::printf("listening on %s\n", qPrintable(engine.address()));
    std::printf("known sites: %s %s\n", qPrintable(DemoPages::knownSite(0)), qPrintable(DemoPages::knownSite(1)));
    // Output into a pipe is held back in a buffer, and exec does not return while the engine
    // serves. Without the flush, a program waiting for these lines could wait for ever.
    std::fflush(stdout);
    return app.exec();
}
