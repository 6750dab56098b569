// The document commands on the main window: New, Open, Save, Save As, the export and the close check.
#include "app/frmMain.h"

void frmMain::wireReports() { }

bool frmMain::PromptSaveChanges() { return true; }

void frmMain::QueryUnload(bool &Cancel) { Cancel = false; }
