// The results view's handlers on the main window: the check boxes, the grid's pointer, the Help menu.
#include "app/frmMain.h"

void frmMain::wireView() { }
