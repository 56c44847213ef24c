// The main window's recent lists (LastArchive1..6), the archive association
// (RegArchive1, Arcdefault) and the error window (frmErrorMsgs).
#include <QAbstractButton>
#include <QAction>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include "app/mainwindow.h"
#include "platform/associations.h"
#include "platform/settings_store.h"
#include "workspace/archive_pane.h"
#include "workspace/error_window.h"
#include "workspace/file_pane.h"
#include "workspace/last_archive.h"

namespace kv::app {

namespace {

constexpr int kRecentItems = 24;

const char* const kRecentKeys[6] = {platform::kKeyOpenedArchive,      platform::kKeyOpenedFromArchive,
                                    platform::kKeyOpenedFromArchiveWind, platform::kKeyOpenedFromFilesWind,
                                    platform::kKeyOpenedFolder1,      platform::kKeyOpenedFolder2};

QFileIconProvider& SmallIcons() {
    static QFileIconProvider icons;
    return icons;
}

}  // namespace

workspace::TLastArchive* TfrmMain::LastArchive(int n) const {
    return n >= 1 && n <= 6 ? lastArchive_[n - 1] : nullptr;
}

void TfrmMain::BuildLists() {
    if (lastArchive_[0]) return;
    // LastArchive1..4: submenus of the File menu. LastArchive5/6: the
    // drop-downs of the file panes' browse buttons.
    QMenu* file = TopMenu("mnuFile2");
    for (int n = 1; n <= 6; ++n) {
        auto* l = new workspace::TLastArchive(*settings_, this);
        l->setObjectName(QString("LastArchive%1").arg(n));
        l->SetRegkey(kRecentKeys[n - 1]);
        l->SetMaxItem(kRecentItems);
        l->EnableShortCut = false;
        l->SetImageList(&SmallIcons());
        l->OnClick = [this, n](workspace::TLastArchive*, const QString& path) { LastArchiveClick(n, path); };
        lastArchive_[n - 1] = l;
        QMenu* menu = nullptr;
        if (n <= 4) {
            menu = file ? file->findChild<QMenu*>(QString("LastArchive%1Menu").arg(n)) : nullptr;
        } else {
            workspace::TFilePane* side = n == 5 ? archiveSide_ : fileSide_;
            menu = new QMenu(this);
            menu->setObjectName(QString("LastArchive%1Menu").arg(n));
            auto* button = new QToolButton(side->ToolBar());
            button->setObjectName(n == 5 ? "Toolbutton26" : "ToolButton20");
            button->setProperty("Tag", 162);
            button->setToolTip(lang_.Msg(162));
            button->setAccessibleName(lang_.Msg(162));
            button->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
            button->setPopupMode(QToolButton::MenuButtonPopup);
            button->setMenu(menu);
            side->ToolBar()->addWidget(button);
            connect(button, &QToolButton::clicked, this, [this, side, button] {
                const QString f = QFileDialog::getExistingDirectory(this, button->toolTip(), side->ShellFolder());
                if (!f.isEmpty()) side->ShowFolder(f);
            });
            connect(menu, &QMenu::aboutToShow, l, &workspace::TLastArchive::Refresh);
            // Folders the pane shows once start-up is over join its list.
            connect(side, &workspace::TFilePane::folderShown, l, [this, l](const QString& folder) {
                if (startupComplete_ && QFileInfo(folder).isDir()) l->Add(folder);
            });
        }
        l->SetMenuItem(menu);
    }
    // The File menu reads the lists again when it opens: another running
    // copy may have changed them.
    if (file) connect(file, &QMenu::aboutToShow, this, &TfrmMain::RefreshRecentMenus);

    // The association of the archive extensions.
    regArchive1_ = std::make_unique<platform::TRegArchive>();
    platform::TRegArchive& r = *regArchive1_;
    r.ActivateOnStartup = false;
    r.SetArcExtensions({".ace", ".arc", ".arj", ".bh", ".cab", ".enc", ".gz", ".ha", ".jar", ".lha", ".lzh", ".pak",
                        ".pk3", ".rar", ".tar", ".tgz", ".uu", ".uue", ".xxe", ".z", ".zip", ".zoo", ".kvf"});
    r.ExtDescription = "kestrova.exe";
    r.FileDescription = "Archive - Kestrova";
    r.IconIndex = 2;
    r.MenuName = "Kestrova";
    r.SetParamString("%1");
    r.OnAssociation = [this](platform::TRegArchive*, const QString& name) { RegArchive1Association(name); };
    if (QAction* a = Action("Arcdefault")) {
        a->setEnabled(true);
        connect(a, &QAction::triggered, this, &TfrmMain::ArcdefaultClick);
    }

    // The error window, and every archive component's errors into it.
    errorMsgs_ = new workspace::TfrmErrorMsgs(lang_, this);
    errorMsgs_->setWindowFlag(Qt::Window);
    connect(pane_, &workspace::TArchivePane::errorReported, errorMsgs_, &workspace::TfrmErrorMsgs::AddError);
    if (QAction* a = Action("ErrorMessages1")) {
        a->setEnabled(true);
        connect(a, &QAction::triggered, this, &TfrmMain::mnuErrorMessages1Click);
    }
}

void TfrmMain::RefreshRecentMenus() {
    for (int n = 1; n <= 4; ++n) {
        workspace::TLastArchive* l = lastArchive_[n - 1];
        if (!l || !l->MenuItem()) continue;
        l->Refresh();
        bool on = !l->MenuItem()->actions().isEmpty();
        if (n == 4) on = on && fileSide_->ToolBar()->isEnabled();
        // The submenu was made disabled as a widget too: both follow.
        l->MenuItem()->setEnabled(on);
        l->MenuItem()->menuAction()->setEnabled(on);
    }
}

void TfrmMain::LastArchiveClick(int n, const QString& path) {
    workspace::TLastArchive* l = LastArchive(n);
    if (!l) return;
    const QFileInfo fi(path);
    if (n >= 5) {
        if (!fi.isDir()) {
            l->Delete(path);
            return;
        }
        l->Add(path);
        (n == 5 ? archiveSide_ : fileSide_)->ShowFolder(path);
        return;
    }
    if (!fi.isFile()) {
        l->Delete(path);
        RefreshRecentMenus();
        return;
    }
    l->Add(path);
    // "Param1" is the deferred open's hand-over; until the file panes'
    // deferred open is there, the start-up open request takes the path.
    settings_->Write("Param1", path);
    settings_->Write("Param", path);
    Timer2Timer();
    settings_->Write("Param1", "");
}

// ---------------------------------------------------------------- associations

bool TfrmMain::RegArchive1Association(const QString& appName) {
    Q_UNUSED(appName);
    QString text;
    for (int m = 673; m <= 676; ++m) text += lang_.Msg(m);
    QStringList exts;
    for (const QString& e : regArchive1_->ArcExtensions()) exts << "*" + e;
    text += "\r\r(" + exts.join(", ") + ")\r\r" + lang_.Msg(677);
    // Shown as lines on this platform.
    text.replace('\r', '\n');
    bool yes;
    if (AskAssociation) {
        yes = AskAssociation(text);
    } else {
        QMessageBox box(QMessageBox::Question, kTitle, text, QMessageBox::Yes | QMessageBox::No, this);
        box.setObjectName("AssociationBox");
        box.setDefaultButton(QMessageBox::Yes);
        box.button(QMessageBox::Yes)->setText(lang_.Msg(226));
        box.button(QMessageBox::No)->setText(lang_.Msg(227));
        ApplicationBusy1();
        yes = box.exec() == QMessageBox::Yes;
        ApplicationWaiting1();
    }
    if (yes) {
        regArchive1_->UnregisterExtensions();
        regArchive1_->RegisterExtensions();
    }
    return yes;
}

void TfrmMain::ArcdefaultClick() {
    if (!regArchive1_) return;
    if (!regArchive1_->CheckAssociations()) RegArchive1Association(regArchive1_->ClassName().toUpper());
    Action("Arcdefault")->setChecked(regArchive1_->CheckAssociations());
}

void TfrmMain::CheckAssociationAtStart() {
    if (!regArchive1_) return;
    Action("Arcdefault")->setChecked(regArchive1_->CheckAssociations());
}

// ---------------------------------------------------------------- error window

void TfrmMain::mnuErrorMessages1Click() {
    if (!errorMsgs_) return;
    errorMsgs_->ShowModal();
}

}  // namespace kv::app
