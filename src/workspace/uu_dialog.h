// TfrmUUEncode: the UU / XX encode dialog. It picks the file to encode, the
// text file to write, the encoding and the volume size; the archive pane
// runs the encoder with what was chosen once the dialog is accepted.
#pragma once

#include <QDialog>
#include <QString>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace kv::app {
class LanguageTable;
}

namespace kv::workspace {

class TfrmUUEncode : public QDialog {
    Q_OBJECT
public:
    TfrmUUEncode(const app::LanguageTable& lang, QWidget* parent);

    // The menu command's reset: both names empty, UU chosen, no volumes, no
    // table; the open dialog starts in startFolder.
    void Reset(const QString& startFolder);
    // Activation: captions, the method's extension, and the archive shown
    // (empty: none) as the file to encode.
    void FormActivate(const QString& shownArchive);

    void Edit1Change();
    void BitBtn1Click();
    void EncodeMethod1Click();
    void btnSelectDirClick();
    void btnOKClick();

    // ".enc" for UU, ".xxe" for XX.
    QString DefaultExt() const;
    // What the encoder is to do (valid after the dialog was accepted).
    QString Source() const;
    QString Output() const;
    bool XxChosen() const;
    int KBytesPerVolume() const;
    bool WriteTable() const;

    // The same name with the default extension in place of its own.
    static QString WithExtension(const QString& path, const QString& ext);

private:
    const app::LanguageTable& L_;
    QLabel *label1_, *label2_, *label3_;
    QLineEdit *edit1_, *edit2_, *edit3_;
    QPushButton *bitBtn1_, *btnSelectDir_, *btnOK_, *btnClose_;
    QGroupBox* method_;
    QRadioButton *uu_, *xx_;
    QCheckBox* checkBox1_;
    QString startFolder_;
};

}  // namespace kv::workspace
