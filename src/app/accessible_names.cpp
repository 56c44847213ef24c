#include "app/accessible_names.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QAction>
#include <QComboBox>
#include <QHash>
#include <QLineEdit>
#include <QProgressBar>
#include <QTabBar>
#include <QToolButton>
#include <QWidget>

#include "app/language.h"

namespace kv::app {

namespace {

constexpr const char* kAutoName = "kvAutoName";

// Controls without a caption of their own, by object name: the message
// that says what they hold.
const QHash<QString, int>& MessageNames() {
    static const QHash<QString, int> names = {
        {"ZipListView1", 406},  {"ZipListView11", 406},   {"ZipTreeView1", 550}, {"ZipTreeView11", 550},
        {"Tree", 704},          {"ZipFileView1", 705},    {"Edit1", 132},        {"ProgressBar1", 646},
        {"PTShellCombo1", 550}, {"ZipListView2", 381},    {"ComboBox1", 426},    {"PageControl1", 40},
        {"SidePanel", 40},
    };
    return names;
}

bool IsControl(QWidget* w) {
    return qobject_cast<QAbstractButton*>(w) || qobject_cast<QAbstractItemView*>(w) || qobject_cast<QComboBox*>(w) ||
           qobject_cast<QLineEdit*>(w) || qobject_cast<QProgressBar*>(w) || qobject_cast<QTabBar*>(w);
}

QString OwnName(QWidget* w) {
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        QString t = b->text();
        if (t.isEmpty())
            if (auto* tb = qobject_cast<QToolButton*>(w); tb && tb->defaultAction()) t = tb->defaultAction()->text();
        if (!t.isEmpty()) return t.remove('&');
    }
    return {};
}

}  // namespace

void NameControls(QWidget* root, const LanguageTable& lang) {
    QList<QWidget*> all = root->findChildren<QWidget*>();
    all.prepend(root);
    for (QWidget* w : all) {
        if (!IsControl(w)) continue;
        // A line edit inside a combo box is named with the box.
        if (qobject_cast<QLineEdit*>(w) && qobject_cast<QComboBox*>(w->parentWidget())) {
            w->setAccessibleName(w->parentWidget()->accessibleName());
            continue;
        }
        const bool ours = w->property(kAutoName).toBool();
        if (!w->accessibleName().isEmpty() && !ours) continue;
        QString name = OwnName(w);
        if (!name.isEmpty()) {
            // Qt reads the caption itself; a name of ours would go stale.
            if (ours) w->setAccessibleName(QString());
            w->setProperty(kAutoName, false);
            continue;
        }
        QString hint = w->toolTip();
        if (auto* tb = qobject_cast<QToolButton*>(w); hint.isEmpty() && tb && tb->defaultAction())
            hint = tb->defaultAction()->toolTip();
        if (!hint.isEmpty()) name = hint;
        if (name.isEmpty()) {
            const int msg = MessageNames().value(w->objectName(), 0);
            if (msg) name = lang.Msg(msg);
        }
        if (name.isEmpty() && qobject_cast<QComboBox*>(w) && !qobject_cast<QComboBox*>(w)->currentText().isEmpty())
            name = lang.Msg(550);
        if (name.isEmpty() && qobject_cast<QTabBar*>(w)) name = lang.Msg(40);
        if (name.isEmpty() && qobject_cast<QAbstractItemView*>(w)) name = lang.Msg(406);
        if (name.isEmpty()) name = w->objectName();
        w->setAccessibleName(name);
        w->setProperty(kAutoName, true);
    }
}

}  // namespace kv::app
