// The archive pane of the main window: its tool bar ToolBar4, the folder
// tree Tree and the entry list ZipFileView1 in PTSplitter5, the progress
// panel and the totals line in StatusBar1, the reader ZipTV1 that fills
// them, the enabling of the archive commands, the entry-list filter, and the
// extract command with its dialogs.
//
// The pane opens what is selected in the archive-side file pane and marks
// the archives there. It offers the Archive menu's commands to the window
// by the menu items' names (mnuExtract1, mnuRefresh1, ...).
#pragma once

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/pane.h"
#include "engine/arctype.h"
#include "workspace/error_window.h"
#include "workspace/replace_dialog.h"

class QAction;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QProgressBar;
class QStatusBar;
class QToolBar;
class QTreeView;
class QTreeWidget;
class QTreeWidgetItem;

namespace kv {
class TCompBase;
class TDuvAvimon;
class TUnBase;
class TZipTV;
}  // namespace kv

namespace kv::app {
class LanguageTable;
class PTSplitter;
class TViewStyleButton;
}

namespace kv::workspace {

class TEntryListModel;
class TFilePane;
class TfrmAddFiles;
class TfrmExtract;
class TfrmOverwrite;
class TfrmUUEncode;

// Kinds of tree nodes (their state index).
enum TreeNodeKind { nkRoot = 1, nkUncRoot = 2, nkDrive = 3, nkFolder = 4, nkNoDirectory = 5, nkListView = 6 };

class TArchivePane : public app::TPane {
    Q_OBJECT
public:
    TArchivePane(app::TPaneHost& host, TFilePane* archiveSide, QWidget* parent);
    ~TArchivePane() override;

    // --- what the window routes here ---------------------------------------------
    QStringList Commands() const override;
    bool CommandEnabled(const QString& name) const override;
    bool CommandChecked(const QString& name) const override;
    void RunCommand(const QString& name, bool checked) override;
    void LanguageChanged() override;
    void BusyChanged(bool busy) override;
    void Cancel() override;
    // The window-less reader: is the file an archive of a listable type?
    bool IsListableArchive(const QString& path) const;
    void OpenArchive(const QString& path);
    // The entry-list filter (menu C) from the lines of "filter.txt"; empty
    // lines hide the filter button and panel 2.
    void SetFilterLines(const QStringList& lines);
    int ViewStyle() const;
    void SetViewStyle(int style);
    // No folder tree until an archive shows one: at start-up, after a
    // close and after an open that found no archive.
    void HideFolderTree();
    // The pane was dragged open: it shows what the archive-side list selects.
    void FillFromArchiveSide();

    // --- the archive-side list's selection ----------------------------------------
    void ZipListView1SelectItem();

    // --- listing ------------------------------------------------------------------
    void Edit4Change();
    // The path is taken by value: callers pass the pane's own archive name,
    // which the re-read clears before it opens the file again. keepOem: the
    // OEM tick stays as the user set it instead of following the type.
    void RefreshList(QString path, bool keepOem = false);
    void DisplayTotals(int mode);
    void EnableMenus();
    // What the enabling rules allow for a command, whether or not the
    // engine can do it for the type shown (the window enables a command
    // only when both say so).
    bool CommandAllowed(const QString& name) const { return allowed_.value(name, false); }
    void TreeChange();
    void SzuroMenu3Click(int line);
    void SelectAllClick();
    void UnselectAllClick();
    void InvertSelectionClick();
    void OEMClick(bool translate);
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
    static QString ElapsedText(const app::LanguageTable& lang, double seconds, double bytesPerSec, int count);

    // --- create and add (add_command.cpp) --------------------------------------------
    void mnuNew1Click();
    // dropped: paths dropped on the entry list, which become the only rows.
    void mnuAddFiles1Click(const QStringList& dropped = {});
    // The writer's type for the archive shown; false (said why, or silent
    // for a type without a writer of its own) when it cannot be added to.
    bool DefineCompressComponent(TArcType& type);
    // A ".kvf" job named on the command line: loaded into the add dialog
    // (its rows wait there for the next create or add), and the archive it
    // names is shown in a box.
    void KvfOpen(const QString& path);
    TfrmAddFiles* AddDialog();
    // What the last create or add run came to: entries written, files that
    // failed ("name: reason"), cancelled, and the result box's text.
    int LastPackedCount() const { return packed_.count; }
    QStringList LastPackFailed() const { return packed_.failed; }
    bool LastPackCancelled() const { return packed_.cancelled; }
    // The longest the window went without handling its events in the last
    // run (ms).
    qint64 LastPackStall() const { return packed_.longestStall; }
    TReplaceMemory& ReplaceMemory() { return replace_; }

    // --- delete (delete_command.cpp) ---------------------------------------------------
    void mnuDelete1Click();
    // The stored names of the selected rows, in list order, each once.
    QStringList SelectedEntryNames() const;
    // Entries of the last listing that no filter narrowed (-1: none yet).
    int RememberedEntryCount() const { return remembered_; }
    int LastDeletedCount() const { return lastDeleted_; }

    // --- test (test_command.cpp) ---------------------------------------------------------
    void SpeedButton32Click();
    // "Kestrova_test.txt" in the work folder.
    QString TestReportPath() const;
    // The last report's lines as saved.
    QStringList LastReport() const { return lastReport_; }
    bool LastTestCancelled() const { return testCancelled_; }

    // --- UU / XX (uu_command.cpp) -------------------------------------------------------
    void mnuUUEncode1Click();
    TfrmUUEncode* UUEncodeDialog();
    // The files the last encoding wrote.
    QStringList LastEncoded() const { return lastEncoded_; }
    // Decodes an encoded file into the work folder; the decoded file when
    // it is an archive of a listed type, else empty (the encoded file is
    // then listed as it is).
    QString DoUueDecode(const QString& encoded);
    // The archive shown was decoded from the encoded file the list selects.
    bool UuDecoded() const { return uuFlag_; }

    // --- self-extractor (sfx_command.cpp) -----------------------------------------------
    void EXEfjlksztse1Click();
    // 0: the archive serves as it is; otherwise it is to be converted first
    // (1: absolute names, 2: names outside the common characters; types
    // without a stub of their own one more), decided from every entry name.
    static int SfxConversionLevel(TArcType type, const QStringList& names);
    // The type a conversion before making the program writes.
    static TArcType SfxConversionType(TArcType type);
    // The program the last run made (empty: none).
    QString LastSfx() const { return lastSfx_; }
    // The work archive the last run converted into first (empty: none).
    QString LastConverted() const { return lastConverted_; }

    // --- search (search_command.cpp) ----------------------------------------------------
    // Lists exactly the entries whose decompressed bytes hold Edit1's text.
    void ToolButton27Click();
    // Back to the listing the search replaced (Enter on an empty box).
    void EndSearch();
    bool SearchMode() const { return searchMode_; }
    QStringList LastMatches() const { return lastMatches_; }

    // --- state, for the window and its tests ----------------------------------------
    TZipTV& Reader() { return *zip_; }
    TEntryListModel* Model() const { return model_; }
    QString CurrentFolder() const { return currentFolder_; }
    const std::deque<TErrorRow>& Errors() const { return errors_; }
    int LastExtractedCount() const { return lastCount_; }
    // Entries of the last extraction that did not come out whole, each with
    // the reason ("name: reason"), and whether it was cancelled.
    QStringList LastFailed() const { return run_.failed; }
    bool LastCancelled() const { return run_.cancelled; }
    // The warning the status bar shows after a read that reported errors
    // (a damaged or truncated archive); empty when the read was clean.
    QString ReadWarning() const { return readWarning_; }
    QString LastResultText() const { return lastResult_; }
    bool Running() const { return running_ != nullptr || reading_ || writing_ != nullptr || other_ != nullptr; }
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
    // A create or add run ended with count entries written.
    void packFinished(int count);
    // A delete ended with count entries removed (every entry: the archive
    // went to the trash).
    void deleteFinished(int count);
    void testFinished(int good, int bad);
    void encodeFinished(int count);
    void sfxFinished(bool made);
    // A search ended with count matching entries (-1: stopped).
    void searchFinished(int count);
    // ZipTV1Error: an archive component reported an error (the window's
    // error list takes it).
    void errorReported(const kv::workspace::TErrorRow& row);

private:
    QHash<QString, bool> allowed_;
    // The Archive menu's commands as the window shows them.
    QHash<QString, bool> enabled_;
    void BuildWidgets();
    void BuildPopupMenu();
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
    void TidyStatusBar();
    bool OpenedFromShellList() const;
    QString SelectedShellPath() const;
    // The pane's height in its splitter (0 when the splitter hides it).
    int ShownHeight() const;
    std::function<void()> MakePump(std::function<void()> also = {});
    void WireExtractor(TUnBase& un);
    void IdoKiiratas(const QString& text, int count);
    void ShowReadWarning();
    // An output path as the entry is stored below the run's target folder.
    QString ShownEntryName(const QString& outputPath) const;
    QString runTarget_;
    // Create and add.
    void WireCompressor(TCompBase& w);
    // Runs the writer in busy mode; the number of entries written.
    int RunCompressor(TCompBase& w);
    void ShowPackResult(bool creating, const QString& archive, bool made = true);
    bool PathOnFloppyReady(const QString& path);
    TfrmAddFiles* addDialog_ = nullptr;
    TCompBase* writing_ = nullptr;
    TReplaceMemory replace_;
    QWidget* checkBox2_ = nullptr;
    struct PackState {
        int count = 0;
        QStringList failed;
        QStringList notes;
        bool cancelled = false;
        int errorsBefore = 0;
        qint64 longestStall = 0;
    };
    PackState packed_;
    void AddRecentArchive(const QString& path);
    // Delete.
    void RememberEntryCount();
    int remembered_ = -1;
    QString rememberedFor_;
    int lastDeleted_ = 0;
    // Test, and the other runs Abort reaches (tester, encoder, decoder).
    TDuvAvimon* other_ = nullptr;
    int lastReportLine_ = 7;
    int testGood_ = 0, testBad_ = 0;
    bool testCancelled_ = false;
    QStringList lastReport_;
    TfrmUUEncode* uuDialog_ = nullptr;
    QStringList lastEncoded_;
    bool uuFlag_ = false;
    QString lastSfx_;
    QString lastConverted_;
    void InstallSearchBox();
    bool searchMode_ = false;
    bool searching_ = false;
    QSet<QString> searchNames_;
    std::vector<std::string> searchSaved_, searchSpec_;
    QString searchPanel_;
    QStringList lastMatches_;
    void UpdateSelectionCommands();
    void SetCommand(const char* name, bool on);

    TFilePane* side_;                 // the archive-side file pane
    std::unique_ptr<TZipTV> zip_;     // ZipTV1
    std::unique_ptr<TZipTV> probe_;   // the window-less reader
    TEntryListModel* model_ = nullptr;
    QToolBar* toolBar_ = nullptr;     // ToolBar4
    app::TViewStyleButton* viewButton_ = nullptr;
    QLineEdit* edit1_ = nullptr;      // the search box
    QAction* find_ = nullptr;         // ToolButton27
    QAction* filterButton_ = nullptr; // ToolButton19
    QTreeView* view_ = nullptr;       // ZipFileView1
    QTreeWidget* tree_ = nullptr;     // Tree
    QLineEdit* edit4_ = nullptr;
    QStatusBar* status1_ = nullptr;
    QLabel* panel1_ = nullptr;
    QLabel* panel2_ = nullptr;
    QLabel* simple_ = nullptr;
    QProgressBar* gauge_ = nullptr;
    QWidget* pnlStatus_ = nullptr;
    QWidget* panel4_ = nullptr;
    app::PTSplitter* s5_ = nullptr;
    QMenu* popup_ = nullptr;
    QMenu* filterMenuC_ = nullptr;
    TfrmExtract* extract_ = nullptr;
    TfrmOverwrite* overwrite_ = nullptr;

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
    std::deque<TErrorRow> errors_;  // newest first

    // Extract run state.
    TUnBase* running_ = nullptr;
    double elapsed_ = 0;
    double bytesPerSec_ = 0;
    // What each entry of the run came to, from the extractor's events: an
    // entry begun (OnBegin) ends good or failed (OnEnd), or fails with an
    // error and no OnEnd (its output could not be made). Entries refused
    // before OnBegin (names the output gate turned away, entries whose data
    // cannot be reached) fail too.
    struct RunState {
        int ok = 0;
        QStringList failed;
        bool cancelled = false;
        bool entryOpen = false;
        QString entryName;
        QString entryReason;
        QString passwordFor;  // the entry whose password was just refused
        QStringList notes;    // errors of the run that belong to no entry
        QString looseReason;  // the last of them: why an entry that ends unbegun failed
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
