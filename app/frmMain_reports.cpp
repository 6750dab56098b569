// The document commands on the main window: New, Open, Save, Save As, the export and the close check.
#include "app/frmMain.h"

#include "app/DocumentCommands.h"

#include <QAction>

void frmMain::wireReports()
{
    // wireView() has run, so the view the commands rebuild exists.
    m_documents = new DocumentCommands(*this, *this, *m_view, m_services.cdlg, m_services.MsgBox, this);
    connect(mnuNew, &QAction::triggered, m_documents, &DocumentCommands::mnuNew_Click);
    connect(mnuOpen, &QAction::triggered, m_documents, &DocumentCommands::mnuOpen_Click);
    connect(mnuSave, &QAction::triggered, m_documents, &DocumentCommands::mnuSave_Click);
    connect(mnuSaveAs, &QAction::triggered, m_documents, &DocumentCommands::mnuSaveAs_Click);
    connect(mnuExportHTML, &QAction::triggered, m_documents, &DocumentCommands::mnuExportHTML_Click);
}

bool frmMain::PromptSaveChanges()
{
    return m_documents->PromptSaveChanges();
}

void frmMain::QueryUnload(bool &Cancel)
{
    m_documents->QueryUnload(Cancel);
}
