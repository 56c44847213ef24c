// Small windows of the application shell: the splash window, the
// screen-format chooser, the About box and the skin chooser.
#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QWidget>
#include <functional>

class QButtonGroup;
class QListWidget;
class QPushButton;

namespace kv::app {

class LanguageTable;

// A message box under the program's title, named so that it can be told
// apart (and answered in tests); returns the button pressed.
int AskBox(QWidget* parent, QMessageBox::Icon icon, const QString& text, const char* name,
           QMessageBox::StandardButtons buttons = QMessageBox::Ok);

// Undecorated 316x81 window centred on the screen while the main window
// is built.
class TForm6 : public QWidget {
    Q_OBJECT
public:
    TForm6();

protected:
    void paintEvent(QPaintEvent*) override;
};

// Screen-format chooser: seven layouts; choosing one applies it at once,
// the close button is enabled once something was chosen.
class TForm98 : public QDialog {
    Q_OBJECT
public:
    TForm98(const LanguageTable& lang, std::function<void(int item)> apply, QWidget* parent = nullptr);
    QButtonGroup* Items() const { return group_; }
    QPushButton* CloseButton() const { return close_; }

private:
    QButtonGroup* group_;
    QPushButton* close_;
};

// The About form. versionDate is the program version date ("2005.11.15.").
class TForm7 : public QDialog {
    Q_OBJECT
public:
    TForm7(const LanguageTable& lang, const QString& versionDate, QWidget* parent = nullptr);
    // An 11-character "yyyy.mm.dd." text is shown as a short date, any other
    // text unchanged.
    static QString VersionText(const QString& versionDate);
};

// The select-skin dialog over the current skin.
class SkinDialog : public QDialog {
    Q_OBJECT
public:
    SkinDialog(const QString& title, const QStringList& names, const QString& current, QWidget* parent = nullptr);
    QString Chosen() const;

private:
    QListWidget* list_;
};

}  // namespace kv::app
