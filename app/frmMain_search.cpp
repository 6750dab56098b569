// The link search on the main window: Search, Stop and the HTTP client's events.
#include "app/frmMain.h"

void frmMain::wireSearch() { }
