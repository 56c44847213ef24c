// TfrmExtract: where and what to extract. The target is the folder shown in
// the dialog's folder list; its history is the "ExtractFolder" recent list.
#pragma once

#include <QDialog>
#include <QStringList>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QListWidget;
class QMenu;
class QPushButton;

namespace kv::app {
class LanguageTable;
}
namespace kv::platform {
class SettingsStore;
}

namespace kv::workspace {

class TfrmExtract : public QDialog {
    Q_OBJECT
public:
    enum Choice { SelectedFiles = 0, CurrentDirectory = 1, DirectoryAndSubfolders = 2, AllFiles = 3 };
    static constexpr int kHistoryMax = 24;

    TfrmExtract(const app::LanguageTable& lang, platform::SettingsStore& settings, QWidget* parent = nullptr);

    // What the pane knows when the dialog opens; the choice rules read it.
    struct Scope {
        bool listEmpty = true;
        bool hasSelection = false;
        bool wholeArchiveNode = false;  // the tree root or the "List view" root is selected
    };
    // Sets every caption from the table and applies the choice rules.
    void Prepare(const Scope& scope, const QString& startFolder);

    QString Folder() const { return folder_; }
    void SetFolder(const QString& folder);
    int ChoiceIndex() const;
    void SetChoice(int choice);
    int DateRule() const;
    bool OriginalStructure() const;
    bool OriginalPath() const;
    bool ResetAttributes() const;
    bool ConfirmOverwrite() const;

    QStringList History() const;

    // Extract (OK) takes the folder typed into the folder box, whether or
    // not Enter was pressed there: an existing folder becomes the target, a
    // new one is created. The dialog stays open when that fails.
    void accept() override;

private:
    bool TakeTypedFolder();
    void ApplyTexts();
    void RadioGroup1Click();
    void FillFolderList();
    void AddToHistory(const QString& folder);
    void ShowHistoryMenu();
    QString QFileDialog_GetFolder();

    const app::LanguageTable& lang_;
    platform::SettingsStore& settings_;
    Scope scope_;
    QString folder_;
    QComboBox* combo_;
    QLabel* label_;
    QListWidget* list_;
    QButtonGroup* choice_;
    QComboBox* date_;
    QCheckBox* structure_;
    QCheckBox* original_;
    QCheckBox* attributes_;
    QCheckBox* confirm_;
    QPushButton* ok_;
    QPushButton* cancel_;
    QMenu* history_;
    class TLastArchive* recent_;  // the list behind history_
    bool adjusting_ = false;
};

}  // namespace kv::workspace
