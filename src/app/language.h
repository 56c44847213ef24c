// The numbered language table: every caption, hint and message of the window
// is line N of "lang.txt" of the chosen edition (Hungarian = index 0,
// English = index 1). Code asks for message N instead of holding texts of its
// own, so a language switch only has to reload the table and re-apply it.
//
// Controls receive their texts through the integer dynamic property "Tag":
//
//   Tag                                          what message N = Tag sets
//   1..129, 188, 710..719, 730, 740..749,        menu caption: QAction::text, QMenu::title
//     770..779
//   130..169, 182, 183, 750                      hint: toolTip and statusTip
//   170..187                                     caption (182 and 183 also get the hint)
//   190..199                                     the "text" property of objects that are
//                                                neither widgets nor actions
//   761..769                                     menu hint: toolTip and statusTip of the
//                                                QAction / QMenu's menuAction()
//   99998                                        download agent string, see AgentString()
//   anything else                                untouched
//
// "Caption" means QAction::text, QMenu::title, QAbstractButton::text,
// QLabel::text, QGroupBox::title and, for any other widget, windowTitle.
// Menu-caption tags on objects that are not menus or actions are ignored, as
// a widget is never a menu item.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <array>

class QAbstractItemModel;
class QWidget;

namespace kv::app {

inline constexpr int kLanguageCount = 2;
inline constexpr int kHungarian = 0;
inline constexpr int kEnglish = 1;
inline constexpr int kDefaultLanguage = kHungarian;

// The entry list of the archive pane takes its 13 headers from 200..212.
inline constexpr int kFirstColumnMessage = 200;
inline constexpr int kColumnCount = 13;

// Download components carry this tag; Apply() leaves them alone.
inline constexpr int kAgentTag = 99998;

enum class TagEffect { None, MenuCaption, Hint, Caption, CaptionAndHint, ComponentText, MenuHint, Agent };

// What a component's Tag makes Apply() do with message Tag.
TagEffect EffectOfTag(int tag);

class LanguageTable {
public:
    // Reads "lang.txt" (UTF-8, LF or CRLF, an optional BOM) from langFolder.
    // On failure (missing, unreadable or absurdly large file) returns false and
    // keeps the table it had.
    bool Load(const QString& langFolder);

    // Message n; empty for 0 and for any number beyond the file.
    QString Msg(int n) const;

    // Number of messages, i.e. the highest n for which Msg(n) reads a line
    // of the file (0 before the first successful Load).
    int Count() const;

    // Sets captions and hints of mainWindow and everything it owns by their
    // "Tag" property, as in the table at the top of this file.
    void Apply(QWidget* mainWindow) const;

    // Messages 200..212 in column order.
    QStringList ColumnHeaders() const;
    // Puts ColumnHeaders() into the horizontal header of the entry-list model.
    void ApplyColumnHeaders(QAbstractItemModel* model) const;

    // The text of the fatal box shown when the chosen edition has no
    // "lang.txt": message 1, ": ", the path in lower case, a line break and
    // message 606. Before any table was loaded the English texts stand in,
    // as the window has nothing else to speak with at that point.
    QString MissingTableMessage(const QString& langFilePath) const;

    // Caption of the self-extractor menu item: message 28, " - " and the
    // caption of the ticked stub language (32 Hungarian, 29 English).
    QString SfxMenuCaption(int sfxLangIndex) const;

    // 0 (Hungarian) when the user's locale language is Hungarian, else 1.
    // The first non-empty of LC_ALL, LC_MESSAGES and LANG decides, as it does
    // for every other program's messages; without any of them
    // QLocale::system() does.
    static int LanguageForLocale();

    // programDir + "Full/Lang/Magyar/" (0) or "Full/Lang/English/" (1);
    // programDir carries a trailing "/". Empty for any other index.
    static QString LangFolder(const QString& programDir, int langIndex);

    // An edition is offered in the language menu only when its folder holds
    // "lang.txt", "filter.txt", "licence.rtf" and "readme.rtf".
    static bool IsComplete(const QString& folder);

    // The filter lines ("caption|masks") of the edition's "filter.txt";
    // empty when the file is missing or its first line holds no "*.*" (not
    // a filter file). Lines without a caption stay in, so that a line's
    // number is its place in the file.
    static QStringList FilterLines(const QString& folder);

private:
    QStringList lines_;  // element 0 is the empty message 0
};

// 0 for a POSIX locale name whose language is Hungarian ("hu", "hu_HU",
// "hu_HU.UTF-8@euro"), 1 for anything else, "C" and empty included.
int LanguageForLocaleName(const QString& localeName);

// The stored "LangSetting" / "SFXSetting" value for a language index.
inline int SettingValueForIndex(int langIndex) { return langIndex + 1; }

// The start-up choice of the user-interface language. langSetting is the
// stored "LangSetting" (index + 1; 0, missing or out of range = automatic);
// localeLanguage is LanguageForLocale(). offered[i] tells whether edition i
// can be offered (IsComplete). A choice that cannot be offered falls back to
// the default edition, or to the other one when the default is not offered
// either; with nothing offered the choice stands (loading it then decides).
int ChooseLanguageIndex(int langSetting, int localeLanguage,
                        std::array<bool, kLanguageCount> offered = {true, true});

// The start-up choice of the self-extractor stub language from "SFXSetting".
// Automatic follows the locale the same way the interface language does, so
// a Hungarian desktop gets Hungarian stubs.
int ChooseSfxLanguageIndex(int sfxSetting, int localeLanguage);

// IsComplete for both editions below programDir.
std::array<bool, kLanguageCount> CompleteEditions(const QString& programDir);

// Convenience for start-up: ChooseLanguageIndex with the locale and the
// complete editions below programDir.
int ChooseStartupLanguage(int langSetting, const QString& programDir);

// The agent string of the download components (tag 99998):
// "Kestrova - " followed by the product's web address.
QString AgentString(const QString& webAddress);

// The skinned dialogs' own texts (message-box buttons and captions, the
// window menu and title-bar button hints, the edit-box context menu), one
// set per edition, switched together with the table. Keys are listed in
// language.cpp; an unknown key or index gives an empty string.
QString SkinString(const QString& key, int langIndex);
QHash<QString, QString> SkinStrings(int langIndex);

}  // namespace kv::app
