#include "app/skins.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QProxyStyle>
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

namespace {

class TSkinStyle : public QProxyStyle {
public:
    TSkinStyle() { setObjectName("KvSkinStyle"); }
    QPixmap generatedIconPixmap(QIcon::Mode mode, const QPixmap& pixmap, const QStyleOption* opt) const override {
        if (mode != QIcon::Disabled) return QProxyStyle::generatedIconPixmap(mode, pixmap, opt);
        QImage im = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < im.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(im.scanLine(y));
            for (int x = 0; x < im.width(); ++x) {
                const int g = qGray(line[x]);
                line[x] = qRgba(g, g, g, qAlpha(line[x]) * 35 / 100);
            }
        }
        QPixmap out = QPixmap::fromImage(im);
        out.setDevicePixelRatio(pixmap.devicePixelRatio());
        return out;
    }
};

}  // namespace

void InstallSkinStyle() {
    if (qApp->style() && qApp->style()->objectName() == "KvSkinStyle") return;
    qApp->setStyle(new TSkinStyle);
}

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
