#pragma once
// What the results view needs of the document it lists: the records, read-only, and the mark that the
// groups shown changed (a report keeps the boxes' states).
#include "core/LinkRecord.h"

class IListedDocument
{
public:
    virtual ~IListedDocument() = default;
    virtual const LinkRecordList &LinkList() const = 0;
    virtual void markModified() = 0;
};
