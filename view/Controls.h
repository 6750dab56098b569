#pragma once
// Small control classes of the main window that carry a free Tag text.
#include <QCheckBox>
#include <QTimer>

// A check box with states 0 unchecked, 1 checked, 2 greyed. Click is raised whenever the
// value changes, by the user or by the program, and not when it is set to the value it holds.
class CheckBox : public QCheckBox
{
    Q_OBJECT
public:
    explicit CheckBox(const QString &text, QWidget *parent = nullptr);

    QString Tag;

    int Value() const;
    void setValue(int iNew); // 0, 1 or 2; anything else is ignored

signals:
    void Click();

protected:
    void nextCheckState() override;
};

// A timer with a Tag text.
class Timer : public QTimer
{
    Q_OBJECT
public:
    using QTimer::QTimer;
    QString Tag;
    bool Enabled() const { return isActive(); }
    void setEnabled(bool bNew)
    {
        if (bNew)
            start();
        else
            stop();
    }
};
