// The per-user settings store: one INI file under $XDG_CONFIG_HOME/Selvane/.
//
// Two running copies of the program talk through three values of the settings
// section ("Busy", "Param", "Message"), so every read re-syncs with the file
// and every write is flushed at once; a write of one process is seen by the
// other within one heartbeat.
//
// Layout of the file: the settings section is the group "Regisztracios adatok";
// other keys ("Software\Selvane\Kestrova\OpenedArchive" ...) are groups named
// by the key path with "/" in place of "\". Lists keep an explicit order
// ("size" and the values "1" ... "size", oldest first) because an INI file
// sorts its value names.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>

class QSettings;

namespace kv::platform {

inline constexpr const char* kSettingsSection = "Regisztracios adatok";

// Recent-item list keys.
inline constexpr const char* kKeyOpenedArchive = "Software\\Selvane\\Kestrova\\OpenedArchive";
inline constexpr const char* kKeyOpenedFromArchive = "Software\\Selvane\\Kestrova\\OpenedFromArchive";
inline constexpr const char* kKeyOpenedFromArchiveWind = "Software\\Selvane\\Kestrova\\OpenedFromArchiveWind";
inline constexpr const char* kKeyOpenedFromFilesWind = "Software\\Selvane\\Kestrova\\OpenedFromFilesWind";
inline constexpr const char* kKeyOpenedFolder1 = "Software\\Selvane\\Kestrova\\OpenedFolder1";
inline constexpr const char* kKeyOpenedFolder2 = "Software\\Selvane\\Kestrova\\OpenedFolder2";
inline constexpr const char* kKeyExtractFolder = "Software\\Selvane\\Kestrova\\ExtractFolder";

class SettingsStore {
public:
    // The default file: $XDG_CONFIG_HOME/Selvane/Kestrova.ini.
    SettingsStore();
    explicit SettingsStore(const QString& iniPath);
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    static QString DefaultPath();
    QString Path() const;

    // Ini-style access: a missing or unreadable value yields the default.
    QString ReadString(const QString& section, const QString& name, const QString& def) const;
    int ReadInteger(const QString& section, const QString& name, int def) const;
    // Returns false when the file could not be written.
    bool WriteString(const QString& section, const QString& name, const QString& value);
    bool WriteInteger(const QString& section, const QString& name, int value);

    // Shorthands on the settings section.
    QString Read(const QString& name, const QString& def = QString()) const {
        return ReadString(kSettingsSection, name, def);
    }
    int ReadInt(const QString& name, int def) const { return ReadInteger(kSettingsSection, name, def); }
    bool Write(const QString& name, const QString& value) { return WriteString(kSettingsSection, name, value); }
    bool WriteInt(const QString& name, int value) { return WriteInteger(kSettingsSection, name, value); }

    // "LastUpdate": a raw 8-byte floating-point day number, not text.
    // Anything that is not exactly 8 bytes reads as 0.
    double ReadLastUpdate() const;
    bool WriteLastUpdate(double dayNumber);

    // Ordered lists below a key (oldest first).
    QStringList ReadList(const QString& key) const;
    bool WriteList(const QString& key, const QStringList& oldestFirst);

private:
    static QString Group(const QString& key);
    bool Flush();
    std::unique_ptr<QSettings> s_;
};

}  // namespace kv::platform
