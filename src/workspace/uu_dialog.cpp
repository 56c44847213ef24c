#include "workspace/uu_dialog.h"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QVBoxLayout>

#include "app/language.h"
#include "app/pane.h"

namespace kv::workspace {

TfrmUUEncode::TfrmUUEncode(const app::LanguageTable& lang, QWidget* parent) : QDialog(parent), L_(lang) {
    setObjectName("frmUUEncode");
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    auto named = [](QWidget* w, const char* name) {
        w->setObjectName(name);
        return w;
    };
    label1_ = static_cast<QLabel*>(named(new QLabel(this), "Label1"));
    edit1_ = static_cast<QLineEdit*>(named(new QLineEdit(this), "Edit1"));
    bitBtn1_ = static_cast<QPushButton*>(named(new QPushButton(this), "BitBtn1"));
    label2_ = static_cast<QLabel*>(named(new QLabel(this), "Label2"));
    edit2_ = static_cast<QLineEdit*>(named(new QLineEdit(this), "Edit2"));
    btnSelectDir_ = static_cast<QPushButton*>(named(new QPushButton(this), "btnSelectDir"));
    method_ = static_cast<QGroupBox*>(named(new QGroupBox(this), "EncodeMethod1"));
    uu_ = new QRadioButton("UUencode", method_);
    uu_->setObjectName("EncodeMethod1_0");
    xx_ = new QRadioButton("XXencode", method_);
    xx_->setObjectName("EncodeMethod1_1");
    label3_ = static_cast<QLabel*>(named(new QLabel(this), "Label3"));
    edit3_ = static_cast<QLineEdit*>(named(new QLineEdit("0", this), "Edit3"));
    checkBox1_ = static_cast<QCheckBox*>(named(new QCheckBox(this), "CheckBox1"));
    btnOK_ = static_cast<QPushButton*>(named(new QPushButton(this), "btnOK"));
    btnClose_ = static_cast<QPushButton*>(named(new QPushButton(this), "btnClose"));

    // The names are shown, not typed: they come from the pickers.
    for (QLineEdit* e : {edit1_, edit2_}) {
        e->setReadOnly(true);
        e->setEnabled(false);
        e->setMinimumWidth(360);
    }
    bitBtn1_->setIcon(style()->standardIcon(QStyle::SP_DialogOpenButton));
    btnSelectDir_->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    edit3_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,7}"), edit3_));
    edit3_->setMaximumWidth(90);
    checkBox1_->hide();
    btnOK_->setEnabled(false);
    btnOK_->setDefault(true);
    uu_->setChecked(true);

    auto* methods = new QHBoxLayout(method_);
    methods->addWidget(uu_);
    methods->addWidget(xx_);
    auto* grid = new QGridLayout;
    grid->addWidget(label1_, 0, 0, 1, 2);
    grid->addWidget(edit1_, 1, 0);
    grid->addWidget(bitBtn1_, 1, 1);
    grid->addWidget(label2_, 2, 0, 1, 2);
    grid->addWidget(edit2_, 3, 0);
    grid->addWidget(btnSelectDir_, 3, 1);
    auto* size = new QHBoxLayout;
    size->addWidget(label3_);
    size->addWidget(edit3_);
    size->addStretch();
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnOK_);
    buttons->addWidget(btnClose_);
    auto* v = new QVBoxLayout(this);
    v->addLayout(grid);
    v->addWidget(method_);
    v->addLayout(size);
    v->addWidget(checkBox1_);
    v->addLayout(buttons);
    label1_->setBuddy(bitBtn1_);
    label2_->setBuddy(btnSelectDir_);
    label3_->setBuddy(edit3_);

    connect(edit1_, &QLineEdit::textChanged, this, &TfrmUUEncode::Edit1Change);
    connect(edit2_, &QLineEdit::textChanged, this, &TfrmUUEncode::Edit1Change);
    connect(bitBtn1_, &QPushButton::clicked, this, &TfrmUUEncode::BitBtn1Click);
    connect(btnSelectDir_, &QPushButton::clicked, this, &TfrmUUEncode::btnSelectDirClick);
    connect(uu_, &QRadioButton::clicked, this, &TfrmUUEncode::EncodeMethod1Click);
    connect(xx_, &QRadioButton::clicked, this, &TfrmUUEncode::EncodeMethod1Click);
    connect(btnOK_, &QPushButton::clicked, this, &TfrmUUEncode::btnOKClick);
    connect(btnClose_, &QPushButton::clicked, this, &QDialog::reject);
    Edit1Change();
}

void TfrmUUEncode::Reset(const QString& startFolder) {
    edit1_->clear();
    edit2_->clear();
    uu_->setChecked(true);
    edit3_->setText("0");
    checkBox1_->setChecked(false);
    startFolder_ = startFolder;
}

void TfrmUUEncode::FormActivate(const QString& shownArchive) {
    setWindowTitle(L_.Msg(470));
    label1_->setText(L_.Msg(471));
    label2_->setText(L_.Msg(472));
    btnOK_->setText(L_.Msg(473));
    btnClose_->setText(L_.Msg(474));
    method_->setTitle(L_.Msg(475));
    label3_->setText(L_.Msg(476));
    checkBox1_->setText(L_.Msg(477));
    // Buttons with a picture only are named for screen readers; the boxes
    // that show names carry their labels' text.
    bitBtn1_->setToolTip(L_.Msg(479));
    bitBtn1_->setAccessibleName(L_.Msg(479));
    btnSelectDir_->setToolTip("Change directory...");
    btnSelectDir_->setAccessibleName("Change directory...");
    edit1_->setAccessibleName(L_.Msg(471));
    edit2_->setAccessibleName(L_.Msg(472));
    edit3_->setAccessibleName(L_.Msg(476));
    method_->setAccessibleName(L_.Msg(475));
    uu_->setAccessibleName("UUencode");
    xx_->setAccessibleName("XXencode");
    checkBox1_->setAccessibleName(L_.Msg(477));
    btnOK_->setAccessibleName(L_.Msg(473));
    btnClose_->setAccessibleName(L_.Msg(474));
    setAccessibleName(L_.Msg(470));
    EncodeMethod1Click();
    if (!shownArchive.isEmpty()) {
        edit1_->setText(shownArchive);
        if (edit2_->text().isEmpty()) edit2_->setText(WithExtension(shownArchive, DefaultExt()));
    }
    adjustSize();
    if (parentWidget()) move(parentWidget()->window()->geometry().center() - rect().center());
}

void TfrmUUEncode::Edit1Change() {
    const bool on = !edit1_->text().isEmpty();
    btnOK_->setEnabled(on);
    btnSelectDir_->setEnabled(on);
}

QString TfrmUUEncode::DefaultExt() const { return xx_->isChecked() ? ".xxe" : ".enc"; }

QString TfrmUUEncode::WithExtension(const QString& path, const QString& ext) {
    const QFileInfo fi(path);
    const QString name = fi.fileName();
    const int dot = name.lastIndexOf('.');
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString folder = path.left(path.size() - name.size());
    return folder + stem + ext;
}

void TfrmUUEncode::BitBtn1Click() {
    QFileDialog dlg(this, L_.Msg(479), startFolder_, L_.Msg(531) + " (*)");
    dlg.setObjectName("OpenDialog1");
    dlg.setOption(QFileDialog::DontUseNativeDialog);  // a typed path is taken
    dlg.setFileMode(QFileDialog::ExistingFile);
    if (!edit1_->text().isEmpty()) dlg.selectFile(edit1_->text());
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return;
    const QString file = QFileInfo(dlg.selectedFiles().first()).absoluteFilePath();
    if (!QFileInfo(file).isFile()) return;
    startFolder_ = QFileInfo(file).absolutePath();
    const QString out = WithExtension(file, DefaultExt());
    if (file.compare(out, Qt::CaseInsensitive) == 0) {
        QMessageBox box(QMessageBox::Warning, app::kProgramTitle, L_.Msg(480), QMessageBox::Ok, this);
        box.setObjectName("BadNamesBox");
        box.exec();
        edit1_->clear();
        edit2_->clear();
        return;
    }
    edit1_->setText(file);
    edit2_->setText(out);
}

void TfrmUUEncode::EncodeMethod1Click() {
    // Only the extension for names without one changes; a chosen name stays.
}

void TfrmUUEncode::btnSelectDirClick() {
    if (edit1_->text().isEmpty()) return;
    QString start = QFileInfo(edit2_->text()).absolutePath();
    if (edit2_->text().isEmpty() || !QFileInfo(start).isDir()) start = startFolder_;
    QFileDialog dlg(this, "UUEncode készítés", start);
    dlg.setObjectName("PTFolderBrowseDlg1");
    dlg.setOption(QFileDialog::DontUseNativeDialog);
    dlg.setOption(QFileDialog::ShowDirsOnly);
    dlg.setFileMode(QFileDialog::Directory);
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return;
    QString folder = dlg.selectedFiles().first();
    if (!QFileInfo(folder).isDir()) return;
    folder = QDir(folder).absolutePath();
    startFolder_ = folder;
    if (!folder.endsWith('/')) folder += '/';
    edit2_->setText(folder + QFileInfo(WithExtension(edit1_->text(), DefaultExt())).fileName());
}

void TfrmUUEncode::btnOKClick() {
    if (edit1_->text() == edit2_->text()) {
        reject();
        return;
    }
    accept();
}

QString TfrmUUEncode::Source() const { return edit1_->text(); }
QString TfrmUUEncode::Output() const { return edit2_->text(); }
bool TfrmUUEncode::XxChosen() const { return xx_->isChecked(); }
int TfrmUUEncode::KBytesPerVolume() const { return edit3_->text().toInt(); }
bool TfrmUUEncode::WriteTable() const { return checkBox1_->isChecked(); }

}  // namespace kv::workspace
