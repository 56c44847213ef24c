#include "workspace/last_archive.h"

#include <QAction>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFontMetrics>
#include <QMenu>
#include <QUrl>

#include "platform/settings_store.h"

namespace kv::workspace {

namespace {

constexpr int kCaptionWidth = 300;

// A "file://" text names a local file.
QString LocalPath(const QString& item) {
    if (item.startsWith("file://", Qt::CaseInsensitive)) return QUrl(item).toLocalFile();
    return item;
}

}  // namespace

TLastArchive::TLastArchive(platform::SettingsStore& store, QObject* parent) : QObject(parent), store_(store) {}

void TLastArchive::SetMaxItem(int n) {
    if (n >= 100)
        max_ = 99;
    else if (n < 1)
        max_ = 4;
    else
        max_ = n;
}

void TLastArchive::SetMenuItem(QMenu* menu) {
    if (menu_ == menu) return;
    ClearMenu();
    menu_ = menu;
    if (menu_) menu_->setToolTipsVisible(true);
    Refresh();
}

void TLastArchive::SetEnabled(bool on) {
    enabled_ = on;
    Refresh();
}

QStringList TLastArchive::Items() const {
    QStringList l = store_.ReadList(regkey_);
    std::reverse(l.begin(), l.end());
    return l;
}

void TLastArchive::Add(const QString& path) {
    if (path.isEmpty() || regkey_.isEmpty()) return;
    QStringList l = store_.ReadList(regkey_);  // oldest first
    l.removeAll(path);
    while (!l.isEmpty() && l.size() >= max_) l.removeFirst();
    l << path;
    store_.WriteList(regkey_, l);  // a failed write is not reported
    Refresh();
}

void TLastArchive::Delete(const QString& path) {
    if (regkey_.isEmpty()) return;
    QStringList l = store_.ReadList(regkey_);
    if (l.removeAll(path) > 0) store_.WriteList(regkey_, l);
    Refresh();
}

void TLastArchive::ClearMenu() {
    for (const QPointer<QAction>& a : items_)
        if (a) {
            if (menu_) menu_->removeAction(a);
            a->deleteLater();
        }
    items_.clear();
}

void TLastArchive::Refresh() {
    ClearMenu();
    if (!enabled_ || !menu_) return;
    // The list's items go behind the menu's own, after a separator.
    if (!separator_ && !menu_->actions().isEmpty()) separator_ = menu_->addSeparator();
    QStringList l = store_.ReadList(regkey_);
    const int before = int(l.size());
    while (l.size() > max_) l.removeFirst();
    QStringList shown;
    for (int i = int(l.size()) - 1; i >= 0; --i) {
        const QFileInfo fi(LocalPath(l[i]));
        if (!fi.exists()) {
            l.removeAt(i);
            continue;
        }
        shown << l[i];
    }
    if (l.size() != before) store_.WriteList(regkey_, l);

    const QFontMetrics fm(menu_->font());
    int position = 0;
    for (const QString& path : shown) {
        ++position;
        QString caption = fm.elidedText(path, Qt::ElideMiddle, kCaptionWidth);
        caption.replace('&', "&&");
        if (EnableShortCut) caption = QString("&%1 %2").arg(position).arg(caption);
        auto* a = new QAction(caption, menu_);
        a->setObjectName(objectName() + "Item" + QString::number(position));
        a->setToolTip(path);
        a->setStatusTip(path);
        a->setData(path);
        if (EnableShortCut && position <= 9) a->setShortcut(QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_0 + position)));
        if (icons_) {
            const QFileInfo fi(LocalPath(path));
            a->setIcon(fi.isDir() ? icons_->icon(QFileIconProvider::Folder) : icons_->icon(fi));
        }
        connect(a, &QAction::triggered, this, [this, path] {
            if (OnClick) OnClick(this, path);
        });
        menu_->addAction(a);
        items_ << a;
    }
}

}  // namespace kv::workspace
