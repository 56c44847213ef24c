#include "browser/address_bar.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCompleter>
#include <QDir>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QSettings>
#include <QStringListModel>
#include <QStyle>
#include <QTimer>
#include <QToolButton>

#include "browser/keswb.h"
#include "platform/settings_store.h"

namespace kv::browser {

namespace {

QStringList& VisitedList() {
    static QStringList visited;
    return visited;
}

bool IsPath(const QString& text) { return text.startsWith('/') || text.startsWith("~/"); }

// What is typed is compared without the scheme and "www." the list's
// addresses usually carry.
QString Bare(const QString& address) {
    QString a = address;
    for (const char* p : {"https://", "http://", "file://"})
        if (a.startsWith(QLatin1String(p), Qt::CaseInsensitive)) {
            a = a.mid(int(strlen(p)));
            break;
        }
    if (a.startsWith("www.", Qt::CaseInsensitive)) a = a.mid(4);
    return a;
}

}  // namespace

TKesIEAddress::TKesIEAddress(QWidget* parent) : QComboBox(parent) {
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    setDuplicatesEnabled(false);
    setMaxVisibleItems(16);
    setMaxCount(10000);
    setIconSize(QSize(16, 16));
    resize(145, 22);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    icon_ = lineEdit()->addAction(AddressIcon(QString()), QLineEdit::LeadingPosition);
    icon_->setObjectName("AddressIcon");
    icon_->setText("Address icon");
    // The icon's button is a control of its own for screen readers.
    for (QToolButton* b : lineEdit()->findChildren<QToolButton*>()) {
        b->setObjectName("AddressIconButton");
        b->setAccessibleName("Address icon");
        b->setFocusPolicy(Qt::NoFocus);
    }
    completionModel_ = new QStringListModel(this);
    completer_ = new QCompleter(completionModel_, this);
    completer_->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    completer_->setCaseSensitivity(Qt::CaseInsensitive);
    completer_->setMaxVisibleItems(12);
    setCompleter(completer_);
    lineEdit()->installEventFilter(this);
    view()->installEventFilter(this);
    view()->viewport()->installEventFilter(this);

    // A choice from the completion list also comes with the Enter that made
    // it: the line edit reports that Enter afterwards.
    auto* fromCompleter = new bool(false);
    connect(this, &QObject::destroyed, this, [fromCompleter] { delete fromCompleter; });
    connect(completer_, qOverload<const QString&>(&QCompleter::activated), this, [this, fromCompleter](const QString& t) {
        *fromCompleter = true;
        QTimer::singleShot(0, this, [fromCompleter] { *fromCompleter = false; });
        setEditText(t);
        Choose(t);
    });
    connect(lineEdit(), &QLineEdit::returnPressed, this, [this, fromCompleter] {
        if (*fromCompleter) return;
        Choose(currentText());
    });
    connect(lineEdit(), &QLineEdit::textEdited, this, [this](const QString& t) {
        SetImageIndex(-1);
        UpdateCompletion(t);
    });
    connect(this, &QComboBox::editTextChanged, this, [this] { UpdateIcon(); });
    connect(this, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        if (!mouseChoice_) return;
        mouseChoice_ = false;
        const QString text = itemText(index);
        setEditText(text);
        lineEdit()->selectAll();
        if (!mouseCtrl_) Choose(text);
    });
}

QString TKesIEAddress::KeyPath() const {
    return Tag != 0 ? QString("Software\\Selvane\\Kestrova\\TypedURLs\\%1").arg(Tag)
                    : QString("Software\\Selvane\\Kestrova\\TypedURLs\\0");
}

void TKesIEAddress::LoadList(platform::SettingsStore& store) {
    const QString keep = currentText();
    clear();
    for (int i = 1;; ++i) {
        const QString v = store.ReadString(KeyPath(), QString("Url%1").arg(i), QString(QChar(0)));
        if (v == QString(QChar(0))) break;  // the value does not exist
        if (!v.isEmpty()) addItem(v);
    }
    setEditText(keep);
}

void TKesIEAddress::SaveList(platform::SettingsStore& store) {
    if (saveTimer_) saveTimer_->stop();
    // Removed entries vanish: the key goes first.
    QSettings s(store.Path(), QSettings::IniFormat);
    QString group = KeyPath();
    group.replace('\\', '/');
    s.remove(group);
    for (int i = 0; i < qMin(count(), kMaxEntries); ++i) {
        const QString v = itemText(i);
        if (v.isEmpty() || v == "about:blank") continue;  // the numbering still counts them
        s.setValue(QString("%1/Url%2").arg(group).arg(i + 1), v);
    }
    s.sync();
}

void TKesIEAddress::SetAddressText(const QString& text) {
    lastChosen_ = text;
    setEditText(text);
}

QStringList TKesIEAddress::Entries() const {
    QStringList out;
    for (int i = 0; i < count(); ++i) out << itemText(i);
    return out;
}

void TKesIEAddress::SetImageIndex(int index) {
    if (imageIndex_ == index) return;
    imageIndex_ = index;
    UpdateIcon();
}

void TKesIEAddress::UpdateIcon() {
    QIcon icon;
    if (imageIndex_ >= 0 && ImageList) icon = ImageList(imageIndex_);
    if (icon.isNull()) icon = AddressIcon(currentText());
    icon_->setIcon(icon);
}

QIcon TKesIEAddress::AddressIcon(const QString& text) {
    static QFileIconProvider provider;
    if (IsPath(text)) {
        const QFileInfo fi(text.startsWith("~/") ? QDir::homePath() + text.mid(1) : text);
        if (fi.exists()) return provider.icon(fi);
        return provider.icon(QFileIconProvider::File);
    }
    const QIcon page = QIcon::fromTheme("text-html");
    return page.isNull() ? qApp->style()->standardIcon(QStyle::SP_FileIcon) : page;
}

void TKesIEAddress::SetEntryIcons() {
    for (int i = 0; i < count(); ++i) {
        QIcon icon;
        // Entry 0 shows the site icon while the text is its address.
        if (i == 0 && imageIndex_ >= 0 && ImageList && currentText().startsWith(itemText(0)))
            icon = ImageList(imageIndex_);
        setItemIcon(i, icon.isNull() ? AddressIcon(itemText(i)) : icon);
    }
}

void TKesIEAddress::showPopup() {
    SetEntryIcons();
    QComboBox::showPopup();
}

void TKesIEAddress::hidePopup() {
    QComboBox::hidePopup();
    // The box draws its own icon before the text; an entry's icon would
    // stand beside it.
    for (int i = 0; i < count(); ++i) setItemIcon(i, QIcon());
}

void TKesIEAddress::AddVisited(const QString& address) {
    if (address.isEmpty() || address == "about:blank") return;
    QStringList& v = VisitedList();
    v.removeAll(address);
    v.prepend(address);
    while (v.size() > 1000) v.removeLast();
}

QStringList TKesIEAddress::Visited() { return VisitedList(); }

void TKesIEAddress::UpdateCompletion(const QString& text) {
    QStringList out;
    if (!text.isEmpty()) {
        if (IsPath(text) && (FileOptions & FileSystem)) {
            // The folder typed so far, its entries that begin with the rest.
            const QString expanded = text.startsWith("~/") ? QDir::homePath() + text.mid(1) : text;
            const int slash = expanded.lastIndexOf('/');
            const QDir dir(expanded.left(slash + 1));
            const QString start = expanded.mid(slash + 1);
            const auto entries = dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::DirsFirst | QDir::Name);
            for (const QFileInfo& fi : entries) {
                if (!fi.fileName().startsWith(start, Qt::CaseSensitive)) continue;
                out << fi.absoluteFilePath() + (fi.isDir() ? "/" : "");
                if (out.size() >= 50) break;
            }
        } else {
            const QString typed = Bare(text);
            auto take = [&](const QStringList& from) {
                for (const QString& a : from)
                    if (!out.contains(a) && (a.startsWith(text, Qt::CaseInsensitive) ||
                                             Bare(a).startsWith(typed, Qt::CaseInsensitive)))
                        out << a;
            };
            if (FileOptions & UrlMRU) take(Entries());
            if (FileOptions & UrlHistory) take(VisitedList());
            if (out.size() > 50) out = out.mid(0, 50);
        }
    }
    completionModel_->setStringList(out);
    if (out.isEmpty() || (out.size() == 1 && out.first() == text)) {
        if (completer_->popup()) completer_->popup()->hide();
        return;
    }
    completer_->setCompletionPrefix(QString());
    completer_->complete();
}

void TKesIEAddress::Choose(const QString& text) {
    // One Enter reaches here by more than one way (the line edit, the
    // completion); it chooses once.
    if (choosing_) return;
    choosing_ = true;
    QTimer::singleShot(0, this, [this] { choosing_ = false; });
    lastChosen_ = text;
    if (completer_->popup()) completer_->popup()->hide();
    if (OnUrlSelected) OnUrlSelected(this, text);
}

bool TKesIEAddress::Record(const QString& address, platform::SettingsStore* store) {
    if (address.isEmpty() || address.contains("mailto:", Qt::CaseInsensitive)) return false;
    QString a = DisplayAddress(address);
    if (a.startsWith("file:///", Qt::CaseInsensitive)) a = DisplayAddress(a);
    AddVisited(a);
    auto show = [this, &a] {
        // What the user is typing stays.
        if (!focused_) setEditText(a);
        HelpContext = 0;
    };
    if (count() > 0 && currentText() == a && itemText(0) == a) {
        HelpContext = 0;
        return false;
    }
    if (a.size() >= 256) {
        show();
        return false;
    }
    const bool special = a == "about:blank" || a.contains("res://", Qt::CaseInsensitive);
    bool changed = false;
    const int at = findText(a, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (!special && (at > 0 || (at < 0 && HelpContext == 1))) {
        if (at > 0) removeItem(at);
        insertItem(0, a);
        changed = true;
    }
    lastChosen_ = a;
    show();
    if (changed && store) {
        // Written once the page is under way: the file is flushed to disk,
        // which must not hold up the navigation that changed the list.
        if (!saveTimer_) {
            saveTimer_ = new QTimer(this);
            saveTimer_->setSingleShot(true);
            saveTimer_->setInterval(1500);
            connect(saveTimer_, &QTimer::timeout, this, [this] {
                if (saveStore_) SaveList(*saveStore_);
            });
        }
        saveStore_ = store;
        saveTimer_->start();
    }
    return changed;
}

void TKesIEAddress::focusInEvent(QFocusEvent* e) {
    QComboBox::focusInEvent(e);
    focused_ = true;
    if (OnFocus) OnFocus(this, true);
}

void TKesIEAddress::focusOutEvent(QFocusEvent* e) {
    QComboBox::focusOutEvent(e);
    // The list or the completion taking the keyboard is not leaving.
    if (e->reason() == Qt::PopupFocusReason) return;
    focused_ = false;
    if (OnFocus) OnFocus(this, false);
}

bool TKesIEAddress::eventFilter(QObject* o, QEvent* e) {
    if (o == view()->viewport() && e->type() == QEvent::MouseButtonRelease) {
        mouseChoice_ = true;
        mouseCtrl_ = static_cast<QMouseEvent*>(e)->modifiers() & Qt::ControlModifier;
    } else if (e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        if (o == view() && PopupKey(k)) return true;
        if (o == lineEdit() && EditKey(k)) return true;
    } else if (o == lineEdit() && e->type() == QEvent::FocusIn) {
        focused_ = true;
    }
    return QComboBox::eventFilter(o, e);
}

bool TKesIEAddress::PopupKey(QKeyEvent* k) {
    const int key = k->key();
    const bool alt = k->modifiers() & Qt::AltModifier;
    const int row = view()->currentIndex().row();
    switch (key) {
        case Qt::Key_Delete:
            if (row >= 0) removeItem(row);
            hidePopup();
            lineEdit()->selectAll();
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter: {
            if (row < 0) {
                hidePopup();
                return true;
            }
            const QString text = itemText(row);
            removeItem(row);
            insertItem(0, text);
            hidePopup();
            setCurrentIndex(0);
            setEditText(text);
            lastChosen_ = text;
            if (RegistryUpdate && Store) SaveList(*Store);
            if (OnUrlSelected) OnUrlSelected(this, text);
            return true;
        }
        case Qt::Key_Escape:
            hidePopup();
            lineEdit()->selectAll();
            return true;
        case Qt::Key_Up:
        case Qt::Key_Down:
            if (alt) {
                hidePopup();
                lineEdit()->selectAll();
                return true;
            }
            if (key == Qt::Key_Down && row < kMaxEntries && row + 1 < count())
                view()->setCurrentIndex(model()->index(row + 1, 0));
            else if (key == Qt::Key_Up && row > 0)
                view()->setCurrentIndex(model()->index(row - 1, 0));
            return true;
        default:
            return false;
    }
}

bool TKesIEAddress::EditKey(QKeyEvent* k) {
    const int key = k->key();
    const Qt::KeyboardModifiers mods = k->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
    SetImageIndex(-1);
    const bool completing = completer_->popup() && completer_->popup()->isVisible();
    if (!completing) {
        if (key == Qt::Key_Down) {
            showPopup();
            return true;
        }
        if (key == Qt::Key_Up) return true;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) return false;  // returnPressed chooses
    return OnKey && OnKey(this, key, mods);
}

}  // namespace kv::browser
