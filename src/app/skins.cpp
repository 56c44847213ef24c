#include "app/skins.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

// The style sheets live in a static library; its resources are registered
// on first use.
static void InitSkinResources() {
    static const bool done = [] {
        Q_INIT_RESOURCE(skins);
        return true;
    }();
    (void)done;
}

namespace kv::app {

const QStringList& BuiltInSkins() {
    static const QStringList names = {"Ampix",      "Circuit", "BlueMorph", "WinAqua",  "Orange",
                                      "WinXPSteel", "XFactor", "SmoothRed", "MacRemix", "Wax2"};
    return names;
}

bool IsBuiltInSkin(const QString& name) { return BuiltInSkins().contains(name); }

QString BuiltInStyleSheet(const QString& name) {
    InitSkinResources();
    QFile f(":/skins/" + name + ".qss");
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

QStringList SkinFiles(const QString& programFolder) {
    QStringList out;
    QDir d(programFolder + "skins/");
    if (!d.exists()) return out;
    const QFileInfoList files = d.entryInfoList({"*.skn", "*.SKN", "*.Skn"}, QDir::Files, QDir::Name);
    for (const QFileInfo& fi : files) {
        const QString n = fi.fileName();
        if (n.toLower().endsWith(".skn") && n.size() > 4) out << n.left(n.size() - 4);
    }
    return out;
}

std::optional<QString> LoadSkinFile(const QString& path) {
    if (!QFileInfo(path).isFile()) return std::nullopt;
    return std::nullopt;
}

}  // namespace kv::app
