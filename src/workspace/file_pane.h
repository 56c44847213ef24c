// A file pane of the main window: folder box, tool bar with the view-style
// button (and, on the archive side, the filter button), the shell list and
// the status bar. There are two: the archive-side pane above the archive
// pane (ZipListView1, whose selection opens archives there) and the
// file-side pane beside it (ZipListView11).
//
// The archive-side pane lists folders already; the file-side pane keeps its
// controls empty and disabled until file browsing is built.
#pragma once

#include <QStringList>
#include <functional>

#include "app/pane.h"

class QComboBox;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QStatusBar;
class QToolBar;
class QToolButton;

namespace kv::app {
class TViewStyleButton;
}

namespace kv::workspace {

class TFilePane : public app::TPane {
    Q_OBJECT
public:
    enum Side { ArchiveSide, FileSide };
    TFilePane(app::TPaneHost& host, Side side, QWidget* parent);

    QListWidget* List() const { return list_; }
    QToolBar* ToolBar() const { return toolBar_; }
    QStatusBar* StatusBar() const { return status_; }

    // --- the folder shown ----------------------------------------------------
    // Lists a folder: its folders first, then the files that pass the name
    // filter, each by name without regard to case. Not a folder: nothing.
    void ShowFolder(const QString& folder);
    QString ShellFolder() const { return folder_; }
    // True once the list showed another folder than the first one.
    bool ShellFolderChanged() const { return moved_; }
    // Shows the file's folder and selects the file, without the selection
    // reaching selectionChanged (nothing is opened by it).
    void SelectPath(const QString& path);
    // The path of the single selected row; empty for none or several.
    QString SelectedPath() const;
    int SelectedCount() const;

    // --- options the window's menus set ---------------------------------------
    void SetShowHidden(bool on) { showHidden_ = on; }
    // Archives among the rows are shown bold and underlined while on; on a
    // removable drive only when removableToo. isArchive decides what is one.
    void SetArchiveTest(std::function<bool(const QString&)> isArchive) { isArchive_ = std::move(isArchive); }
    void SetArchiveMarking(bool on, bool removableToo);
    void HighlightArchives();

    // --- filter (menu A on the archive side) -----------------------------------
    // The lines of "filter.txt" ("caption|masks"); empty when the file is
    // missing or not a filter file, which hides the filter button.
    void SetFilterLines(const QStringList& lines);
    void SzuroMenu1Click(int line);
    QString NameFilter() const { return filter_; }

    // --- view style ---------------------------------------------------------------
    int ViewStyle() const;
    void SetViewStyle(int style);

    void LanguageChanged() override;
    void BusyChanged(bool busy) override;

signals:
    // The user changed the selection of the list.
    void selectionChanged();
    // The list now shows this folder (the recent-folder lists take it).
    void folderShown(const QString& folder);

private:
    void ShowSelectionStatus();

    const Side side_;
    QComboBox* combo_ = nullptr;
    QToolBar* toolBar_ = nullptr;
    app::TViewStyleButton* view_ = nullptr;
    QListWidget* list_ = nullptr;
    QStatusBar* status_ = nullptr;
    QToolButton* filterButton_ = nullptr;
    QMenu* filterMenu_ = nullptr;
    QStringList filterLines_;

    QString folder_;
    bool moved_ = false;
    QString filter_;
    bool showHidden_ = false;
    bool markArchives_ = false;
    bool markOnRemovable_ = false;
    std::function<bool(const QString&)> isArchive_;
};

}  // namespace kv::workspace
