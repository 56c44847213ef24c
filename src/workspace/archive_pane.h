// The archive pane of the main window: the archive-side shell list
// ZipListView1 with its folder box, the folder tree Tree, the entry list
// ZipFileView1 and the totals line in StatusBar1, the reader ZipTV1 that
// fills them, the enabling of the archive commands, the list filters, and
// the extract command with its dialogs.
//
// The pane finds the window's controls by their object names, so the shell
// only creates them and forwards its open hooks here.
#pragma once

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/arctype.h"

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QProgressBar;
class QStatusBar;
class QTreeView;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace kv {
class TDuvAvimon;
class TUnBase;
class TZipTV;
}  // namespace kv

namespace kv::app {
class TfrmMain;
class PTSplitter;
}

namespace kv::workspace {

class TEntryListModel;
class TfrmExtract;
class TfrmOverwrite;

// Kinds of tree nodes (their state index).
enum TreeNodeKind { nkRoot = 1, nkUncRoot = 2, nkDrive = 3, nkFolder = 4, nkNoDirectory = 5, nkListView = 6 };

// One row of the error-message window (the window itself comes later).
struct TErrorRow {
    QString Archive, FileName, When, Text, Extended;
    int Code = 0;
};

class TArchivePane : public QObject {
    Q_OBJECT
public:
    explicit TArchivePane(app::TfrmMain* window);
    ~TArchivePane() override;

    // --- the shell's hooks ----------------------------------------------------
    // The window-less reader: is the file an archive of a listable type?
    bool IsListableArchive(const QString& path) const;
    void OpenArchive(const QString& path);
    void SelectInArchiveSideList(const QString& path);
    void LanguageChanged();

    // --- the archive-side shell list --------------------------------------------
    void ShowFolder(const QString& folder);
    QString ShellFolder() const { return shellFolder_; }
    // True once the list showed another folder than the first one.
    bool ShellFolderChanged() const { return shellMoved_; }
    void ZipListView1SelectItem();

    // --- listing ------------------------------------------------------------------
    void Edit4Change();
    // The path is taken by value: callers pass the pane's own archive name,
    // which the re-read clears before it opens the file again.
    void RefreshList(QObject* origin, QString path);
    void DisplayTotals(int mode);
    void EnableMenus();
    // What the enabling rules allow for a command, whether or not the
    // command exists yet. Commands still to be built (add, test, delete,
    // self-extractor) stay disabled in the window whatever this says.
    bool CommandAllowed(const QString& name) const { return allowed_.value(name, false); }
    void TreeChange();
    void SzuroMenuBeallit();
    void SzuroMenu1Click(int line);
    void SzuroMenu3Click(int line);
    void SelectAllClick();
    void UnselectAllClick();
    void InvertSelectionClick();
    void OEMClick();
    void mnuRefresh1Click();
    void mnuClose1Click();
    // An open asked for by name (command line, hand-over, recent list) of a
    // file that is missing or no archive of a listed type: the pane closes
    // what it showed and says why, in the status bar and in a box.
    void ShowOpenProblem(const QString& path, bool missing);
    // The window's title: the listed archive's file name, then the program's.
    void UpdateCaption();

    // --- extract ------------------------------------------------------------------
    void mnuExtract1Click(bool openSetup = false);
    void OpenSetupClick();
    // The result box's text (IdoKiiratas) for a count and elapsed seconds.
    static QString ElapsedText(const app::TfrmMain& w, double seconds, double bytesPerSec, int count);

    // --- state, for the window and its tests ----------------------------------------
    TZipTV& Reader() { return *zip_; }
    TEntryListModel* Model() const { return model_; }
    QString CurrentFolder() const { return currentFolder_; }
    const std::vector<TErrorRow>& Errors() const { return errors_; }
    int LastExtractedCount() const { return lastCount_; }
    // Entries of the last extraction that did not come out whole, each with
    // the reason ("name: reason"), and whether it was cancelled.
    QStringList LastFailed() const { return run_.failed; }
    bool LastCancelled() const { return run_.cancelled; }
    // The warning the status bar shows after a read that reported errors
    // (a damaged or truncated archive); empty when the read was clean.
    QString ReadWarning() const { return readWarning_; }
    QString LastResultText() const { return lastResult_; }
    bool Running() const { return running_ != nullptr || reading_; }
    // Made on first use: the settings store exists only after FormCreate.
    TfrmExtract* ExtractDialog();
    TfrmOverwrite* OverwriteDialog() const { return overwrite_; }
    QStringList FilterSpec() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    // The totals line was written (mode 0 or 1).
    void totalsShown();
    void extractFinished(int count);

private:
    QHash<QString, bool> allowed_;
    void BuildWidgets();
    void BuildPopupMenu();
    void Cancel();
    void ClearPane();
    void ReadArchive();
    void ZipTV1Read(std::int64_t offset);
    void AddTreePath(const std::string& folder);
    QTreeWidgetItem* RootNode();
    void FinishTree();
    int NodeKind(QTreeWidgetItem* item) const;
    QString NodeFolder(QTreeWidgetItem* item) const;
    void SelectNode(QTreeWidgetItem* item);
    void ZipTV1Error(TDuvAvimon* sender, const std::string& fileName, const std::string& msg, int code);
    void ShowSimple(const QString& text);
    void ShowPanels();
    bool OpenedFromShellList() const;
    QString SelectedShellPath() const;
    std::function<void()> MakePump(std::function<void()> also = {});
    void WireExtractor(TUnBase& un);
    void IdoKiiratas(const QString& text, int count);
    void ShowReadWarning();
    // An output path as the entry is stored below the run's target folder.
    QString ShownEntryName(const QString& outputPath) const;
    QString runTarget_;
    void AddRecentArchive(const QString& path);
    void HighlightArchives();
    void UpdateSelectionCommands();

    app::TfrmMain* w_;
    std::unique_ptr<TZipTV> zip_;     // ZipTV1
    std::unique_ptr<TZipTV> probe_;   // the window-less reader
    TEntryListModel* model_ = nullptr;
    QTreeView* view_ = nullptr;       // ZipFileView1
    QTreeWidget* tree_ = nullptr;     // Tree
    QListWidget* shell_ = nullptr;    // ZipListView1
    QComboBox* shellCombo_ = nullptr; // ZipTreeView1
    QLineEdit* edit4_ = nullptr;
    QStatusBar* status1_ = nullptr;
    QStatusBar* status2_ = nullptr;
    QLabel* panel1_ = nullptr;
    QLabel* panel2_ = nullptr;
    QLabel* simple_ = nullptr;
    QProgressBar* gauge_ = nullptr;
    QWidget* pnlStatus_ = nullptr;
    QWidget* panel4_ = nullptr;
    app::PTSplitter* s5_ = nullptr;
    QMenu* popup_ = nullptr;
    QMenu* filterMenuA_ = nullptr;
    QMenu* filterMenuC_ = nullptr;
    TfrmExtract* extract_ = nullptr;
    TfrmOverwrite* overwrite_ = nullptr;

    QString shellFolder_;
    bool shellMoved_ = false;
    QString shellFilter_;
    QString currentFolder_;
    QString loaded_;                    // archive whose entries the model holds
    std::vector<std::string> fileSpec_{"*"};
    QStringList filterLines_;
    std::string lastTreeFolder_;
    int lastFolderId_ = -1;
    std::string lastFolderText_;
    bool building_ = false;
    bool reading_ = false;
    bool addAvailable_ = false;
    bool extractAvailable_ = false;
    QElapsedTimer pumpClock_;
    // KV_REPORT_OPEN: time from the open request to the totals line, and the
    // longest stretch the window went without processing its events.
    bool reportOpen_ = false;
    QElapsedTimer openClock_;
    qint64 longestStall_ = 0;
    std::vector<TErrorRow> errors_;

    // Extract run state.
    TUnBase* running_ = nullptr;
    double elapsed_ = 0;
    double bytesPerSec_ = 0;
    // What each entry of the run came to, from the extractor's events: an
    // entry begun (OnBegin) ends good or failed (OnEnd), or fails with an
    // error and no OnEnd (its output could not be made). Entries refused
    // before OnBegin (names the output gate turned away) fail too.
    struct RunState {
        int ok = 0;
        QStringList failed;
        bool cancelled = false;
        bool entryOpen = false;
        QString entryName;
        QString entryReason;
        QString passwordFor;  // the entry whose password was just refused
        QStringList notes;    // errors of the run that belong to no entry
        void Settle() {
            if (entryOpen && !entryReason.isEmpty()) failed << entryName + ": " + entryReason;
            entryOpen = false;
            entryReason.clear();
        }
    };
    RunState run_;
    QString readWarning_;
    QLabel* warning_ = nullptr;
    int lastCount_ = 0;
    QString lastResult_;
    QString setupProgram_;
};

}  // namespace kv::workspace
