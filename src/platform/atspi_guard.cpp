#include "platform/atspi_guard.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QLocale>
#include <QPointer>
#include <QVariantMap>

namespace kv::platform {

namespace {

constexpr const char* kConnectionName = "a11y";
constexpr const char* kAccessiblePath = "/org/a11y/atspi/accessible";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";

// The (bus name, object path) pair AT-SPI uses for object references.
struct ObjectRef {
    QString service;
    QDBusObjectPath path;
};

QDBusArgument& operator<<(QDBusArgument& a, const ObjectRef& r) {
    a.beginStructure();
    a << r.service << r.path;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, ObjectRef& r) {
    a.beginStructure();
    a >> r.service >> r.path;
    a.endStructure();
    return a;
}

}  // namespace
}  // namespace kv::platform

Q_DECLARE_METATYPE(kv::platform::ObjectRef)

namespace kv::platform {

namespace {

QAccessibleInterface* InterfaceAt(const QString& path) {
    if (path == kRootPath) return QAccessible::queryAccessibleInterface(qApp);
    const QString prefix = QString(kAccessiblePath) + "/";
    if (!path.startsWith(prefix)) return nullptr;
    bool ok = false;
    const uint id = path.mid(prefix.size()).toUInt(&ok);
    return ok ? QAccessible::accessibleInterface(id) : nullptr;
}

QString PathOf(QAccessibleInterface* iface) {
    if (!iface || !iface->isValid()) return kNullPath;
    if (iface->role() == QAccessible::Application) return kRootPath;
    return QString(kAccessiblePath) + "/" + QString::number(QAccessible::uniqueId(iface));
}

class TBridgeGuard : public QDBusVirtualObject {
public:
    explicit TBridgeGuard(QDBusVirtualObject* bridge) : bridge_(bridge) {
        setObjectName("KvAtSpiGuard");
    }
    QDBusVirtualObject* Bridge() const { return bridge_; }

    QString introspect(const QString& path) const override {
        return bridge_ ? bridge_->introspect(path) : QString();
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") &&
            message.arguments().size() < 2) {
            connection.send(Answer(message, connection));
            return true;
        }
        return bridge_ ? bridge_->handleMessage(message, connection) : false;
    }

private:
    QDBusMessage Answer(const QDBusMessage& message, const QDBusConnection& connection) const {
        if (message.member() != QLatin1String("GetAll") || message.arguments().isEmpty())
            return message.createErrorReply(QDBusError::InvalidArgs, "missing property name");
        const QString iface = message.arguments().first().toString();
        QVariantMap props;
        QAccessibleInterface* a = InterfaceAt(message.path());
        if (a && a->isValid() && (iface == QLatin1String("org.a11y.atspi.Accessible") || iface.isEmpty())) {
            props.insert("Name", a->text(QAccessible::Name));
            props.insert("Description", a->text(QAccessible::Description));
            props.insert("Locale", QLocale().name());
            props.insert("AccessibleId", a->object() ? a->object()->objectName() : QString());
            props.insert("ChildCount", a->childCount());
            ObjectRef parent{connection.baseService(), QDBusObjectPath(PathOf(a->parent()))};
            props.insert("Parent", QVariant::fromValue(QDBusVariant(QVariant::fromValue(parent))));
        }
        return message.createReply(QVariant::fromValue(props));
    }

    QPointer<QDBusVirtualObject> bridge_;
};

}  // namespace

bool GuardAccessibilityBridge() {
    static const bool registered = [] {
        qDBusRegisterMetaType<ObjectRef>();
        return true;
    }();
    (void)registered;
    QDBusConnection bus(QString::fromLatin1(kConnectionName));
    if (!bus.isConnected()) return false;
    QObject* current = bus.objectRegisteredAt(kAccessiblePath);
    if (!current) return false;
    if (current->objectName() == QLatin1String("KvAtSpiGuard")) return true;
    auto* bridge = qobject_cast<QDBusVirtualObject*>(current);
    if (!bridge) return false;
    bus.unregisterObject(kAccessiblePath, QDBusConnection::UnregisterTree);
    auto* guard = new TBridgeGuard(bridge);
    guard->setParent(bridge);  // lives as long as the bridge it guards
    if (!bus.registerVirtualObject(kAccessiblePath, guard, QDBusConnection::SubPath)) {
        // Put the bridge back rather than leave the bus without it.
        bus.registerVirtualObject(kAccessiblePath, bridge, QDBusConnection::SubPath);
        delete guard;
        return false;
    }
    return true;
}

}  // namespace kv::platform
