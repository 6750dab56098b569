#pragma once
// The link search: a chain of single requests, one phase for each address, driven by the HTTP
// client's events and steered by the window's SearchPhase.
#include "core/LinkRecord.h"

#include <QObject>
#include <QString>
#include <QTimer>

class frmMain;
class CheckBox;
class QLineEdit;

class LinkSearch : public QObject
{
    Q_OBJECT
public:
    explicit LinkSearch(frmMain &form, QObject *parent = nullptr);

    // A search runs while the window shows its progress box.
    bool Running() const;

    void cmdSearch_Click();
    void cmdStop_Click();
    void Http1_PageReceived(const QString &body, const QString &url);
    void Http1_RequestFailed(int code, const QString &description);

    // How long Stop waits for the answer under way before it drops the request: a server that
    // never answers must not keep the window busy.
    static constexpr int StopGraceMs = 2000;

private:
    void stopGraceOver();
    QTimer *m_stopGrace;

    // What differs between the own address and the competitor's.
    struct Phase
    {
        bool yours;
        QLineEdit *box;
        CheckBox *group;
        qint32 resultsPhase;
        qint32 rankPhase;
    };
    Phase currentPhase() const;
    Phase phaseFor(bool yours) const;

    void handleResultsPage(const QString &body);
    void handleRankAnswer(const QString &body);
    void RequestRank();
    void endPhase(const QString &countText);
    // Fetches a results page of the phase's address; false when the search had to end.
    bool fetchResultsPage(const Phase &phase, qint32 offset);
    bool fetch(const QString &url);
    // A request could not be started: the search ends with the fixed message.
    void endCannotStart();
    // After a failed request or an unreadable page.
    void endFailed();
    void becomeIdle();
    void rebuildList();
    void setGroupValue(CheckBox *box, int value, bool yours);
    void showFinalCaption(const Phase &phase);
    // Whether a report could still hold the list with this record added; counts what it can.
    bool reportCanTake(const LinkRecord &record);

    frmMain &m_form;
    // The bytes the records of LinkList take in a report, counted when it held m_countedSize elements;
    // a list replaced meanwhile (Open during a search) is counted again.
    qint64 m_recordBytes = 0;
    size_t m_countedSize = 0;
};
