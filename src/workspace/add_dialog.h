// TfrmAddFiles: what to pack and how, for a new archive or for the archive
// shown in the archive pane. The dialog collects the rows to pack and to
// leave out (each counted on disk with the dialog's attribute filters), the
// archive type, method, folder naming, date rule, switch, password and
// volume size, saves and reopens that job as a ".kvf" work file
// (workspace/addjob.h), and on OK copies it all into a writer (ApplyTo).
//
// Which type buttons are enabled is the format registry's answer
// (FormatCan(type, fcWrite)), so a family whose writer lands later lights
// up without a change here. The methods offered are the distinct methods the
// family's level setting (SetWriterLevel 0 ... 9) gives its writer, in the
// box's fixed order. Encryption is offered where the family can encrypt;
// the AES ciphers stay disabled while no writer writes AES (the ZIP writer
// would write the traditional cipher instead).
#pragma once

#include <QDialog>
#include <QStringList>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/arctype.h"
#include "engine/enums.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QMenu;
class QPushButton;
class QRadioButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace kv {
class TCompBase;
}
namespace kv::app {
class LanguageTable;
}

namespace kv::workspace {

class TfrmAddFiles : public QDialog {
    Q_OBJECT
public:
    // Tags of the type buttons.
    enum TypeTag { tagArj = 1, tagBh, tagCab, tagGZip, tagJar, tagLha, tagTar, tagZip, tagZoo };
    // Texts of the method box in their fixed order, and the methods.
    static const QStringList& MethodNames();
    static TCompressMethod MethodOfName(const QString& name);
    static QString NameOfMethod(TCompressMethod m);
    // The 14 items of the split box.
    static const QStringList& SplitNames();

    TfrmAddFiles(const app::LanguageTable& lang, const QString& programFolder, QWidget* parent = nullptr);
    ~TfrmAddFiles() override;

    // --- before the dialog is shown ---------------------------------------------
    // Adding to an existing archive of the given type.
    void PrepareAdd(const QString& archive, TArcType type);
    // Creating a new archive of that name.
    void PrepareCreate(const QString& archive);
    // Captions from the table and the type choice (run when shown).
    void FormActivate();
    // Rows to start with (files dropped on the entry list): a folder becomes
    // the folder with the mask of edtDirFileSpec.
    void AddPaths(const QStringList& paths);

    // --- helpers used everywhere ------------------------------------------------
    // One space before every group of three digits counted from the right;
    // up to three characters come back unchanged.
    static QString SzamKiir(const QString& digits);
    // The type button chosen by a new archive's name: its upper-cased
    // extension among BH, CAB, LHA, LZH, ZIP, ZOO, GZ, TAR, JAR; anything
    // else is ZIP.
    static int TypeTagForName(const QString& name);
    static TArcType TypeOfTag(int tag, const QString& archiveName = QString());
    static int TagOfType(TArcType t);
    // The writer of a type button; a ZIP that is to be split gets the
    // splitting writer. Null when the registry has no writer for it.
    static std::unique_ptr<TCompBase> MakeCompressor(TArcType type, bool split);
    // Methods a type's writer offers (MethodNames order).
    static std::vector<TCompressMethod> MethodsOf(TArcType type);

    // --- the dialog's state ---------------------------------------------------------
    QString Archive() const { return archive_; }
    bool Adding() const { return adding_; }
    int ChosenTag() const { return chosenTag_; }
    TArcType ChosenType() const { return chosenTag_ ? TypeOfTag(chosenTag_, archive_) : atNA; }
    QStringList IncludeRows() const;
    QStringList ExcludeRows() const;
    // Columns 1 ... 3 of a row (folders, files, bytes), as shown.
    QStringList RowCounts(const QString& text, bool exclude = false) const;
    bool SplitChosen() const;
    int SplitIndex() const;
    bool HasPassword() const { return !password_.empty(); }
    bool Scanning() const { return scanning_; }
    // Longest time the window went without handling its events during the
    // last rescan (milliseconds).
    qint64 LongestScanStall() const { return longestStall_; }

    // --- the Part's handlers ------------------------------------------------------------
    void DefineCompressorClick(int tag);
    void InitializeNewCompressComponent();
    void SetSkipFilesState();
    void SetCompressMethodState();
    void btnAddFilesClick();
    void btnAddDirClick();
    void btnPasswordClick();
    void ckbRecurseDirsClick();
    void BitBtn2Click();
    void BitBtn3Click();
    // Reads a job into the dialog; returns the archive path it names (empty
    // when the file is empty or no job).
    QString KvfOlvas(const QString& path);
    // Writes the job (with the ".bak" copy of an existing file beside it);
    // false when the backup or the write failed (and says so).
    bool SaveJob(const QString& path);
    // Adds one row to the shown list (include or exclude) and counts it.
    void AddRow(const QString& text);
    // Empties both lists.
    void ClearRows();
    // Counts every row of the shown list again.
    void RescanRows();

    // Copies the choices into a writer (btnOKClick's copy).
    void ApplyTo(TCompBase& writer) const;

    void accept() override;
    void reject() override;

protected:
    void showEvent(QShowEvent* e) override;

private:
    void BuildWidgets();
    void ApplyTexts();
    void ShowEditList();
    void UpdateButtons();
    QTreeWidget* ShownList() const;
    QTreeWidgetItem* NewRow(QTreeWidget* list, const QString& text);
    void CountRow(QTreeWidgetItem* row);
    void DeleteSelectedRows();
    void DeleteAllRows();
    TztvFileAttributes IncludeSet() const;
    TztvFileAttributes ExcludeSet() const;
    void AttributeBoxClicked();
    QString AskPassword(int title, int prompt, const char* name, bool& cancelled);

    const app::LanguageTable& lang_;
    QString programFolder_;
    QString archive_;
    bool adding_ = false;
    TArcType addType_ = atNA;
    int chosenTag_ = 0;
    bool defining_ = false;
    std::string password_;
    QString lastJobFolder_;
    bool scanning_ = false;
    bool rescanAgain_ = false;
    std::atomic<bool> scanCancel_{false};
    qint64 longestStall_ = 0;
    bool sized_ = false;
    // The current compressor's defaults for the chosen type.
    std::unique_ptr<TCompBase> compressor_;

    QTreeWidget* lstFileSpec_;
    QTreeWidget* lstExcludeSpec_;
    QGroupBox* rgEditList_;
    QRadioButton* rbEditAdd_;
    QRadioButton* rbEditExclude_;
    QGroupBox* filterGroup_;
    QLineEdit* edtDirFileSpec_;
    QPushButton* btnAddFiles_;
    QPushButton* btnAddDir_;
    QPushButton* button1_;
    QMenu* listMenu_;
    QComboBox* comboBox1_;
    QGroupBox* rgDeflateType_;
    QButtonGroup* deflateButtons_;
    QComboBox* comboBox2_;
    QComboBox* comboBox3_;
    QCheckBox* ckbRecurseDirs_;
    QCheckBox* ckbEncryptHeaders_;
    QGroupBox* groupBox2_;
    QGroupBox* groupBox1_;
    QCheckBox* include_[5];
    QCheckBox* exclude_[5];
    QGroupBox* rgSwitch_;
    QButtonGroup* switchButtons_;
    QPushButton* btnPassword_;
    QGroupBox* radioGroup1_;
    QButtonGroup* cipherButtons_;
    QComboBox* comboBox4_;
    QGroupBox* typeGroup_;
    QButtonGroup* typeButtons_;
    QPushButton* btnOK_;
    QPushButton* btnClose_;
    QPushButton* bitBtn2_;
    QPushButton* bitBtn3_;
};

}  // namespace kv::workspace
