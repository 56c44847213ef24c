// Skins: ten built-in style sheets compiled into the program, and ".skn"
// skin files (a ZIP archive holding "skin.qss" and its pictures) in the
// folder "skins/" below the program folder.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace kv::app {

inline constexpr const char* kDefaultSkin = "BlueMorph";

// The application style under every skin: disabled icons are drawn grey
// and faint, so they read as disabled on light and dark skins alike.
// Installs itself once; later calls do nothing.
void InstallSkinStyle();

// In the order the chooser lists them.
const QStringList& BuiltInSkins();
bool IsBuiltInSkin(const QString& name);
QString BuiltInStyleSheet(const QString& name);

// Base names (without ".skn") of the skin files in programFolder + "skins/".
QStringList SkinFiles(const QString& programFolder);

// Reads a ".skn" file and returns its style sheet; nullopt when the file
// cannot be loaded (the caller keeps the current skin). Reading the ZIP
// container is left to the archive engine's reader, which is not wired in
// yet, so every skin file fails to load for now.
std::optional<QString> LoadSkinFile(const QString& path);

}  // namespace kv::app
