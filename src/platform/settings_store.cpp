#include "platform/settings_store.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QtEndian>
#include <cstring>

namespace kv::platform {

namespace {
constexpr int kMaxListItems = 999;  // a hand-edited "size" must not run away
}

SettingsStore::SettingsStore() : SettingsStore(DefaultPath()) {}

SettingsStore::SettingsStore(const QString& iniPath) {
    QDir().mkpath(QFileInfo(iniPath).absolutePath());
    s_ = std::make_unique<QSettings>(iniPath, QSettings::IniFormat);
}

SettingsStore::~SettingsStore() = default;

QString SettingsStore::DefaultPath() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return base + "/Selvane/Kestrova.ini";
}

QString SettingsStore::Path() const { return s_->fileName(); }

QString SettingsStore::Group(const QString& key) {
    QString g = key;
    g.replace('\\', '/');
    while (g.endsWith('/')) g.chop(1);
    return g;
}

bool SettingsStore::Flush() {
    s_->sync();
    return s_->status() == QSettings::NoError;
}

QString SettingsStore::ReadString(const QString& section, const QString& name, const QString& def) const {
    s_->sync();
    QVariant v = s_->value(Group(section) + '/' + name);
    if (!v.isValid()) return def;
    if (v.typeId() == QMetaType::QStringList) return v.toStringList().join(", ");
    if (!v.canConvert<QString>()) return def;
    return v.toString();
}

int SettingsStore::ReadInteger(const QString& section, const QString& name, int def) const {
    QString text = ReadString(section, name, QString());
    bool ok = false;
    int n = text.trimmed().toInt(&ok);
    return ok ? n : def;
}

bool SettingsStore::WriteString(const QString& section, const QString& name, const QString& value) {
    s_->setValue(Group(section) + '/' + name, value);
    return Flush();
}

bool SettingsStore::WriteInteger(const QString& section, const QString& name, int value) {
    return WriteString(section, name, QString::number(value));
}

double SettingsStore::ReadLastUpdate() const {
    s_->sync();
    QVariant v = s_->value(QString(kSettingsSection) + "/LastUpdate");
    if (v.typeId() != QMetaType::QByteArray) return 0;
    QByteArray raw = v.toByteArray();
    if (raw.size() != 8) return 0;
    quint64 bits = qFromLittleEndian<quint64>(raw.constData());
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

bool SettingsStore::WriteLastUpdate(double dayNumber) {
    quint64 bits;
    std::memcpy(&bits, &dayNumber, sizeof bits);
    QByteArray raw(8, '\0');
    qToLittleEndian(bits, raw.data());
    s_->setValue(QString(kSettingsSection) + "/LastUpdate", raw);
    return Flush();
}

QStringList SettingsStore::ReadList(const QString& key) const {
    s_->sync();
    const QString g = Group(key) + '/';
    bool ok = false;
    int n = s_->value(g + "size").toString().toInt(&ok);
    if (!ok || n <= 0) return {};
    n = qMin(n, kMaxListItems);
    QStringList out;
    for (int i = 1; i <= n; ++i) {
        QVariant v = s_->value(g + QString::number(i));
        if (v.isValid()) out << v.toString();
    }
    return out;
}

bool SettingsStore::WriteList(const QString& key, const QStringList& oldestFirst) {
    const QString g = Group(key);
    s_->remove(g);
    const int n = qMin<int>(oldestFirst.size(), kMaxListItems);
    for (int i = 0; i < n; ++i) s_->setValue(g + '/' + QString::number(i + 1), oldestFirst[i]);
    s_->setValue(g + "/size", QString::number(n));
    return Flush();
}

}  // namespace kv::platform
