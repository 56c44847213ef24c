#include "workspace/extract_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <cerrno>
#include <cstring>

#include "app/accessible_names.h"
#include "app/language.h"
#include "platform/folders.h"
#include "platform/settings_store.h"
#include "workspace/last_archive.h"

namespace kv::workspace {

namespace {

QToolButton* ToolButton(QWidget* parent, const char* name, QStyle::StandardPixmap icon) {
    auto* b = new QToolButton(parent);
    b->setObjectName(name);
    b->setIcon(parent->style()->standardIcon(icon));
    b->setAutoRaise(true);
    return b;
}

// A typed folder: "~" is the home folder, a relative name is taken inside
// the folder shown. Empty for an empty text.
QString TypedPath(QString typed, const QString& shown) {
    typed = typed.trimmed();
    if (typed.isEmpty()) return {};
    if (typed == "~" || typed.startsWith("~/")) typed = QDir::homePath() + typed.mid(1);
    const QString base = shown.isEmpty() ? QDir::currentPath() : shown;
    return QDir::cleanPath(QDir::isAbsolutePath(typed) ? typed : QDir(base).filePath(typed));
}

}  // namespace

TfrmExtract::TfrmExtract(const app::LanguageTable& lang, platform::SettingsStore& settings, QWidget* parent)
    : QDialog(parent), lang_(lang), settings_(settings) {
    setObjectName("frmExtract");
    auto* top = new QHBoxLayout(this);

    // The target folder: folder box, tool bar and the folder list.
    auto* left = new QVBoxLayout;
    auto* bar = new QHBoxLayout;
    combo_ = new QComboBox(this);
    combo_->setObjectName("PTShellCombo1");
    combo_->setEditable(true);
    combo_->setMinimumWidth(260);
    bar->addWidget(combo_, 1);
    QToolButton* up = ToolButton(this, "btnUp", QStyle::SP_FileDialogToParent);
    QToolButton* home = ToolButton(this, "btnMyDocuments", QStyle::SP_DirHomeIcon);
    QToolButton* mkdir = ToolButton(this, "btnNewFolder", QStyle::SP_FileDialogNewFolder);
    QToolButton* browse = ToolButton(this, "btnBrowse", QStyle::SP_FileDialogContentsView);
    up->setProperty("Tag", 420);
    home->setProperty("Tag", 419);
    mkdir->setProperty("Tag", 131);
    browse->setProperty("Tag", 162);
    for (QToolButton* b : {up, home, mkdir, browse}) bar->addWidget(b);
    left->addLayout(bar);
    label_ = new QLabel(this);
    label_->setObjectName("Label1");
    label_->setTextFormat(Qt::PlainText);
    left->addWidget(label_);
    list_ = new QListWidget(this);
    list_->setObjectName("ZipListView2");
    list_->setMinimumSize(300, 240);
    left->addWidget(list_, 1);
    top->addLayout(left, 1);

    history_ = new QMenu(this);
    history_->setObjectName("ExtractFolderMenu");
    browse->setPopupMode(QToolButton::MenuButtonPopup);
    browse->setMenu(history_);
    recent_ = new TLastArchive(settings_, this);
    recent_->setObjectName("ExtractFolderList");
    recent_->SetRegkey(platform::kKeyExtractFolder);
    recent_->SetMaxItem(kHistoryMax);
    recent_->SetMenuItem(history_);
    recent_->OnClick = [this](TLastArchive* l, const QString& f) {
        if (QFileInfo(f).isDir())
            SetFolder(f);
        else
            l->Delete(f);
    };
    connect(history_, &QMenu::aboutToShow, this, &TfrmExtract::ShowHistoryMenu);

    connect(up, &QToolButton::clicked, this, [this] {
        QDir d(folder_);
        if (d.cdUp()) SetFolder(d.absolutePath());
    });
    connect(home, &QToolButton::clicked, this, [this] { SetFolder(QDir::homePath()); });
    connect(mkdir, &QToolButton::clicked, this, [this] {
        bool ok = false;
        const QString name = QInputDialog::getText(this, lang_.Msg(131), lang_.Msg(131), QLineEdit::Normal, QString(), &ok);
        // A new folder is one name inside the folder shown, never a path.
        if (!ok || name.isEmpty() || name.contains('/') || name == "." || name == "..") return;
        if (QDir(folder_).mkdir(name)) FillFolderList();
    });
    connect(browse, &QToolButton::clicked, this, [this] {
        const QString d = QFileDialog_GetFolder();
        if (!d.isEmpty()) SetFolder(d);
    });
    connect(list_, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* it) { SetFolder(it->data(Qt::UserRole).toString()); });
    connect(combo_->lineEdit(), &QLineEdit::returnPressed, this, [this] { SetFolder(combo_->currentText()); });
    // Leaving the box with an existing folder typed shows that folder; a
    // folder still to be made stays typed and is made by Extract.
    connect(combo_->lineEdit(), &QLineEdit::editingFinished, this, [this] {
        const QString typed = TypedPath(combo_->currentText(), folder_);
        if (!typed.isEmpty() && typed != folder_ && QFileInfo(typed).isDir()) SetFolder(typed);
    });
    connect(combo_->lineEdit(), &QLineEdit::textEdited, this,
            [this](const QString& t) { ok_->setEnabled(!t.trimmed().isEmpty()); });
    connect(combo_, &QComboBox::activated, this, [this](int i) { SetFolder(combo_->itemText(i)); });

    // What to extract and how.
    auto* right = new QVBoxLayout;
    auto* box = new QGroupBox(this);
    box->setObjectName("RadioGroup1");
    auto* bv = new QVBoxLayout(box);
    choice_ = new QButtonGroup(this);
    for (int i = 0; i < 4; ++i) {
        auto* r = new QRadioButton(box);
        r->setObjectName(QString("RadioGroup1_%1").arg(i));
        choice_->addButton(r, i);
        bv->addWidget(r);
    }
    connect(choice_, &QButtonGroup::idClicked, this, [this] { RadioGroup1Click(); });
    right->addWidget(box);
    auto* dateRow = new QHBoxLayout;
    auto* dateLabel = new QLabel(this);
    dateLabel->setObjectName("Label2");
    date_ = new QComboBox(this);
    date_->setObjectName("ComboBox1");
    dateRow->addWidget(dateLabel);
    dateRow->addWidget(date_, 1);
    right->addLayout(dateRow);
    structure_ = new QCheckBox(this);
    structure_->setObjectName("CheckBox1");
    structure_->setChecked(true);
    original_ = new QCheckBox(this);
    original_->setObjectName("CheckBox3");
    // Names inside an archive carry no drive of this system, so the stored
    // absolute paths are never a target here.
    original_->setEnabled(false);
    attributes_ = new QCheckBox(this);
    attributes_->setObjectName("CheckBox4");
    attributes_->setChecked(true);
    confirm_ = new QCheckBox(this);
    confirm_->setObjectName("CheckBox2");
    confirm_->setChecked(true);
    confirm_->setEnabled(false);
    for (QCheckBox* c : {structure_, original_, attributes_, confirm_}) right->addWidget(c);
    right->addStretch(1);
    ok_ = new QPushButton(this);
    ok_->setObjectName("BitBtn1");
    ok_->setDefault(true);
    cancel_ = new QPushButton(this);
    cancel_->setObjectName("BitBtn2");
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    right->addWidget(ok_);
    right->addWidget(cancel_);
    top->addLayout(right);
    setProperty("dateLabel", QVariant::fromValue<QObject*>(dateLabel));
}

QString TfrmExtract::QFileDialog_GetFolder() {
    return QFileDialog::getExistingDirectory(this, lang_.Msg(162), folder_);
}

void TfrmExtract::ApplyTexts() {
    setWindowTitle(lang_.Msg(415));
    findChild<QGroupBox*>("RadioGroup1")->setTitle(lang_.Msg(423));
    static const int kItems[] = {424, 707, 708, 425};
    for (int i = 0; i < 4; ++i) choice_->button(i)->setText(lang_.Msg(kItems[i]));
    qobject_cast<QLabel*>(property("dateLabel").value<QObject*>())->setText(lang_.Msg(426));
    const int d = date_->currentIndex();
    date_->clear();
    date_->addItems({lang_.Msg(427), lang_.Msg(428), lang_.Msg(429)});
    date_->setCurrentIndex(d < 0 ? 0 : d);
    structure_->setText(lang_.Msg(431));
    original_->setText(lang_.Msg(432));
    attributes_->setText(lang_.Msg(433));
    confirm_->setText(lang_.Msg(430));
    ok_->setText(lang_.Msg(421));
    cancel_->setText(lang_.Msg(422));
    for (QToolButton* b : findChildren<QToolButton*>())
        if (b->property("Tag").toInt()) b->setToolTip(lang_.Msg(b->property("Tag").toInt()));
    app::NameControls(this, lang_);
}

void TfrmExtract::Prepare(const Scope& scope, const QString& startFolder) {
    scope_ = scope;
    ApplyTexts();
    original_->setChecked(false);
    if (choice_->checkedId() < 0) SetChoice(SelectedFiles);
    RadioGroup1Click();
    SetFolder(startFolder);
}

void TfrmExtract::RadioGroup1Click() {
    // The choice can only be widened by these rules.
    int c = ChoiceIndex();
    if (scope_.listEmpty) c = qMax(c, int(DirectoryAndSubfolders));
    else if (!scope_.hasSelection) c = qMax(c, int(CurrentDirectory));
    if (scope_.wholeArchiveNode && (c != SelectedFiles || !scope_.hasSelection)) c = AllFiles;
    SetChoice(c);
}

int TfrmExtract::ChoiceIndex() const { return qMax(0, choice_->checkedId()); }
void TfrmExtract::SetChoice(int choice) {
    if (QAbstractButton* b = choice_->button(qBound(0, choice, 3))) b->setChecked(true);
}
int TfrmExtract::DateRule() const { return qMax(0, date_->currentIndex()); }
bool TfrmExtract::OriginalStructure() const { return structure_->isChecked(); }
bool TfrmExtract::OriginalPath() const { return original_->isChecked(); }
bool TfrmExtract::ResetAttributes() const { return attributes_->isChecked(); }
bool TfrmExtract::ConfirmOverwrite() const { return confirm_->isChecked(); }

void TfrmExtract::SetFolder(const QString& folder) {
    const QFileInfo fi(folder);
    folder_ = fi.isDir() ? QDir::cleanPath(fi.absoluteFilePath()) : QString();
    combo_->setEditText(folder_.isEmpty() ? folder : folder_);
    label_->setText(folder_);
    // Only a folder of the file system can be the target.
    ok_->setEnabled(!folder_.isEmpty());
    FillFolderList();
    if (!folder_.isEmpty()) AddToHistory(folder_);
}

void TfrmExtract::FillFolderList() {
    list_->clear();
    if (folder_.isEmpty()) return;
    static QFileIconProvider icons;
    const QFileInfoList dirs = QDir(folder_).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& d : dirs) {
        auto* it = new QListWidgetItem(icons.icon(QFileIconProvider::Folder), d.fileName(), list_);
        it->setData(Qt::UserRole, d.absoluteFilePath());
    }
}

bool TfrmExtract::TakeTypedFolder() {
    const QString typed = TypedPath(combo_->currentText(), folder_);
    if (typed.isEmpty()) return false;
    if (typed == folder_) return true;
    const QFileInfo fi(typed);
    if (fi.exists() && !fi.isDir()) {
        label_->setText(typed + " - " + QString::fromLocal8Bit(std::strerror(ENOTDIR)));
        return false;
    }
    if (!fi.exists() && !QDir().mkpath(typed)) {
        label_->setText(typed + " - " + QString::fromLocal8Bit(std::strerror(errno ? errno : EACCES)));
        return false;
    }
    SetFolder(typed);
    return !folder_.isEmpty();
}

void TfrmExtract::accept() {
    if (!TakeTypedFolder()) {
        combo_->setFocus();
        return;
    }
    QDialog::accept();
}

QStringList TfrmExtract::History() const { return settings_.ReadList(platform::kKeyExtractFolder); }

void TfrmExtract::AddToHistory(const QString& folder) { recent_->Add(folder); }

// Read again each time: another running copy may have added to the list.
void TfrmExtract::ShowHistoryMenu() {
    static QFileIconProvider icons;
    recent_->SetImageList(&icons);
    recent_->Refresh();
}

}  // namespace kv::workspace
