/*
 * Builds and runs the dialog that collects what to pack into a new or existing archive: type,
 * method, attributes, folder naming, date rule, password, split size and two lists of path masks,
 * one to include and one to exclude. Static tables map method names, type buttons and attribute
 * boxes to engine values. Choosing a type runs DefineCompressorClick, which makes a fresh writer
 * through MakeCompressor and loads the controls from its defaults in
 * InitializeNewCompressComponent. Every added row is counted by a file scan that pumps events, and
 * RescanRows recounts all rows, using scanning_ and rescanAgain_ to handle re-entry. Rows can be
 * saved to and loaded from .kvf job files, ApplyTo copies the settings onto a writer, and
 * FormActivate must follow PrepareAdd or PrepareCreate because it reads archive_, adding_ and
 * addType_.
 */
#include "workspace/add_dialog.h"

#include <algorithm>

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSaveFile>
#include <QScreen>
#include <QShowEvent>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/accessible_names.h"
#include "app/language.h"
#include "app/pane.h"
#include "engine/compress.h"
#include "engine/filescan.h"
#include "engine/format_registry.h"
#include "formats/zip/zipsplitter.h"
#include "workspace/addjob.h"

namespace kv::workspace {

namespace {

// Milliseconds a scan may run between event pumps in CountRow. Pump calls that come sooner return
// at once, so the window stays responsive without processing events after every file.
constexpr int kPumpMs = 50;
// Index 1 in kAttrs is the Hidden entry. CountRow and ApplyTo read the include box at this index
// to decide whether hidden directories are entered.
constexpr int kHiddenIndex = 1;  // of the attribute boxes

// Pairs the text shown in the method combo with its engine value. MethodNames, MethodOfName,
// NameOfMethod and MethodsOf all walk kMethods, so this order is the order in which methods appear
// in the combo.
struct MethodSpec {
    const char* name;
    TCompressMethod method;
};
constexpr MethodSpec kMethods[] = {{"Store", cmStore},     {"Deflate", cmDeflate}, {"Fuse", cmFuse},
                                   {"Frozen5", cmFrozen5}, {"Frozen6", cmFrozen6}, {"MsZip", cmMsZip},
                                   {"Quantum", cmQuantum}, {"Lzx", cmLzx},         {"Tarred", cmTarred},
                                   {"GzipTar", cmTarGzip}};

// The attribute boxes: name, caption, attribute.
struct AttrSpec {
    const char* name;
    const char* caption;
    TztvFileAttribute attr;
};
// The order here fixes include_[i] and exclude_[i]. IncludeSet, ExcludeSet and
// InitializeNewCompressComponent index both arrays with the same i, and kHiddenIndex relies on
// Hidden being second.
constexpr AttrSpec kAttrs[5] = {{"ckbArchive", "Archive", fsArchive},
                                {"ckbHidden", "Hidden", fsHidden},
                                {"ckbZeroAttr", "Zero attribute", fsZeroAttr},
                                {"ckbReadOnly", "ReadOnly", fsReadOnly},
                                {"ckbSysFile", "SysFile", fsSysFile}};

// A type radio button: its object name, its caption, and the tag that serves both as the button's
// id in typeButtons_ and as the key for TypeOfTag.
struct TypeSpec {
    const char* name;
    const char* caption;
    int tag;
};
// Buttons are built in this order. ARJ and ZOO are still added to the group but are hidden and
// disabled in BuildWidgets, so only seven take a place in the grid.
constexpr TypeSpec kTypes[] = {{"rbArj", "ARJ", TfrmAddFiles::tagArj}, {"rbBh", "BH", TfrmAddFiles::tagBh},
                               {"rbCab", "CAB", TfrmAddFiles::tagCab}, {"rbGZip", "GZIP", TfrmAddFiles::tagGZip},
                               {"rbJar", "JAR", TfrmAddFiles::tagJar}, {"rbLha", "LHA", TfrmAddFiles::tagLha},
                               {"rbTar", "TAR", TfrmAddFiles::tagTar}, {"rbZip", "ZIP", TfrmAddFiles::tagZip},
                               {"rbZoo", "ZOO", TfrmAddFiles::tagZoo}};

// The nominal level of a deflate type, for families that take levels.
int LevelOf(TDeflateType d) {
    // Super fast maps to 1, fast to 3 and normal to 6; dtDeflateX and any other value fall to 9.
    // ApplyTo passes the result to SetWriterLevel, or 0 instead when Store is chosen.
    switch (d) {
        case dtDeflateS: return 1;
        case dtDeflateF: return 3;
        case dtDeflateN: return 6;
        default: return 9;
    }
}

// Methods whose strength the deflate-type group sets.
bool DeflateLike(TCompressMethod m) { return m == cmDeflate || m == cmTarGzip || m == cmMsZip; }

// Stores a language-table message number in the dynamic "Tag" property. ApplyTexts later finds
// every child with a non-zero Tag and sets its caption from that message.
void SetTag(QObject* o, int tag) { o->setProperty("Tag", tag); }

}  // namespace

// Built once on the first call from kMethods and kept for the rest of the program, so every caller
// gets the same list in table order.
const QStringList& TfrmAddFiles::MethodNames() {
    static const QStringList names = [] {
        QStringList l;
        for (const auto& m : kMethods) l << m.name;
        return l;
    }();
    return names;
}

TCompressMethod TfrmAddFiles::MethodOfName(const QString& name) {
    // Exact, case-sensitive match against the table names. An unknown name yields cmDeflate, and
    // so does the empty text of an empty combo.
    for (const auto& m : kMethods)
        if (name == QLatin1String(m.name)) return m.method;
    return cmDeflate;
}

QString TfrmAddFiles::NameOfMethod(TCompressMethod method) {
    // A method missing from kMethods gives an empty string. InitializeNewCompressComponent's
    // findText then finds no match and the combo falls back to its first entry.
    for (const auto& m : kMethods)
        if (m.method == method) return m.name;
    return {};
}

const QStringList& TfrmAddFiles::SplitNames() {
    // ApplyTo's split switch reads the index into this list, so the entries must keep their order.
    // Index 0 means no split.
    static const QStringList names = {"No Split",           "1.00 MB - E-mail",   "1.20 MB - Floppy",
                                      "1.44 MB - Floppy",   "2.00 MB - E-mail",   "2.88 MB - Floppy",
                                      "3.00 MB - E-mail",   "4.00 MB - E-mail",   "5.00 MB - E-mail",
                                      "10.0 MB - E-mail",   "100  MB - ZipDisk",  "250  MB - ZipDisk",
                                      "650  MB - CDRom",    "700  MB - CDRom"};
    return names;
}

QString TfrmAddFiles::SzamKiir(const QString& digits) {
    // Inserts a space every three characters from the right, working leftward so that earlier
    // inserts don't shift later positions. Example: "1234567" has size 7, so spaces go in at 4 and
    // then at 1, giving "1 234 567". Strings of three or fewer characters come back unchanged.
    if (digits.size() <= 3) return digits;
    QString out = digits;
    for (qsizetype i = out.size() - 3; i > 0; i -= 3) out.insert(i, ' ');
    return out;
}

int TfrmAddFiles::TypeTagForName(const QString& name) {
    // Only the extension after the last dot of the file name counts, not the folder, upper-cased.
    // So "a.tar.gz" gives GZ, and "/x.y/file" has no extension. A name with no dot, or an
    // extension missing from the table (ARJ among them), gives tagZip.
    const QString base = QFileInfo(name).fileName();
    const int dot = int(base.lastIndexOf('.'));
    if (dot < 0) return tagZip;
    const QString ext = base.mid(dot + 1).toUpper();
    static const struct { const char* ext; int tag; } kLookup[] = {
        {"BH", tagBh},   {"CAB", tagCab}, {"LHA", tagLha}, {"LZH", tagLha}, {"ZIP", tagZip},
        {"ZOO", tagZoo}, {"GZ", tagGZip}, {"TAR", tagTar}, {"JAR", tagJar}};
    for (const auto& e : kLookup)
        if (ext == QLatin1String(e.ext)) return e.tag;
    return tagZip;
}

TArcType TfrmAddFiles::TypeOfTag(int tag, const QString& archiveName) {
    // LHA and LZH share one button; an archive name ending in .lzh picks atLzh. Any unknown tag,
    // including 0, becomes atZip.
    switch (tag) {
        case tagArj: return atArj;
        case tagBh: return atBh;
        case tagCab: return atCab;
        case tagGZip: return atGZip;
        case tagJar: return atJar;
        case tagLha: return archiveName.endsWith(".lzh", Qt::CaseInsensitive) ? atLzh : atLha;
        case tagTar: return atTar;
        case tagZoo: return atZoo;
        default: return atZip;
    }
}

int TfrmAddFiles::TagOfType(TArcType t) {
    // The reverse of TypeOfTag, which folds self-extracting ZIP and JAR into their buttons. ARJ
    // and every other unlisted type give 0, which FormActivate treats as having no button to
    // select.
    switch (t) {
        case atBh: return tagBh;
        case atCab: return tagCab;
        case atGZip: return tagGZip;
        case atJar: case atJarExe: return tagJar;
        case atLha: case atLzh: return tagLha;
        case atTar: return tagTar;
        case atZip: case atZipExe: return tagZip;
        case atZoo: return tagZoo;
        default: return 0;
    }
}

std::unique_ptr<TCompBase> TfrmAddFiles::MakeCompressor(TArcType type, bool split) {
    // Returns null when the registry says the type can't be written. When a split is asked for and
    // the type can write split archives, a TZipSplitter is made instead of the type's own writer.
    if (!FormatCan(type, fcWrite)) return nullptr;
    std::unique_ptr<TCompBase> w;
    if (split && FormatCan(type, fcWrite | fcSplit))
        w = std::make_unique<TZipSplitter>();
    else
        w = CreateWriter(type);
    if (!w) return nullptr;
    // The window's LHA writer packs with -lh5-.
    if (type == atLha || type == atLzh) w->CompressMethod = cmFrozen5;
    return w;
}

// Finds which methods a type's writer can use by probing. It records the default method, then
// makes a fresh writer for each level from 0 to 9, lets SetWriterLevel set it, and notes the
// resulting method. Seen methods are listed once each in kMethods order; a type that can't be
// written gives an empty list and therefore an empty combo.
std::vector<TCompressMethod> TfrmAddFiles::MethodsOf(TArcType type) {
    std::vector<TCompressMethod> found;
    auto w = MakeCompressor(type, false);
    if (!w) return found;
    // One flag per enum value, so a method that several levels produce is listed only once.
    bool seen[256] = {};
    seen[w->CompressMethod] = true;
    for (int level = 0; level <= 9; ++level) {
        // A fresh writer for each level, so one level's settings can't carry into the next probe.
        auto probe = MakeCompressor(type, false);
        SetWriterLevel(type, *probe, level);
        seen[probe->CompressMethod] = true;
    }
    for (const auto& m : kMethods)
        if (seen[m.method]) found.push_back(m.method);
    return found;
}

// ---------------------------------------------------------------- widgets

TfrmAddFiles::TfrmAddFiles(const app::LanguageTable& lang, const QString& programFolder, QWidget* parent)
    : QDialog(parent), lang_(lang), programFolder_(programFolder) {
    setObjectName("frmAddFiles");
    BuildWidgets();
}

// Sets the flag a running scan polls through CancelFlag, so a scan in progress stops and CountRow
// returns without touching its row.
TfrmAddFiles::~TfrmAddFiles() { scanCancel_ = true; }

// Creates every control as a child of the dialog, gives each its object name and Tag message
// number, wires the signals, and lays out the list side on the left, the options on the right and
// the button row at the bottom. Captions that come from a Tag stay empty until ApplyTexts runs.
void TfrmAddFiles::BuildWidgets() {
    auto* top = new QGridLayout(this);

    // Left: the edit-list choice, the two lists and their buttons.
    rgEditList_ = new QGroupBox(this);
    rgEditList_->setObjectName("rgEditList");
    SetTag(rgEditList_, 369);
    auto* el = new QHBoxLayout(rgEditList_);
    rbEditAdd_ = new QRadioButton(rgEditList_);
    rbEditAdd_->setObjectName("rgEditList_Add");
    SetTag(rbEditAdd_, 378);
    rbEditExclude_ = new QRadioButton(rgEditList_);
    rbEditExclude_->setObjectName("rgEditList_Exclude");
    SetTag(rbEditExclude_, 379);
    // Add is the starting list, which matches lstExcludeSpec_ being hidden below.
    rbEditAdd_->setChecked(true);
    el->addWidget(rbEditAdd_);
    el->addWidget(rbEditExclude_);
    // toggled fires on the Add button both when it becomes checked and when it becomes unchecked,
    // so this one connection covers switching in either direction.
    connect(rbEditAdd_, &QRadioButton::toggled, this, [this] { ShowEditList(); });

    filterGroup_ = new QGroupBox(this);
    filterGroup_->setObjectName("GroupBox3");
    SetTag(filterGroup_, 368);
    auto* fl = new QHBoxLayout(filterGroup_);
    // The mask starts as *.*. AddPaths and both add buttons fall back to the same mask when the
    // field is emptied.
    edtDirFileSpec_ = new QLineEdit("*.*", filterGroup_);
    edtDirFileSpec_->setObjectName("edtDirFileSpec");
    fl->addWidget(edtDirFileSpec_);

    // Both lists share this setup: four columns (path, then the folder, file and size counts that
    // CountRow fills), multi-select, and one context menu whose actions work on whichever list
    // ShownList returns.
    auto makeList = [this](const char* name) {
        auto* l = new QTreeWidget(this);
        l->setObjectName(name);
        l->setColumnCount(4);
        l->setRootIsDecorated(false);
        l->setSelectionMode(QAbstractItemView::ExtendedSelection);
        l->setContextMenuPolicy(Qt::CustomContextMenu);
        // The path reads in full where it can, cut in the middle where not;
        // the counts take what they need.
        l->header()->setStretchLastSection(false);
        l->header()->setSectionResizeMode(0, QHeaderView::Stretch);
        for (int c = 1; c <= 3; ++c) l->header()->setSectionResizeMode(c, QHeaderView::ResizeToContents);
        l->setTextElideMode(Qt::ElideMiddle);
        // Narrow enough for the dialog to fit an 800-pixel screen; it opens
        // wider where the screen has room (showEvent).
        l->setMinimumSize(300, 160);
        // listMenu_ is created further down, but a list can only emit this signal after
        // BuildWidgets has finished, so the pointer is set by the time the lambda runs.
        connect(l, &QWidget::customContextMenuRequested, this,
                [this, l](const QPoint& p) { listMenu_->popup(l->viewport()->mapToGlobal(p)); });
        connect(l, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateButtons(); });
        return l;
    };
    lstFileSpec_ = makeList("lstFileSpec");
    lstExcludeSpec_ = makeList("lstExcludeSpec");
    lstExcludeSpec_->hide();

    listMenu_ = new QMenu(this);
    listMenu_->setObjectName("PopupMenu1");
    QAction* delSel = listMenu_->addAction(QString());
    delSel->setObjectName("DeleteSelected1");
    SetTag(delSel, 355);
    connect(delSel, &QAction::triggered, this, [this] { DeleteSelectedRows(); });
    QAction* delAll = listMenu_->addAction(QString());
    delAll->setObjectName("DeleteAll1");
    SetTag(delAll, 356);
    connect(delAll, &QAction::triggered, this, [this] { DeleteAllRows(); });

    auto* listButtons = new QHBoxLayout;
    btnAddFiles_ = new QPushButton(this);
    btnAddFiles_->setObjectName("btnAddFiles");
    SetTag(btnAddFiles_, 375);
    btnAddDir_ = new QPushButton(this);
    btnAddDir_->setObjectName("btnAddDir");
    SetTag(btnAddDir_, 374);
    button1_ = new QPushButton(this);
    button1_->setObjectName("Button1");
    SetTag(button1_, 376);
    connect(btnAddFiles_, &QPushButton::clicked, this, &TfrmAddFiles::btnAddFilesClick);
    connect(btnAddDir_, &QPushButton::clicked, this, &TfrmAddFiles::btnAddDirClick);
    // Does the same as the menu's delete-selected action, on the list currently shown.
    connect(button1_, &QPushButton::clicked, this, [this] { DeleteSelectedRows(); });
    listButtons->addWidget(btnAddFiles_);
    listButtons->addWidget(btnAddDir_);
    listButtons->addWidget(button1_);
    listButtons->addStretch();

    auto* left = new QVBoxLayout;
    auto* leftTop = new QHBoxLayout;
    leftTop->addWidget(rgEditList_, 1);
    leftTop->addWidget(filterGroup_);
    left->addLayout(leftTop);
    left->addWidget(lstFileSpec_, 1);
    left->addWidget(lstExcludeSpec_, 1);
    left->addLayout(listButtons);

    // Right: type, options, attributes, switch, password, split.
    typeGroup_ = new QGroupBox(this);
    typeGroup_->setObjectName("GroupBox4");
    auto* tl = new QGridLayout(typeGroup_);
    // The button id is the type tag. idClicked therefore passes the tag straight to
    // DefineCompressorClick, and button(tag) finds a type's button.
    typeButtons_ = new QButtonGroup(this);
    typeButtons_->setExclusive(true);
    int col = 0, row = 0;
    for (const TypeSpec& t : kTypes) {
        auto* rb = new QRadioButton(t.caption, typeGroup_);
        rb->setObjectName(t.name);
        rb->setProperty("TypeTag", t.tag);
        typeButtons_->addButton(rb, t.tag);
        // ARJ and ZOO stay in the group, so button(tag) still returns them, but hidden and
        // disabled they can't be chosen. FormActivate also enables only buttons visible to the
        // dialog.
        if (t.tag == tagArj || t.tag == tagZoo) {
            rb->hide();
            rb->setEnabled(false);
            continue;
        }
        tl->addWidget(rb, row, col);
        // Four buttons per grid row: after the fourth, the column wraps to 0 and the row advances.
        if (++col == 4) col = 0, ++row;
    }
    connect(typeButtons_, &QButtonGroup::idClicked, this, [this](int tag) { DefineCompressorClick(tag); });

    auto* opts = new QGridLayout;
    // Each label gets a Tag for its caption and a buddy, so that its mnemonic moves focus to the
    // control it names.
    auto label = [this](const char* name, int tag, QWidget* buddy) {
        auto* l = new QLabel(this);
        l->setObjectName(name);
        SetTag(l, tag);
        l->setBuddy(buddy);
        return l;
    };
    comboBox1_ = new QComboBox(this);
    comboBox1_->setObjectName("ComboBox1");
    // Changing the method enables or disables the deflate-type group.
    connect(comboBox1_, &QComboBox::currentIndexChanged, this, [this] { SetCompressMethodState(); });
    comboBox2_ = new QComboBox(this);
    comboBox2_->setObjectName("ComboBox2");
    // Each entry's index is used as a TStoredDirNames value: DefineCompressorClick sets sdAbsolute
    // and sdNone by index, and ApplyTo casts the current index back.
    for (const char* t : kStoredDirTexts) comboBox2_->addItem(t);
    comboBox3_ = new QComboBox(this);
    comboBox3_->setObjectName("ComboBox3");
    // Three empty items whose texts ApplyTexts fills in. The index is the date rule that ApplyTo
    // casts to TDateAttribute.
    for (int i = 0; i < 3; ++i) comboBox3_->addItem(QString());
    ckbRecurseDirs_ = new QCheckBox(this);
    ckbRecurseDirs_->setObjectName("ckbRecurseDirs");
    SetTag(ckbRecurseDirs_, 383);
    // Right-to-left layout puts the check mark after its caption.
    ckbRecurseDirs_->setLayoutDirection(Qt::RightToLeft);
    connect(ckbRecurseDirs_, &QCheckBox::clicked, this, &TfrmAddFiles::ckbRecurseDirsClick);
    ckbEncryptHeaders_ = new QCheckBox(this);
    ckbEncryptHeaders_->setObjectName("ckbEncryptHeaders");
    SetTag(ckbEncryptHeaders_, 384);
    ckbEncryptHeaders_->setLayoutDirection(Qt::RightToLeft);
    opts->addWidget(label("Label1", 380, comboBox1_), 0, 0);
    opts->addWidget(comboBox1_, 0, 1);
    opts->addWidget(label("Label2", 381, comboBox2_), 1, 0);
    opts->addWidget(comboBox2_, 1, 1);
    opts->addWidget(label("Label3", 382, comboBox3_), 2, 0);
    opts->addWidget(comboBox3_, 2, 1);
    opts->addWidget(ckbRecurseDirs_, 3, 0, 1, 2, Qt::AlignLeft);
    opts->addWidget(ckbEncryptHeaders_, 4, 0, 1, 2, Qt::AlignLeft);

    rgDeflateType_ = new QGroupBox(" DeflateType ", this);
    rgDeflateType_->setObjectName("rgDeflateType");
    auto* dl = new QVBoxLayout(rgDeflateType_);
    deflateButtons_ = new QButtonGroup(this);
    // Button ids 0 to 3 serve as TDeflateType values. ApplyTo clamps checkedId into 0..3, and
    // InitializeNewCompressComponent selects button(DeflateType).
    static const char* const kDeflate[] = {"[S]uper fast", "[F]ast", "[N]ormal", "e[X]tra"};
    for (int i = 0; i < 4; ++i) {
        auto* rb = new QRadioButton(kDeflate[i], rgDeflateType_);
        rb->setObjectName(QString("rgDeflateType_%1").arg(i));
        deflateButtons_->addButton(rb, i);
        dl->addWidget(rb);
    }
    // Normal stays checked until a writer's own default replaces it.
    deflateButtons_->button(dtDeflateN)->setChecked(true);

    groupBox2_ = new QGroupBox(" Attribute +  ", this);
    groupBox2_->setObjectName("GroupBox2");
    groupBox1_ = new QGroupBox(" Attribute -  ", this);
    groupBox1_->setObjectName("GroupBox1");
    auto* g2 = new QVBoxLayout(groupBox2_);
    auto* g1 = new QVBoxLayout(groupBox1_);
    // Every attribute has a box in both groups. The plus group feeds IncludeSet and the minus
    // group feeds ExcludeSet, both indexed through kAttrs, and every click recounts all rows
    // through AttributeBoxClicked.
    for (int i = 0; i < 5; ++i) {
        include_[i] = new QCheckBox(kAttrs[i].caption, groupBox2_);
        include_[i]->setObjectName(kAttrs[i].name);
        exclude_[i] = new QCheckBox(kAttrs[i].caption, groupBox1_);
        exclude_[i]->setObjectName(QString(kAttrs[i].name) + "Ex");
        g2->addWidget(include_[i]);
        g1->addWidget(exclude_[i]);
        connect(include_[i], &QCheckBox::clicked, this, &TfrmAddFiles::AttributeBoxClicked);
        connect(exclude_[i], &QCheckBox::clicked, this, &TfrmAddFiles::AttributeBoxClicked);
    }

    rgSwitch_ = new QGroupBox(" Switch Property ", this);
    rgSwitch_->setObjectName("rgSwitch");
    auto* sl = new QVBoxLayout(rgSwitch_);
    switchButtons_ = new QButtonGroup(this);
    // Ids 0 to 2 are taken as TSwitch values by ApplyTo and InitializeNewCompressComponent.
    static const char* const kSwitch[] = {"Add", "Refresh", "Move"};
    for (int i = 0; i < 3; ++i) {
        auto* rb = new QRadioButton(kSwitch[i], rgSwitch_);
        rb->setObjectName(QString("rgSwitch_%1").arg(i));
        switchButtons_->addButton(rb, i);
        sl->addWidget(rb);
    }
    switchButtons_->button(0)->setChecked(true);

    btnPassword_ = new QPushButton(this);
    btnPassword_->setObjectName("btnPassword");
    SetTag(btnPassword_, 377);
    connect(btnPassword_, &QPushButton::clicked, this, &TfrmAddFiles::btnPasswordClick);
    radioGroup1_ = new QGroupBox("Encrypt Method", this);
    radioGroup1_->setObjectName("RadioGroup1");
    auto* cl = new QVBoxLayout(radioGroup1_);
    // No cipher starts checked. A checkedId of -1 makes ApplyTo choose no encryption, unless a
    // password is set.
    cipherButtons_ = new QButtonGroup(this);
    static const char* const kCiphers[] = {"Zip 2.0. compatible", "128-Bit AES", "192-Bit AES", "256-Bit AES"};
    for (int i = 0; i < 4; ++i) {
        auto* rb = new QRadioButton(kCiphers[i], radioGroup1_);
        rb->setObjectName(QString("RadioGroup1_%1").arg(i));
        cipherButtons_->addButton(rb, i);
        cl->addWidget(rb);
    }

    comboBox4_ = new QComboBox(this);
    comboBox4_->setObjectName("ComboBox4");
    // SplitIndex reads the combo index back, so these items must stay in line with ApplyTo's
    // switch.
    comboBox4_->addItems(SplitNames());
    auto* splitLabel = new QLabel("Split Archive:", this);
    splitLabel->setObjectName("Label4");
    splitLabel->setBuddy(comboBox4_);

    auto* right = new QGridLayout;
    right->addWidget(typeGroup_, 0, 0, 1, 2);
    right->addLayout(opts, 1, 0);
    right->addWidget(rgDeflateType_, 1, 1);
    right->addWidget(groupBox2_, 2, 0);
    right->addWidget(groupBox1_, 2, 1);
    right->addWidget(rgSwitch_, 3, 0);
    auto* pw = new QVBoxLayout;
    pw->addWidget(btnPassword_);
    pw->addWidget(radioGroup1_);
    right->addLayout(pw, 3, 1);

    auto* bottom = new QHBoxLayout;
    bitBtn2_ = new QPushButton(this);
    bitBtn2_->setObjectName("BitBtn2");
    SetTag(bitBtn2_, 372);
    bitBtn3_ = new QPushButton(this);
    bitBtn3_->setObjectName("BitBtn3");
    SetTag(bitBtn3_, 373);
    btnOK_ = new QPushButton(this);
    btnOK_->setObjectName("btnOK");
    SetTag(btnOK_, 370);
    btnOK_->setDefault(true);
    btnClose_ = new QPushButton(this);
    btnClose_->setObjectName("btnClose");
    SetTag(btnClose_, 371);
    connect(bitBtn2_, &QPushButton::clicked, this, &TfrmAddFiles::BitBtn2Click);
    connect(bitBtn3_, &QPushButton::clicked, this, &TfrmAddFiles::BitBtn3Click);
    // OK and Close go through the overridden accept and reject, which take a running scan into
    // account.
    connect(btnOK_, &QPushButton::clicked, this, &TfrmAddFiles::accept);
    connect(btnClose_, &QPushButton::clicked, this, &TfrmAddFiles::reject);
    bottom->addWidget(bitBtn2_);
    bottom->addWidget(bitBtn3_);
    bottom->addStretch();
    // The split box sits in the button row: a row of its own on the right
    // made the dialog taller than a 600-pixel screen.
    bottom->addWidget(splitLabel);
    bottom->addWidget(comboBox4_);
    bottom->addSpacing(12);
    bottom->addWidget(btnOK_);
    bottom->addWidget(btnClose_);

    top->addLayout(left, 0, 0);
    top->addLayout(right, 0, 1);
    top->addLayout(bottom, 1, 0, 1, 2);
    // Only the left column stretches, so any extra width goes to the lists.
    top->setColumnStretch(0, 1);
}

void TfrmAddFiles::ApplyTexts() {
    const app::LanguageTable& L = lang_;
    // Every child with a non-zero Tag gets that message as its caption, and group boxes are padded
    // with a space on each side. Children without a Tag keep the fixed English text given in
    // BuildWidgets.
    setWindowTitle(L.Msg(350));
    QList<QObject*> all = findChildren<QObject*>();
    for (QObject* o : all) {
        const int tag = o->property("Tag").toInt();
        if (!tag) continue;
        const QString text = L.Msg(tag);
        if (auto* a = qobject_cast<QAction*>(o)) a->setText(text);
        else if (auto* g = qobject_cast<QGroupBox*>(o)) g->setTitle(" " + text + " ");
        else if (auto* b = qobject_cast<QAbstractButton*>(o)) b->setText(text);
        else if (auto* l = qobject_cast<QLabel*>(o)) l->setText(text);
    }
    // With a password set, the button shows the same message btnPasswordClick uses after a
    // password is stored, replacing the Tag caption the loop above gave it.
    if (HasPassword()) btnPassword_->setText(L.Msg(396));
    for (QTreeWidget* l : {lstFileSpec_, lstExcludeSpec_})
        l->setHeaderLabels({L.Msg(405), L.Msg(406), L.Msg(407), L.Msg(408)});
    lstFileSpec_->setToolTip(L.Msg(365));
    lstExcludeSpec_->setToolTip(L.Msg(366));
    edtDirFileSpec_->setToolTip(L.Msg(367));
    // The date items are set in 385, 387, 386 order. KvfOlvas builds its text lists in the same
    // order, so a saved text maps back to the same index.
    comboBox3_->setItemText(0, L.Msg(385));
    comboBox3_->setItemText(1, L.Msg(387));
    comboBox3_->setItemText(2, L.Msg(386));
    // Screen readers: lists and boxes by what they hold, check boxes and
    // buttons by their captions.
    lstFileSpec_->setAccessibleName(L.Msg(365));
    lstExcludeSpec_->setAccessibleName(L.Msg(366));
    edtDirFileSpec_->setAccessibleName(L.Msg(368));
    comboBox1_->setAccessibleName(L.Msg(380));
    comboBox2_->setAccessibleName(L.Msg(381));
    comboBox3_->setAccessibleName(L.Msg(382));
    comboBox4_->setAccessibleName("Split Archive:");
    typeGroup_->setAccessibleName(L.Msg(20));
    app::NameControls(this, L);
}

// ---------------------------------------------------------------- preparing

void TfrmAddFiles::PrepareAdd(const QString& archive, TArcType type) {
    // Adding to an existing archive: FormActivate will then lock the type buttons to this type.
    archive_ = archive;
    adding_ = true;
    addType_ = type;
    btnOK_->setToolTip(archive);
}

void TfrmAddFiles::PrepareCreate(const QString& archive) {
    // Creating a new archive: FormActivate guesses the type from the archive name's extension.
    archive_ = archive;
    adding_ = false;
    addType_ = atNA;
    btnOK_->setToolTip(archive);
}

void TfrmAddFiles::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // A skin's "min-width" becomes the buttons' fixed minimum, below their
    // captions: the layout then cut longer captions (Hungarian) on both
    // ends. A button is never narrower than its caption.
    for (QPushButton* b : findChildren<QPushButton*>()) b->setMinimumWidth(b->sizeHint().width());
    if (!sized_) {
        // Room for long paths on the first showing, but never larger than
        // the screen; later the user's own size stays.
        sized_ = true;
        // Activating the layout first makes width(), height() and minimumSizeHint reflect the
        // finished layout before the size is set.
        layout()->activate();
        if (const QScreen* s = screen()) {
            // The width is at least 960 and is capped to the screen's available area less a
            // margin; the layout's minimum wins over the cap. Example: a 1280×720 work area caps
            // the dialog at 1256×672.
            const QSize room = s->availableGeometry().size() - QSize(24, 48);
            resize(QSize(std::max(width(), 960), height()).boundedTo(room).expandedTo(minimumSizeHint()));
        }
    }
    // Every control keeps its name for screen readers in either edition.
    app::NameControls(this, lang_);
}

void TfrmAddFiles::FormActivate() {
    // Resets the cancel flag and the captions and then picks the type, so it must follow
    // PrepareAdd or PrepareCreate. chosenTag_ is cleared first and only a selected type sets it
    // again, through DefineCompressorClick, which OK needs in UpdateButtons.
    scanCancel_ = false;
    ApplyTexts();
    chosenTag_ = 0;
    if (adding_) {
        // Only the archive's own type.
        const int tag = TagOfType(addType_);
        // A type with no button leaves the buttons as they are and chosenTag_ at 0, so OK stays
        // disabled.
        if (tag) {
            for (QAbstractButton* b : typeButtons_->buttons()) b->setEnabled(false);
            QAbstractButton* own = typeButtons_->button(tag);
            own->setEnabled(true);
            own->setChecked(true);
            DefineCompressorClick(tag);
        }
    } else {
        for (QAbstractButton* b : typeButtons_->buttons()) {
            const int tag = typeButtons_->id(b);
            // A button is offered only if it is shown and the registry can write its type.
            // TypeOfTag is given archive_, so for an .lzh name the LHA button checks LZH.
            b->setEnabled(b->isVisibleTo(this) && FormatCan(TypeOfTag(tag, archive_), fcWrite));
        }
        const int tag = TypeTagForName(archive_);
        QAbstractButton* chosen = typeButtons_->button(tag);
        if (chosen && chosen->isEnabledTo(this)) {
            chosen->setChecked(true);
            DefineCompressorClick(tag);
        } else {
            // A kind nothing here writes: the user chooses one rather than
            // getting another kind under that name.
            typeButtons_->setExclusive(false);
            for (QAbstractButton* b : typeButtons_->buttons()) b->setChecked(false);
            typeButtons_->setExclusive(true);
            compressor_.reset();
        }
    }
    SetCompressMethodState();
    UpdateButtons();
}

void TfrmAddFiles::AddPaths(const QStringList& paths) {
    const QString mask = edtDirFileSpec_->text().isEmpty() ? QStringLiteral("*.*") : edtDirFileSpec_->text();
    for (const QString& p : paths) {
        const QFileInfo fi(p);
        if (fi.isDir())
            AddRow(QDir(fi.absoluteFilePath()).absolutePath() + "/" + QFileInfo(mask).fileName());
        else if (fi.exists())
            AddRow(fi.absoluteFilePath());
    }
}

// ---------------------------------------------------------------- type choice

void TfrmAddFiles::DefineCompressorClick(int tag) {
    // Re-entry guard: a call made while another is running returns at once.
    if (defining_) return;
    defining_ = true;
    chosenTag_ = tag;
    comboBox4_->setEnabled(false);
    comboBox2_->setEnabled(true);
    comboBox2_->setCurrentIndex(sdAbsolute);  // "Full"
    ckbRecurseDirs_->setEnabled(true);
    // Start values that each case below adjusts. BH keeps them; CAB loses the exclude group and
    // the switch, which is forced to Add; GZIP loses recursion and folder names; JAR gains header
    // encryption; LHA and TAR lose the exclude group; ZIP and any other tag gain header encryption
    // and split.
    bool excludeGroup = true, switchOn = true, headers = false, split = false;
    switch (tag) {
        case tagBh: break;
        case tagCab:
            excludeGroup = false;
            switchOn = false;
            // Set back to Add to match ApplyTo, which uses swAdd whenever the switch group is
            // disabled.
            switchButtons_->button(swAdd)->setChecked(true);
            break;
        case tagGZip:
            ckbRecurseDirs_->setEnabled(false);
            comboBox2_->setEnabled(false);
            comboBox2_->setCurrentIndex(sdNone);
            break;
        case tagJar: headers = true; break;
        case tagLha:
        case tagTar: excludeGroup = false; break;
        default:
            headers = true;
            split = true;
            break;
    }
    const TArcType type = TypeOfTag(tag, archive_);
    groupBox1_->setEnabled(excludeGroup);
    rgSwitch_->setEnabled(switchOn);
    ckbEncryptHeaders_->setEnabled(headers);
    // Split needs both the tag's permission and a type the registry can write as split archives.
    comboBox4_->setEnabled(split && FormatCan(type, fcWrite | fcSplit));
    // The writer is made unsplit; its defaults seed the controls next.
    compressor_ = MakeCompressor(type, false);
    InitializeNewCompressComponent();
    defining_ = false;
}

void TfrmAddFiles::InitializeNewCompressComponent() {
    // Loads the controls from the new writer's defaults and resets the per-type state. With no
    // writer, meaning the type can't be written, the boxes are cleared and the password button is
    // disabled.
    const TArcType type = ChosenType();
    TCompBase* c = compressor_.get();
    for (int i = 0; i < 5; ++i) {
        include_[i]->setChecked(c && (c->Attributes & AttrBit(kAttrs[i].attr)));
        // Exclude boxes are set only while the minus group is enabled, so types without that group
        // start with all of them clear.
        exclude_[i]->setChecked(c && groupBox1_->isEnabledTo(this) && (c->AttributesEx & AttrBit(kAttrs[i].attr)));
    }
    {
        // Signals are blocked while the combo refills, and SetCompressMethodState runs once
        // afterwards instead of once per item.
        const QSignalBlocker block(comboBox1_);
        comboBox1_->clear();
        for (TCompressMethod m : MethodsOf(type)) comboBox1_->addItem(NameOfMethod(m));
        const int at = c ? comboBox1_->findText(NameOfMethod(c->CompressMethod)) : -1;
        comboBox1_->setCurrentIndex(at >= 0 ? at : 0);
    }
    if (c) {
        // Values from the writer that are out of range fall back to the first date entry and to
        // Add.
        comboBox3_->setCurrentIndex(c->DateAttribute <= daMaxFileDate ? int(c->DateAttribute) : 0);
        switchButtons_->button(c->Switch > swMove ? swAdd : int(c->Switch))->setChecked(true);
        if (c->DeflateType <= dtDeflateX) deflateButtons_->button(c->DeflateType)->setChecked(true);
    }
    // The password starts over with every type.
    password_.clear();
    btnPassword_->setText(lang_.Msg(397));
    btnPassword_->setEnabled(c && FormatCan(type, fcEncrypt));
    radioGroup1_->setEnabled(false);
    cipherButtons_->setExclusive(false);
    for (QAbstractButton* b : cipherButtons_->buttons()) b->setChecked(false);
    cipherButtons_->setExclusive(true);
    // Options the new type can't use are cleared, so none of them stays checked while disabled.
    if (!ckbEncryptHeaders_->isEnabledTo(this)) ckbEncryptHeaders_->setChecked(false);
    if (!comboBox4_->isEnabledTo(this)) comboBox4_->setCurrentIndex(0);
    SetSkipFilesState();
    SetCompressMethodState();
    // Turning off recursion changes what each row matches, so all rows are counted again.
    if (!ckbRecurseDirs_->isEnabledTo(this) && ckbRecurseDirs_->isChecked()) {
        ckbRecurseDirs_->setChecked(false);
        RescanRows();
    }
    UpdateButtons();
}

void TfrmAddFiles::SetSkipFilesState() {
    // Clears the minus boxes when their group is disabled; while the group is enabled the boxes
    // keep their state.
    if (groupBox1_->isEnabledTo(this)) return;
    for (QCheckBox* b : exclude_) b->setChecked(false);
}

void TfrmAddFiles::SetCompressMethodState() {
    // The deflate group applies only to Deflate, GzipTar and MsZip. The count check is needed
    // because MethodOfName reports Deflate for the empty text of an empty combo.
    rgDeflateType_->setEnabled(comboBox1_->count() > 0 && DeflateLike(MethodOfName(comboBox1_->currentText())));
}

// ---------------------------------------------------------------- rows

QTreeWidget* TfrmAddFiles::ShownList() const { return rbEditExclude_->isChecked() ? lstExcludeSpec_ : lstFileSpec_; }

void TfrmAddFiles::ShowEditList() {
    // Shows exactly one list. ShownList picks by the same radio button, so adds and deletes always
    // go to the list on screen.
    const bool exclude = rbEditExclude_->isChecked();
    lstFileSpec_->setVisible(!exclude);
    lstExcludeSpec_->setVisible(exclude);
    UpdateButtons();
}

QStringList TfrmAddFiles::IncludeRows() const {
    QStringList l;
    // Paths in list order, which is ascending because each add sorts the list.
    for (int i = 0; i < lstFileSpec_->topLevelItemCount(); ++i) l << lstFileSpec_->topLevelItem(i)->text(0);
    return l;
}

QStringList TfrmAddFiles::ExcludeRows() const {
    QStringList l;
    for (int i = 0; i < lstExcludeSpec_->topLevelItemCount(); ++i) l << lstExcludeSpec_->topLevelItem(i)->text(0);
    return l;
}

QStringList TfrmAddFiles::RowCounts(const QString& text, bool exclude) const {
    // Finds the first row with exactly this path and returns its folder, file and size texts, or
    // an empty list when no row matches.
    QTreeWidget* list = exclude ? lstExcludeSpec_ : lstFileSpec_;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (list->topLevelItem(i)->text(0) == text)
            return {list->topLevelItem(i)->text(1), list->topLevelItem(i)->text(2), list->topLevelItem(i)->text(3)};
    return {};
}

QTreeWidgetItem* TfrmAddFiles::NewRow(QTreeWidget* list, const QString& text) {
    // Any row with the same path is removed first, so each path is listed once. The walk runs from
    // the end, so indices stay valid after takeTopLevelItem. The new row goes to the top with
    // empty counts for CountRow to fill.
    for (int i = list->topLevelItemCount() - 1; i >= 0; --i)
        if (list->topLevelItem(i)->text(0) == text) delete list->takeTopLevelItem(i);
    auto* item = new QTreeWidgetItem(QStringList{text, QString(), QString(), QString()});
    item->setToolTip(0, text);  // the whole path, which the row may show cut
    for (int c = 1; c <= 3; ++c) item->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
    // One provider, made on first use and shared by all rows.
    static QFileIconProvider icons;
    const QFileInfo fi(text);
    // Existing files get their own icon; masks, folders and missing paths get the folder icon.
    item->setIcon(0, fi.isFile() ? icons.icon(fi) : icons.icon(QFileIconProvider::Folder));
    list->insertTopLevelItem(0, item);
    return item;
}

void TfrmAddFiles::AddRow(const QString& text) {
    if (text.isEmpty()) return;
    QTreeWidget* list = ShownList();
    QTreeWidgetItem* row = NewRow(list, text);
    // The dialog is disabled while the new row is counted, because the scan pumps events and the
    // user could otherwise act in the middle of a count.
    setEnabled(false);
    CountRow(row);
    setEnabled(true);
    // Sorting after the count keeps the list ascending by path.
    list->sortItems(0, Qt::AscendingOrder);
    UpdateButtons();
}

void TfrmAddFiles::CountRow(QTreeWidgetItem* row) {
    // Counts what one row's mask matches under the current recursion and attribute settings, then
    // writes the folder count, file count and total size with digit grouping. The scan calls Pump,
    // which runs processEvents at most once every kPumpMs; longestStall_ keeps the longest gap
    // seen.
    TztvFileScan scan;
    scan.FileSpec = {row->text(0).toStdString()};
    scan.RecurseDirs = ckbRecurseDirs_->isChecked();
    scan.IncludeHiddenDirs = include_[kHiddenIndex]->isChecked();
    scan.Attributes = IncludeSet();
    scan.AttributesEx = ExcludeSet();
    scan.UpdateList = true;
    scan.CancelFlag = &scanCancel_;
    QElapsedTimer clock;
    clock.start();
    scan.Pump = [this, &clock] {
        if (clock.elapsed() < kPumpMs) return;
        longestStall_ = qMax(longestStall_, clock.elapsed());
        QCoreApplication::processEvents();
        clock.restart();
    };
    // Inside RescanRows scanning_ is already set, so outer is false and the flag stays up; only an
    // outermost call clears it afterwards.
    const bool outer = !scanning_;
    scanning_ = true;
    scan.Scan();
    longestStall_ = qMax(longestStall_, clock.elapsed());
    if (outer) scanning_ = false;
    // A cancelled scan leaves the row's counts as they were.
    if (scanCancel_) return;
    row->setText(1, SzamKiir(QString::number(scan.DirCount)));
    row->setText(2, SzamKiir(QString::number(scan.FilesCount)));
    row->setText(3, SzamKiir(QString::number(scan.FilesSize)));
}

void TfrmAddFiles::RescanRows() {
    // Recounts every row of the shown list, starting the pass over whenever a change arrives in
    // the middle of a count.
    if (scanning_) {
        // A change while counting: count again once this pass is over.
        rescanAgain_ = true;
        return;
    }
    longestStall_ = 0;
    setEnabled(false);
    scanning_ = true;
    do {
        rescanAgain_ = false;
        QTreeWidget* list = ShownList();
        // The pass stops early on cancel or when a new request arrives; the do loop then starts
        // again from the first row.
        for (int i = 0; i < list->topLevelItemCount() && !scanCancel_ && !rescanAgain_; ++i)
            CountRow(list->topLevelItem(i));
        list->sortItems(0, Qt::AscendingOrder);
    } while (rescanAgain_ && !scanCancel_);
    scanning_ = false;
    setEnabled(true);
    UpdateButtons();
}

void TfrmAddFiles::ClearRows() {
    lstFileSpec_->clear();
    lstExcludeSpec_->clear();
    UpdateButtons();
}

void TfrmAddFiles::DeleteSelectedRows() {
    QTreeWidget* list = ShownList();
    // Deleting a QTreeWidgetItem also removes it from its tree.
    for (QTreeWidgetItem* i : list->selectedItems()) delete i;
    UpdateButtons();
}

void TfrmAddFiles::DeleteAllRows() {
    QTreeWidget* list = ShownList();
    // An empty list is left as it is without asking; otherwise the list is cleared only after the
    // user answers Yes.
    if (list->topLevelItemCount() == 0) return;
    QMessageBox box(QMessageBox::Question, app::kProgramTitle, lang_.Msg(357), QMessageBox::Yes | QMessageBox::No,
                    this);
    box.setObjectName("DeleteAllQuery");
    if (box.exec() != QMessageBox::Yes) return;
    list->clear();
    UpdateButtons();
}

void TfrmAddFiles::UpdateButtons() {
    // OK needs include rows, a chosen type and a writer; saving a job needs include rows only; the
    // delete button follows the shown list. Exclude rows alone enable neither OK nor saving.
    const bool rows = lstFileSpec_->topLevelItemCount() > 0;
    btnOK_->setEnabled(rows && chosenTag_ != 0 && compressor_ != nullptr);
    bitBtn2_->setEnabled(rows);
    button1_->setEnabled(ShownList()->topLevelItemCount() > 0);
}

TztvFileAttributes TfrmAddFiles::IncludeSet() const {
    // Starts from the writer's attribute set, or from the scan's default when there is no writer,
    // then replaces the five boxed bits with the boxes' states and always drops the directory bit.
    // Bits outside the five keep the writer's value.
    TztvFileAttributes s = compressor_ ? compressor_->Attributes : TztvFileScan::kDefaultAttributes;
    for (int i = 0; i < 5; ++i) {
        s &= ~AttrBit(kAttrs[i].attr);
        if (include_[i]->isChecked()) s |= AttrBit(kAttrs[i].attr);
    }
    return s & ~AttrBit(fsDirectory);
}

TztvFileAttributes TfrmAddFiles::ExcludeSet() const {
    // Empty whenever the minus group is disabled, whatever the boxes show.
    TztvFileAttributes s = 0;
    for (int i = 0; i < 5; ++i)
        if (exclude_[i]->isChecked() && groupBox1_->isEnabledTo(this)) s |= AttrBit(kAttrs[i].attr);
    return s;
}

void TfrmAddFiles::AttributeBoxClicked() { RescanRows(); }

void TfrmAddFiles::ckbRecurseDirsClick() { RescanRows(); }

void TfrmAddFiles::btnAddFilesClick() {
    const QString mask = edtDirFileSpec_->text().isEmpty() ? QStringLiteral("*.*") : edtDirFileSpec_->text();
    // The filter text also serves as the dialog's file filter: the mask *.txt gives "*.txt
    // (*.txt)".
    QFileDialog dlg(this, lang_.Msg(398), QDir::currentPath(), mask + " (" + mask + ")");
    dlg.setObjectName("OpenDialog1");
    dlg.setOption(QFileDialog::DontUseNativeDialog);  // a typed path is taken
    dlg.setFileMode(QFileDialog::ExistingFiles);
    if (dlg.exec() != QDialog::Accepted) return;
    for (const QString& f : dlg.selectedFiles()) AddRow(QFileInfo(f).absoluteFilePath());
}

void TfrmAddFiles::btnAddDirClick() {
    const QString mask = edtDirFileSpec_->text().isEmpty() ? QStringLiteral("*.*") : edtDirFileSpec_->text();
    // The title is a message followed by the current mask.
    QFileDialog dlg(this, lang_.Msg(399) + mask, QDir::currentPath());
    dlg.setObjectName("FolderDialog1");
    dlg.setOption(QFileDialog::DontUseNativeDialog);
    dlg.setOption(QFileDialog::ShowDirsOnly);
    dlg.setFileMode(QFileDialog::Directory);
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return;
    const QString folder = QDir(dlg.selectedFiles().first()).absolutePath();
    AddRow((folder == "/" ? QString() : folder) + "/" + QFileInfo(mask).fileName());
}

// ---------------------------------------------------------------- password

QString TfrmAddFiles::AskPassword(int title, int prompt, const char* name, bool& cancelled) {
    // Asks until some text is given: an empty entry asks again, and only Cancel or closing the box
    // ends the loop, with cancelled set.
    for (;;) {
        QInputDialog box(this);
        box.setObjectName(name);
        box.setWindowTitle(lang_.Msg(title));
        box.setLabelText(lang_.Msg(prompt));
        box.setTextEchoMode(QLineEdit::Password);
        if (box.exec() != QDialog::Accepted) {
            cancelled = true;
            return {};
        }
        if (!box.textValue().isEmpty()) return box.textValue();
    }
}

void TfrmAddFiles::btnPasswordClick() {
    // With a password already set, the button clears it. Otherwise it asks twice and keeps the
    // password only when both entries match.
    if (HasPassword()) {
        password_.clear();
        btnPassword_->setText(lang_.Msg(397));
        radioGroup1_->setEnabled(false);
        return;
    }
    bool cancelled = false;
    const QString first = AskPassword(390, 391, "PasswordQuery1", cancelled);
    if (cancelled) return;
    const QString second = AskPassword(392, 393, "PasswordQuery2", cancelled);
    if (cancelled) return;
    // On a mismatch nothing is stored and the earlier state remains.
    if (first != second) {
        QMessageBox box(QMessageBox::Warning, app::kProgramTitle, lang_.Msg(394) + "\n\n" + lang_.Msg(395),
                        QMessageBox::Ok, this);
        box.setObjectName("PasswordMismatchBox");
        box.exec();
        return;
    }
    password_ = first.toStdString();
    btnPassword_->setText(lang_.Msg(396));
    const int tag = chosenTag_;
    // The cipher choice is offered only for ZIP and JAR. For other types the group stays disabled,
    // and ApplyTo falls back to the traditional cipher when a password is set.
    const bool zip = tag == tagZip || tag == tagJar;
    radioGroup1_->setEnabled(zip);
    // The ZIP writer enciphers with AES as well; the traditional cipher
    // stays the first choice, the one every reader knows.
    for (int i = 1; i < 4; ++i) cipherButtons_->button(i)->setEnabled(zip);
    if (zip) cipherButtons_->button(0)->setChecked(true);
}

// ---------------------------------------------------------------- jobs

void TfrmAddFiles::BitBtn2Click() {
    // With no include rows there is nothing to save, so the user is only told so.
    if (lstFileSpec_->topLevelItemCount() == 0) {
        QMessageBox box(QMessageBox::Information, app::kProgramTitle, lang_.Msg(401), QMessageBox::Ok, this);
        box.setObjectName("NoTaskBox");
        box.exec();
        return;
    }
    // Starts in the folder of the last job saved or opened, or in the home folder the first time.
    const QString start = lastJobFolder_.isEmpty() ? QDir::homePath() : lastJobFolder_;
    QFileDialog dlg(this, lang_.Msg(363), start, lang_.Msg(534) + " (*.kvf)");
    dlg.setObjectName("SaveDialog1");
    dlg.setOption(QFileDialog::DontUseNativeDialog);
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setDefaultSuffix("kvf");
    // The backup copy below answers for an existing file.
    dlg.setOption(QFileDialog::DontConfirmOverwrite);
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return;
    const QString path = dlg.selectedFiles().first();
    lastJobFolder_ = QFileInfo(path).absolutePath();
    SaveJob(path);
}

// Renames an existing file to NAME.bak, removing an older backup first, then writes the job
// through QSaveFile, which replaces the target only on commit. Example: /jobs/daily.kvf is kept as
// /jobs/daily.bak. Returns false and tells the user when the backup or the write fails.
bool TfrmAddFiles::SaveJob(const QString& path) {
    auto box = [this](QMessageBox::Icon icon, const QString& text, const char* name) {
        QMessageBox b(icon, app::kProgramTitle, text, QMessageBox::Ok, this);
        b.setObjectName(name);
        b.exec();
    };
    const QFileInfo fi(path);
    if (fi.exists()) {
        // The earlier job stays beside it as NAME.bak.
        const QString bak = fi.absolutePath() + "/" + fi.completeBaseName() + ".bak";
        if (QFileInfo::exists(bak)) QFile::remove(bak);
        if (!QFile::rename(path, bak)) {
            box(QMessageBox::Critical, "Unable to create backup file.", "BackupErrorBox");
            return false;
        }
    }
    TAddJob job;
    job.Archive = archive_.toStdString();
    // Folder naming and the date rule are saved as the combo texts in the current language;
    // KvfOlvas maps them back to indices.
    job.FolderNaming = comboBox2_->currentText().toStdString();
    job.Subfolders = ckbRecurseDirs_->isChecked();
    job.DateText = comboBox3_->currentText().toStdString();
    for (const QString& r : IncludeRows()) job.Include.push_back(r.toStdString());
    for (const QString& r : ExcludeRows()) job.Exclude.push_back(r.toStdString());
    const std::string bytes = WriteAddJob(job);
    QSaveFile f(path);
    bool ok = f.open(QIODevice::WriteOnly) && f.write(bytes.data(), qint64(bytes.size())) == qint64(bytes.size()) &&
              f.commit();
    // Success also requires the file to be present after the commit.
    ok = ok && QFileInfo::exists(path);
    if (ok)
        box(QMessageBox::Information, lang_.Msg(402) + " " + path + lang_.Msg(403), "TaskSavedBox");
    else
        box(QMessageBox::Warning, lang_.Msg(404), "TaskSaveErrorBox");
    return ok;
}

void TfrmAddFiles::BitBtn3Click() {
    // Loads a job, recounts the rows of the shown list and then reports to the user.
    const QString start = lastJobFolder_.isEmpty() ? QDir::homePath() : lastJobFolder_;
    QFileDialog dlg(this, lang_.Msg(361), start, lang_.Msg(534) + " (*.kvf)");
    dlg.setObjectName("OpenDialog2");
    dlg.setOption(QFileDialog::DontUseNativeDialog);
    dlg.setFileMode(QFileDialog::ExistingFile);
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return;
    const QString path = dlg.selectedFiles().first();
    lastJobFolder_ = QFileInfo(path).absolutePath();
    KvfOlvas(path);
    RescanRows();
    UpdateButtons();
    QMessageBox box(QMessageBox::Information, app::kProgramTitle, lang_.Msg(400), QMessageBox::Ok, this);
    box.setObjectName("TaskOpenedBox");
    box.exec();
}

QString TfrmAddFiles::KvfOlvas(const QString& path) {
    QFile f(path);
    // Accepts a file up to kMaxJobFile bytes and returns its archive name. An unreadable,
    // oversized or unparsable file returns empty and leaves the lists as they were, because they
    // are cleared only once the job parses.
    if (!f.open(QIODevice::ReadOnly) || f.size() > qint64(kMaxJobFile)) return {};
    const QByteArray bytes = f.readAll();
    TAddJob job;
    if (!ReadAddJob(std::string_view(bytes.constData(), std::size_t(bytes.size())), job)) return {};
    lstFileSpec_->clear();
    lstExcludeSpec_->clear();
    // Folder naming matches by exact text; an unknown text selects the first entry.
    const int dirAt = comboBox2_->findText(QString::fromStdString(job.FolderNaming), Qt::MatchExactly);
    comboBox2_->setCurrentIndex(dirAt >= 0 ? dirAt : 0);
    // The date line holds the text the dialog showed, in the language it
    // had then: either edition's text is taken.
    std::vector<TDateTexts> editions;
    // The current language comes first, then every language folder whose lang.txt yields date
    // texts, so a job saved under another language still finds its rule. A rule of -1 selects the
    // first entry.
    editions.push_back({lang_.Msg(385).toStdString(), lang_.Msg(387).toStdString(), lang_.Msg(386).toStdString()});
    for (int i = 0; i < app::kLanguageCount; ++i) {
        TDateTexts t;
        if (ReadDateTexts((app::LanguageTable::LangFolder(programFolder_, i) + "lang.txt").toStdString(), t))
            editions.push_back(t);
    }
    const int rule = DateRuleOfText(job.DateText, editions);
    comboBox3_->setCurrentIndex(rule >= 0 ? rule : 0);
    ckbRecurseDirs_->setChecked(job.Subfolders);
    auto load = [this](QTreeWidget* list, const std::vector<std::string>& rows) {
        // Rows are inserted in reverse because NewRow puts each one at the top, so the list ends
        // up in the saved order. JobRowLoads decides which rows are taken, and the counts stay
        // empty until a later RescanRows.
        for (auto it = rows.rbegin(); it != rows.rend(); ++it)
            if (JobRowLoads(*it)) NewRow(list, QString::fromStdString(*it));
    };
    load(lstFileSpec_, job.Include);
    load(lstExcludeSpec_, job.Exclude);
    UpdateButtons();
    return QString::fromStdString(job.Archive);
}

// ---------------------------------------------------------------- OK

void TfrmAddFiles::ApplyTo(TCompBase& w) const {
    // Copies every dialog setting onto the given writer. Encryption is settled before the password
    // checks below, and the level is applied before the exact method, so that SetWriterLevel
    // doesn't override the chosen method.
    w.Attributes = IncludeSet();
    w.AttributesEx = ExcludeSet();
    switch (cipherButtons_->checkedId()) {
        case 0: w.EncryptionMethod = emZIP_v2; break;
        case 1: w.EncryptionMethod = emAES2_128; break;
        case 2: w.EncryptionMethod = emAES2_192; break;
        case 3: w.EncryptionMethod = emAES2_256; break;
        default: w.EncryptionMethod = emNone; break;
    }
    w.Password = password_;
    // A password on a type without the cipher box still enciphers.
    if (!password_.empty() && w.EncryptionMethod == emNone) w.EncryptionMethod = emZIP_v2;
    // With no password, any cipher choice is dropped.
    if (password_.empty()) w.EncryptionMethod = emNone;
    w.EncryptHeaders = ckbEncryptHeaders_->isEnabledTo(this) && ckbEncryptHeaders_->isChecked();
    w.RecurseDirs = ckbRecurseDirs_->isChecked();
    w.IncludeHiddenDirs = include_[kHiddenIndex]->isChecked();
    // A disabled switch group means Add; an unchecked group, id -1, is clamped to 0.
    w.Switch = rgSwitch_->isEnabledTo(this) ? TSwitch(qMax(0, switchButtons_->checkedId())) : swAdd;
    w.StoredDirNames = TStoredDirNames(qBound(0, comboBox2_->currentIndex(), int(sdExplorer_Auto)));
    // The date index is clamped to 0..2, the three entries of comboBox3_.
    w.DateAttribute = TDateAttribute(qBound(0, comboBox3_->currentIndex(), 2));
    const TArcType type = ChosenType();
    const TCompressMethod method = MethodOfName(comboBox1_->currentText());
    const TDeflateType deflate = TDeflateType(qBound(0, deflateButtons_->checkedId(), 3));
    // The family's own level setting first (it knows its properties), then
    // the exact choice.
    int level = LevelOf(deflate);
    // Store overrides the deflate level with 0. Example: Normal with Deflate gives level 6; Store
    // gives level 0 and DeflateType super fast.
    if (method == cmStore) level = 0;
    SetWriterLevel(type, w, level);
    // An empty combo leaves whatever method SetWriterLevel chose.
    if (comboBox1_->count() > 0) w.CompressMethod = method;
    w.DeflateType = method == cmStore ? dtDeflateS : deflate;
    w.StoreEmptySubDirs = false;
    w.TranslateOemChar = true;
    w.CompressionMethod = cmTempFile;
    w.FileSpec.clear();
    w.ExcludeSpec.clear();
    for (const QString& r : IncludeRows()) w.FileSpec.push_back(r.toStdString());
    for (const QString& r : ExcludeRows()) w.ExcludeSpec.push_back(r.toStdString());
    // Split sizes apply only when the writer is a TZipSplitter. Indices follow SplitNames, and
    // sizes that have no part type are given in bytes; for example, index 6 gives 3 × 1 048 576 =
    // 3 145 728.
    if (auto* s = dynamic_cast<TZipSplitter*>(&w)) {
        static const std::int64_t kMiB = 1024 * 1024;
        switch (SplitIndex()) {
            case 1: s->SetPartType(pt1mb); break;
            case 2: s->SetPartType(ptFloppy_120mb); break;
            case 3: s->SetPartType(ptFloppy_144mb); break;
            case 4: s->SetCustomPartSize(2 * kMiB); break;
            case 5: s->SetPartType(ptFloppy_288mb); break;
            case 6: s->SetCustomPartSize(3 * kMiB); break;
            case 7: s->SetCustomPartSize(4 * kMiB); break;
            case 8: s->SetCustomPartSize(5 * kMiB); break;
            case 9: s->SetCustomPartSize(10 * kMiB); break;
            case 10: s->SetPartType(ptZipDisk_100mb); break;
            case 11: s->SetPartType(ptZipDisk_250mb); break;
            case 12: s->SetPartType(ptCDRom_650mb); break;
            case 13: s->SetPartType(ptCDRom_700mb); break;
            default: s->SetPartType(ptNoSplit); break;
        }
    }
}

// A disabled split combo reads as index 0, no split, whatever it shows.
int TfrmAddFiles::SplitIndex() const { return comboBox4_->isEnabledTo(this) ? comboBox4_->currentIndex() : 0; }
bool TfrmAddFiles::SplitChosen() const { return SplitIndex() > 0; }

void TfrmAddFiles::accept() {
    // OK is refused while a count runs, when there are no include rows, or when there is no
    // writer; the dialog then simply stays open.
    if (scanning_ || lstFileSpec_->topLevelItemCount() == 0 || !compressor_) return;
    QDialog::accept();
}

void TfrmAddFiles::reject() {
    // Closing while rows are counted stops the count first.
    if (scanning_) scanCancel_ = true;
    QDialog::reject();
}

}  // namespace kv::workspace
