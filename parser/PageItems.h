/*
 * Holds what was read for one entry of the page as plain fields behind getter and setter pairs.
 * The setters store what they are given without checking, trimming or decoding it, so any clean-up
 * has to happen before the call. A new item has empty strings and zeros, and its fields can be set
 * in any order. Getters return copies, so an item changes only through its setters, and a change
 * shows in every collection slot that shares the item.
 */
#pragma once
// The items of a parsed results page: one regular result or special block, one top-of-page ad,
// one side ad. Plain values; collections hold them as shared objects.
#include <QString>
#include <cstdint>

class GoogleResultItem
{
public:
    QString Title() const { return m_Title; }
    void setTitle(const QString &sNew) { m_Title = sNew; }
    QString Text() const { return m_Text; }
    void setText(const QString &sNew) { m_Text = sNew; }
    QString URL() const { return m_URL; }
    void setURL(const QString &sNew) { m_URL = sNew; }
    double UpdatedDate() const { return m_UpdatedDate; }
    void setUpdatedDate(double dNew) { m_UpdatedDate = dNew; }
    std::int32_t Position() const { return m_Position; }
    void setPosition(std::int32_t lNew) { m_Position = lNew; }

private:
    QString m_Title;
    QString m_Text;
    QString m_URL;
    // An OLE Automation date, such as 37991 for 5 January 2004; the initial 0 means no date was
    // set.
    double m_UpdatedDate = 0;
    // Independent of the collection slot: removing an earlier item shifts the slots but leaves
    // this number as it was.
    std::int32_t m_Position = 0;
};

class GooglePageAdItem
{
public:
    QString Title() const { return m_Title; }
    void setTitle(const QString &sNew) { m_Title = sNew; }
    QString Text() const { return m_Text; }
    void setText(const QString &sNew) { m_Text = sNew; }
    QString URLLine() const { return m_URLLine; }
    void setURLLine(const QString &sNew) { m_URLLine = sNew; }
    QString DestinationURL() const { return m_DestinationURL; }
    void setDestinationURL(const QString &sNew) { m_DestinationURL = sNew; }
    std::int32_t Position() const { return m_Position; }
    void setPosition(std::int32_t lNew) { m_Position = lNew; }

private:
    QString m_Title;
    QString m_Text;
    QString m_URLLine;
    // Setting this leaves m_URLLine untouched, and the other way round.
    QString m_DestinationURL;
    std::int32_t m_Position = 0;
};

class GoogleAdWordItem
{
public:
    QString Title() const { return m_Title; }
    void setTitle(const QString &sNew) { m_Title = sNew; }
    QString TextLine1() const { return m_TextLine1; }
    void setTextLine1(const QString &sNew) { m_TextLine1 = sNew; }
    QString TextLine2() const { return m_TextLine2; }
    void setTextLine2(const QString &sNew) { m_TextLine2 = sNew; }
    QString URLLine() const { return m_URLLine; }
    void setURLLine(const QString &sNew) { m_URLLine = sNew; }
    QString DestinationURL() const { return m_DestinationURL; }
    void setDestinationURL(const QString &sNew) { m_DestinationURL = sNew; }
    QString LocalInfo() const { return m_LocalInfo; }
    void setLocalInfo(const QString &sNew) { m_LocalInfo = sNew; }
    std::int32_t Position() const { return m_Position; }
    void setPosition(std::int32_t lNew) { m_Position = lNew; }

private:
    QString m_Title;
    QString m_TextLine1;
    // Kept apart from the first line; nothing here joins the two.
    QString m_TextLine2;
    QString m_URLLine;
    QString m_DestinationURL;
    QString m_LocalInfo;
    std::int32_t m_Position = 0;
};
