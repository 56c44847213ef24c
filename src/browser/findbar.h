// The find bar of a browser tab: finds text in the page as it is typed,
// forward and backward, with or without letter case, and says how many
// matches there are. Escape or the close button hide it and clear the marks.
#pragma once

#include <QPointer>
#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;

namespace kv::browser {

class TKesWB;

class TFindBar : public QWidget {
    Q_OBJECT
public:
    explicit TFindBar(QWidget* parent);
    void Attach(TKesWB* view) { view_ = view; }
    // Shows the bar with the focus in its text box.
    void Open();
    void Close();
    void Find(bool backward);
    QString ResultText() const;

protected:
    void keyPressEvent(QKeyEvent* e) override;

private:
    QPointer<TKesWB> view_;
    QLineEdit* text_;
    QCheckBox* case_;
    QLabel* result_;
};

}  // namespace kv::browser
