#pragma once
// `quorvane-engine serve INDEX-FOLDER [--port P] [--listen ADDR] [--threads N]`.
#include <QStringList>

// The arguments after "serve"; returns the exit code once the server stops (SIGINT or SIGTERM).
int serveCommand(const QStringList &args);
