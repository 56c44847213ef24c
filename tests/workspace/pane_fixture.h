// What the archive-pane tests share: a real main window with fresh XDG
// folders, archives made by zip at test time, and an answerer that drives the
// modal dialogs by their object names.
#pragma once

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHeaderView>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>
#include <functional>
#include <memory>
#include <stdexcept>

#include "app/mainwindow.h"
#include "platform/settings_store.h"
#include "workspace/archive_pane.h"
#include "workspace/entry_model.h"
#include "workspace/file_pane.h"

namespace kvtest {

using kv::app::TfrmMain;
using kv::workspace::TArchivePane;
using kv::workspace::TEntryListModel;
using kv::workspace::TFilePane;

inline bool HaveZip() { return !QStandardPaths::findExecutable("zip").isEmpty(); }

// A new empty folder below base for one case: t1, t2, ...
inline QString FreshFolder(const QString& base) {
    static int n = 0;
    const QString d = base + QString("/t%1").arg(++n);
    QDir().mkpath(d);
    return d;
}

// A Python script printing each entry's local record and data as they lie
// in a ZIP file, as JSON: name -> method/flags/CRC/sha1 of the packed bytes
// (what must not change when other entries are added or deleted).
const char* const kZipRaw = R"(import sys, zipfile, json, hashlib, struct
out = {}
with open(sys.argv[1], 'rb') as f, zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        f.seek(i.header_offset)
        h = f.read(30)
        n, e = struct.unpack('<HH', h[26:30])
        f.seek(i.header_offset + 30 + n + e)
        data = f.read(i.compress_size)
        out[i.filename] = '%d/%d/%08x/%s' % (i.compress_type, i.flag_bits, i.CRC, hashlib.sha1(data).hexdigest())
print(json.dumps(out))
)";

// A program on the PATH.
inline bool Have(const char* program) { return !QStandardPaths::findExecutable(program).isEmpty(); }

// Runs a program to its end, both output channels into out; true when it
// exited normally with 0.
inline bool Run(const QString& program, const QStringList& args, QByteArray* out = nullptr, const QString& cwd = {}) {
    QProcess p;
    if (!cwd.isEmpty()) p.setWorkingDirectory(cwd);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(10000)) return false;
    p.closeWriteChannel();
    const bool done = p.waitForFinished(120000);
    if (out) *out = p.readAll();
    return done && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

inline void WriteFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write " + path.toStdString());
    f.write(data);
}

inline QByteArray ReadFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// zip run in folder with the arguments; the archive is created by zip itself.
inline bool Zip(const QString& folder, const QStringList& args) {
    QProcess p;
    p.setWorkingDirectory(folder);
    p.start("zip", args);
    return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Fresh settings for every window; the default view shows every pane.
inline void FreshHome(const QString& base) {
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"})
        qputenv(v, (base + "/" + QString(v).toLower()).toUtf8());
    kv::platform::SettingsStore s;
    s.WriteInt("View", 1);
}

struct Window {
    std::unique_ptr<TfrmMain> w;
    Window() {
        qputenv("KV_NO_DIALOGS", "1");
        w = std::make_unique<TfrmMain>();
        if (!w->FormCreate({})) throw std::runtime_error("FormCreate failed");
        w->activateWindow();
        QTest::qWait(20);
    }
    ~Window() {
        if (w) w->close();
    }
    TfrmMain* operator->() const { return w.get(); }
    TArchivePane* Pane() const { return w->ArchivePane(); }
    TFilePane* ArchiveSide() const { return w->ArchiveSideFilePane(); }
    TEntryListModel* Model() const { return Pane()->Model(); }
    QTreeWidget* Tree() const { return w->findChild<QTreeWidget*>("Tree"); }
    QTreeView* List() const { return w->findChild<QTreeView*>("ZipFileView1"); }
    QString Totals() const { return w->findChild<QLabel*>("StatusBar1_panel1")->text(); }
    QString Panel2() const { return w->findChild<QLabel*>("StatusBar1_panel2")->text(); }
    bool Enabled(const char* action) const { return w->Action(action)->isEnabled(); }

    // Opens an archive the way a user does: its row in the archive-side list.
    void SelectInShellList(const QString& path) {
        ArchiveSide()->ShowFolder(QFileInfo(path).absolutePath());
        auto* list = w->findChild<QListWidget*>("ZipListView1");
        list->clearSelection();
        for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->data(Qt::UserRole).toString() == QFileInfo(path).absoluteFilePath())
                list->item(i)->setSelected(true);
    }
    QStringList Names() const {
        QStringList l;
        for (int r = 0; r < Model()->rowCount(); ++r) l << Model()->RowFolder(r) + Model()->Row(r).Name;
        return l;
    }
    QTreeWidgetItem* Node(const QString& text) const {
        const auto found = Tree()->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
        return found.isEmpty() ? nullptr : found.first();
    }
    void SelectRows(const QStringList& names) {
        List()->clearSelection();
        for (int r = 0; r < Model()->rowCount(); ++r)
            if (names.contains(Model()->Row(r).Name))
                List()->selectionModel()->select(Model()->index(r, 0),
                                                 QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
};

// Answers modal dialogs in order: each step names the dialog it expects and
// what to do with it. Unexpected dialogs are rejected and recorded.
class Answerer : public QObject {
public:
    using Action = std::function<void(QWidget*)>;
    void Expect(const QString& objectName, Action a) { steps_.append({objectName, std::move(a)}); }
    QStringList Seen() const { return seen_; }
    QStringList Unexpected() const { return unexpected_; }
    int Pending() const { return int(steps_.size()); }

    Answerer() {
        timer_.setInterval(15);
        connect(&timer_, &QTimer::timeout, this, [this] {
            QWidget* m = QApplication::activeModalWidget();
            if (!m || m == last_) return;
            last_ = m;
            seen_ << m->objectName();
            if (qEnvironmentVariableIsSet("KV_TEST_TRACE")) qDebug("modal: %s", qPrintable(m->objectName()));
            if (!steps_.isEmpty() && steps_.first().first == m->objectName()) {
                auto step = steps_.takeFirst();
                QWidget* target = m;
                // The answer closes the dialog at once, so the same dialog
                // shown again later is a new prompt.
                QTimer::singleShot(0, m, [this, step, target] {
                    step.second(target);
                    last_ = nullptr;
                });
            } else {
                unexpected_ << m->objectName();
                QTimer::singleShot(0, m, [this, m] {
                    if (auto* d = qobject_cast<QDialog*>(m)) d->reject();
                    last_ = nullptr;
                });
            }
        });
        // Each dialog shown again (the same object reused) counts anew.
        connect(&forget_, &QTimer::timeout, this, [this] {
            if (QApplication::activeModalWidget() != last_) last_ = nullptr;
        });
        forget_.setInterval(5);
        timer_.start();
        forget_.start();
    }

private:
    QTimer timer_, forget_;
    QList<QPair<QString, Action>> steps_;
    QStringList seen_, unexpected_;
    QPointer<QWidget> last_;
};

// Presses one of a message box's standard buttons.
inline Answerer::Action Answer(QMessageBox::StandardButton b) {
    return [b](QWidget* d) { qobject_cast<QMessageBox*>(d)->button(b)->click(); };
}

// Every file below dir (hidden and special ones too), as paths relative to
// it, sorted: what a command left behind.
inline QStringList FilesIn(const QString& dir) {
    QStringList l;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) l << it.next().mid(dir.size() + 1);
    l.sort();
    return l;
}

inline void Click(QWidget* dialog, const char* button) {
    auto* b = dialog->findChild<QAbstractButton*>(button);
    if (!b) throw std::runtime_error(std::string("no button ") + button);
    b->click();
}

}  // namespace kvtest
