#include "app/language.h"

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMetaProperty>
#include <QTextStream>
#include <QVariant>
#include <QWidget>

namespace kv::app {

namespace {

// A language file is a few dozen kilobytes; anything far bigger is not one,
// and reading it whole would only waste memory.
constexpr qint64 kMaxLangFileSize = 4 * 1024 * 1024;

const char* const kEditionFolders[kLanguageCount] = {"Full/Lang/Magyar/", "Full/Lang/English/"};
const char* const kEditionFiles[] = {"lang.txt", "filter.txt", "licence.rtf", "readme.rtf"};

bool InRange(int v, int lo, int hi) { return v >= lo && v <= hi; }

void SetHint(QObject* obj, const QString& text) {
    if (auto* menu = qobject_cast<QMenu*>(obj)) {
        menu->menuAction()->setToolTip(text);
        menu->menuAction()->setStatusTip(text);
    } else if (auto* action = qobject_cast<QAction*>(obj)) {
        action->setToolTip(text);
        action->setStatusTip(text);
    } else if (auto* widget = qobject_cast<QWidget*>(obj)) {
        widget->setToolTip(text);
        widget->setStatusTip(text);
    }
}

void SetCaption(QObject* obj, const QString& text) {
    if (auto* action = qobject_cast<QAction*>(obj)) {
        action->setText(text);
    } else if (auto* menu = qobject_cast<QMenu*>(obj)) {
        menu->setTitle(text);
    } else if (auto* button = qobject_cast<QAbstractButton*>(obj)) {
        button->setText(text);
    } else if (auto* label = qobject_cast<QLabel*>(obj)) {
        label->setText(text);
    } else if (auto* group = qobject_cast<QGroupBox*>(obj)) {
        group->setTitle(text);
    } else if (auto* widget = qobject_cast<QWidget*>(obj)) {
        widget->setWindowTitle(text);
    }
}

void SetMenuCaption(QObject* obj, const QString& text) {
    if (qobject_cast<QAction*>(obj) || qobject_cast<QMenu*>(obj)) SetCaption(obj, text);
}

void SetComponentText(QObject* obj, const QString& text) {
    if (obj->isWidgetType() || qobject_cast<QAction*>(obj)) return;
    const QMetaObject* meta = obj->metaObject();
    const int index = meta->indexOfProperty("text");
    if (index >= 0 && meta->property(index).isWritable()) obj->setProperty("text", text);
}

void ApplyOne(const LanguageTable& table, QObject* obj) {
    const QVariant tagValue = obj->property("Tag");
    if (!tagValue.isValid()) return;
    bool ok = false;
    const int tag = tagValue.toInt(&ok);
    if (!ok) return;
    switch (EffectOfTag(tag)) {
        case TagEffect::MenuCaption:
            SetMenuCaption(obj, table.Msg(tag));
            break;
        case TagEffect::Hint:
        case TagEffect::MenuHint:
            SetHint(obj, table.Msg(tag));
            break;
        case TagEffect::Caption:
            SetCaption(obj, table.Msg(tag));
            break;
        case TagEffect::CaptionAndHint:
            SetCaption(obj, table.Msg(tag));
            SetHint(obj, table.Msg(tag));
            break;
        case TagEffect::ComponentText:
            SetComponentText(obj, table.Msg(tag));
            break;
        case TagEffect::Agent:
        case TagEffect::None:
            break;
    }
}

// Texts of the skinned message boxes, window menus and edit boxes. They are
// not part of lang.txt because the skinned dialogs need them before and
// independently of the table.
struct SkinText {
    const char* key;
    const char* english;
    const char* hungarian;
};

const SkinText kSkinTexts[] = {
    {"MSG_BTN_OK", "OK", "OK"},
    {"MSG_BTN_CANCEL", "Cancel", "Mégse"},
    {"MSG_BTN_YES", "&Yes", "&Igen"},
    {"MSG_BTN_NO", "&No", "&Nem"},
    {"MSG_BTN_ABORT", "&Abort", "&Megszakítás"},
    {"MSG_BTN_RETRY", "&Retry", "Ú&jra"},
    {"MSG_BTN_IGNORE", "&Ignore", "&Kihagyás"},
    {"MSG_BTN_ALL", "&All", "&Mind"},
    {"MSG_BTN_YESTOALL", "Yes to &all", "I&gen, mindre"},
    {"MSG_BTN_NOTOALL", "N&o to all", "N&em, egyikre sem"},
    {"MSG_BTN_HELP", "&Help", "&Súgó"},
    {"MSG_BTN_CLOSE", "&Close", "&Bezárás"},
    {"MSG_BTN_SAVE", "&Save", "&Mentés"},
    {"MSG_BTN_DISCARD", "&Discard", "&Elvetés"},
    {"MSG_BTN_APPLY", "&Apply", "&Alkalmaz"},
    {"MSG_CAP_WARNING", "Warning", "Figyelmeztetés"},
    {"MSG_CAP_ERROR", "Error", "Hiba"},
    {"MSG_CAP_INFORMATION", "Information", "Információ"},
    {"MSG_CAP_CONFIRM", "Confirm", "Megerősítés"},
    {"SYSMENU_RESTORE", "&Restore", "&Előző méret"},
    {"SYSMENU_MOVE", "&Move", "Á&thelyezés"},
    {"SYSMENU_SIZE", "&Size", "&Méretezés"},
    {"SYSMENU_MINIMIZE", "Mi&nimize", "&Kis méret"},
    {"SYSMENU_MAXIMIZE", "Ma&ximize", "&Teljes méret"},
    {"SYSMENU_ROLLUP", "Roll &up", "&Felgördítés"},
    {"SYSMENU_ROLLDOWN", "Roll &down", "&Legördítés"},
    {"SYSMENU_MINTOTRAY", "Minimize to &tray", "Kis méret az értesítési &területre"},
    {"SYSMENU_CLOSE", "&Close", "&Bezárás"},
    {"HINT_MINIMIZE", "Minimize", "Kis méret"},
    {"HINT_MAXIMIZE", "Maximize", "Teljes méret"},
    {"HINT_RESTORE", "Restore", "Előző méret"},
    {"HINT_CLOSE", "Close", "Bezárás"},
    {"HINT_HELP", "Help", "Súgó"},
    {"EDIT_UNDO", "&Undo", "&Visszavonás"},
    {"EDIT_CUT", "Cu&t", "&Kivágás"},
    {"EDIT_COPY", "&Copy", "&Másolás"},
    {"EDIT_PASTE", "&Paste", "&Beillesztés"},
    {"EDIT_DELETE", "&Delete", "&Törlés"},
    {"EDIT_SELECTALL", "Select &all", "Az összes &kijelölése"},
    {"INPUT_OK", "OK", "OK"},
    {"INPUT_CANCEL", "Cancel", "Mégse"},
};

}  // namespace

TagEffect EffectOfTag(int tag) {
    if (tag == kAgentTag) return TagEffect::Agent;
    if (tag == 182 || tag == 183) return TagEffect::CaptionAndHint;
    if (InRange(tag, 1, 129) || tag == 188 || InRange(tag, 710, 719) || tag == 730 ||
        InRange(tag, 740, 749) || InRange(tag, 770, 779))
        return TagEffect::MenuCaption;
    if (InRange(tag, 130, 169) || tag == 750) return TagEffect::Hint;
    if (InRange(tag, 170, 187)) return TagEffect::Caption;
    if (InRange(tag, 190, 199)) return TagEffect::ComponentText;
    if (InRange(tag, 761, 769)) return TagEffect::MenuHint;
    return TagEffect::None;
}

bool LanguageTable::Load(const QString& langFolder) {
    if (langFolder.isEmpty()) return false;
    QFile file(QDir(langFolder).filePath(QStringLiteral("lang.txt")));
    if (!file.open(QIODevice::ReadOnly)) return false;
    if (file.size() > kMaxLangFileSize) return false;
    QByteArray bytes = file.read(kMaxLangFileSize + 1);
    if (file.error() != QFileDevice::NoError || bytes.size() > kMaxLangFileSize) return false;
    if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);

    QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    // A final line break ends the last message; it does not start another.
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    for (QString& line : lines) {
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    }
    lines.prepend(QString());
    lines_ = std::move(lines);
    return true;
}

QString LanguageTable::Msg(int n) const {
    if (n <= 0 || n >= lines_.size()) return QString();
    return lines_.at(n);
}

int LanguageTable::Count() const { return lines_.isEmpty() ? 0 : int(lines_.size()) - 1; }

void LanguageTable::Apply(QWidget* mainWindow) const {
    if (!mainWindow) return;
    // Repainting after every single caption makes a switch visibly ripple
    // across the tool bars; paint once at the end instead.
    const bool updates = mainWindow->updatesEnabled();
    mainWindow->setUpdatesEnabled(false);
    ApplyOne(*this, mainWindow);
    const QList<QObject*> owned = mainWindow->findChildren<QObject*>();
    for (QObject* obj : owned) ApplyOne(*this, obj);
    mainWindow->setUpdatesEnabled(updates);
}

QStringList LanguageTable::ColumnHeaders() const {
    QStringList headers;
    for (int i = 0; i < kColumnCount; ++i) headers << Msg(kFirstColumnMessage + i);
    return headers;
}

void LanguageTable::ApplyColumnHeaders(QAbstractItemModel* model) const {
    if (!model) return;
    const QStringList headers = ColumnHeaders();
    const int columns = qMin(int(headers.size()), model->columnCount());
    for (int i = 0; i < columns; ++i) model->setHeaderData(i, Qt::Horizontal, headers.at(i));
}

QString LanguageTable::MissingTableMessage(const QString& langFilePath) const {
    const QString file = Count() >= 1 ? Msg(1) : QStringLiteral("File");
    const QString exitText = Count() >= 606 ? Msg(606) : QStringLiteral("Exit program...");
    return file + QStringLiteral(": ") + langFilePath.toLower() + QLatin1Char('\n') + exitText;
}

QString LanguageTable::SfxMenuCaption(int sfxLangIndex) const {
    return Msg(28) + QStringLiteral(" - ") + Msg(sfxLangIndex == kHungarian ? 32 : 29);
}

int LanguageForLocaleName(const QString& localeName) {
    const QString name = localeName.trimmed().toLower();
    if (!name.startsWith(QLatin1String("hu"))) return kEnglish;
    if (name.size() == 2) return kHungarian;
    const QChar next = name.at(2);
    // "hu_HU", "hu.UTF-8", "hu@euro", "hu-HU" — but not a longer language
    // code that merely begins with "hu".
    if (next == QLatin1Char('_') || next == QLatin1Char('.') || next == QLatin1Char('@') ||
        next == QLatin1Char('-'))
        return kHungarian;
    return kEnglish;
}

int LanguageTable::LanguageForLocale() {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QString value = qEnvironmentVariable(var);
        if (!value.isEmpty()) return LanguageForLocaleName(value);
    }
    return QLocale::system().language() == QLocale::Hungarian ? kHungarian : kEnglish;
}

QString LanguageTable::LangFolder(const QString& programDir, int langIndex) {
    if (langIndex < 0 || langIndex >= kLanguageCount) return QString();
    return programDir + QLatin1String(kEditionFolders[langIndex]);
}

bool LanguageTable::IsComplete(const QString& folder) {
    if (folder.isEmpty()) return false;
    const QDir dir(folder);
    for (const char* name : kEditionFiles) {
        if (!QFileInfo(dir.filePath(QLatin1String(name))).isFile()) return false;
    }
    return true;
}

QStringList LanguageTable::FilterLines(const QString& folder) {
    QFile f(QDir(folder).filePath(QStringLiteral("filter.txt")));
    QStringList lines;
    if (folder.isEmpty() || !f.open(QIODevice::ReadOnly | QIODevice::Text)) return lines;
    QTextStream ts(&f);
    // A filter file is a few lines; a huge one is not a filter file.
    for (int n = 0; !ts.atEnd() && n < 1000; ++n) lines << ts.readLine();
    if (lines.isEmpty() || !lines.first().contains(QLatin1String("*.*"))) lines.clear();
    return lines;
}

int ChooseLanguageIndex(int langSetting, int localeLanguage, std::array<bool, kLanguageCount> offered) {
    int value = InRange(langSetting, 1, kLanguageCount) ? langSetting : 0;
    if (value == 0) value = (localeLanguage == kHungarian ? kHungarian : kEnglish) + 1;
    int index = value - 1;
    if (!offered[index]) {
        if (offered[kDefaultLanguage]) {
            index = kDefaultLanguage;
        } else {
            for (int i = 0; i < kLanguageCount; ++i) {
                if (offered[i]) {
                    index = i;
                    break;
                }
            }
        }
    }
    return index;
}

int ChooseSfxLanguageIndex(int sfxSetting, int localeLanguage) {
    int value = InRange(sfxSetting, 1, kLanguageCount) ? sfxSetting : 0;
    if (value == 0) value = (localeLanguage == kHungarian ? kHungarian : kEnglish) + 1;
    return value - 1;
}

std::array<bool, kLanguageCount> CompleteEditions(const QString& programDir) {
    std::array<bool, kLanguageCount> complete{};
    for (int i = 0; i < kLanguageCount; ++i)
        complete[i] = LanguageTable::IsComplete(LanguageTable::LangFolder(programDir, i));
    return complete;
}

int ChooseStartupLanguage(int langSetting, const QString& programDir) {
    return ChooseLanguageIndex(langSetting, LanguageTable::LanguageForLocale(), CompleteEditions(programDir));
}

QString AgentString(const QString& webAddress) { return QStringLiteral("Kestrova - ") + webAddress; }

QString SkinString(const QString& key, int langIndex) {
    if (langIndex < 0 || langIndex >= kLanguageCount) return QString();
    for (const SkinText& text : kSkinTexts) {
        if (key == QLatin1String(text.key))
            return QString::fromUtf8(langIndex == kHungarian ? text.hungarian : text.english);
    }
    return QString();
}

QHash<QString, QString> SkinStrings(int langIndex) {
    QHash<QString, QString> strings;
    if (langIndex < 0 || langIndex >= kLanguageCount) return strings;
    for (const SkinText& text : kSkinTexts)
        strings.insert(QLatin1String(text.key),
                       QString::fromUtf8(langIndex == kHungarian ? text.hungarian : text.english));
    return strings;
}

}  // namespace kv::app
