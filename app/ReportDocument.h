#pragma once
// The document the window shows and File saves: the pages found, each group's count, the report's
// file and whether it changed since it was opened or saved. Only these members change its fields; a class that only
// reads them is handed a const reference, the results view only the narrow IListedDocument.
#include "core/LinkRecord.h"
#include "view/ListedDocument.h"

#include <QString>

class ReportDocument : public IListedDocument
{
public:
    // Index 0 is a placeholder; the records are 1..N.
    const LinkRecordList &LinkList() const override { return m_LinkList; }
    bool Modified() const { return m_Modified; }
    const QString &ReportPath() const { return m_ReportPath; }
    // A group's count as the report keeps it, as text: "~" and empty are kept too. The group's box
    // shows it in its Tag.
    const QString &groupTag(bool yours) const { return m_groupTag[yours]; }

    // Nothing found: the placeholder alone.
    void resetLinkList() { m_LinkList.assign(1, LinkRecord {}); }
    void addRecord(LinkRecord record) { m_LinkList.push_back(std::move(record)); }
    void addRecords(const LinkRecordList &records)
    {
        m_LinkList.insert(m_LinkList.end(), records.begin(), records.end());
    }
    void setModified(bool modified) { m_Modified = modified; }
    void markModified() override { m_Modified = true; }
    void setReportPath(const QString &path) { m_ReportPath = path; }
    void setGroupTag(bool yours, const QString &tag) { m_groupTag[yours] = tag; }

private:
    LinkRecordList m_LinkList { LinkRecord {} };
    bool m_Modified = false;
    QString m_ReportPath;
    QString m_groupTag[2];
};
