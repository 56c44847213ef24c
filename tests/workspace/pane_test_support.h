// What the per-format archive-pane tests share: scratch folders with fresh
// settings for every test function, the three files most of them pack, a
// stored entry damaged in place, and one run of the extract command over
// everything of the open archive.
#pragma once

#include <QMessageBox>
#include <functional>

#include "engine/compress.h"
#include "pane_fixture.h"
#include "workspace/extract_dialog.h"

namespace kvtest {

// The extract dialog answered: every file into folder.
inline Answerer::Action ConfirmExtract(const QString& folder) {
    return [folder](QWidget* d) {
        auto* dlg = qobject_cast<kv::workspace::TfrmExtract*>(d);
        dlg->SetFolder(folder);
        dlg->SetChoice(kv::workspace::TfrmExtract::AllFiles);
        Click(dlg, "BitBtn1");
    };
}

inline void AcceptBox(QWidget* d) { qobject_cast<QDialog*>(d)->accept(); }

// A test class's folders: mixed in after QObject.
class PaneScratch {
protected:
    QTemporaryDir home_;
    QTemporaryDir work_;

    // An output folder of its own below the work folder.
    QString Out(const QString& name) {
        const QString d = work_.path() + "/out-" + name;
        QDir().mkpath(d);
        return d;
    }

    // Fresh settings for the next window; called from each test's init().
    void NextHome() {
        static int n = 0;
        FreshHome(home_.path() + QString("/h%1").arg(++n));
    }
};

// The writer over every file below src that mask names, stored by their
// names below src; false when nothing was written.
template <class Writer>
bool PackFolder(Writer& w, const QString& src, const QString& archive, const QString& mask = "*") {
    w.SetArchiveFile(archive.toStdString());
    w.StoredDirNames = kv::sdExplorer_UserDefineDefaultDir;
    w.DefaultDir = src.toStdString();
    w.FileSpec = {(src + "/" + mask).toStdString()};
    return w.Compress() > 0;
}

// A long text at the top and two smaller files in docs/ and docs/deep/,
// written below src; returns them by stored name.
inline QMap<QString, QByteArray> WriteThreeFiles(const QString& src) {
    QByteArray text;
    for (int i = 0; i < 3000; ++i) text += "line " + QByteArray::number(i) + " of a text\n";
    const QMap<QString, QByteArray> files = {
        {"top.txt", text}, {"docs/a.txt", "alpha\n"}, {"docs/deep/b.txt", text.left(5000)}};
    for (auto it = files.begin(); it != files.end(); ++it) WriteFile(src + "/" + it.key(), it.value());
    return files;
}

// Changes the first byte of marker in the file (a stored entry's data):
// its check no longer matches. False when the marker is not there.
inline bool DamageInPlace(const QString& path, const QByteArray& marker = "alpha\n") {
    QByteArray bytes = ReadFile(path);
    const int at = bytes.indexOf(marker);
    if (at <= 0) return false;
    bytes[at] = 'A';
    WriteFile(path, bytes);
    return true;
}

// The open archive lists the three files, their folders and totals, and
// may be extracted.
inline void CheckThreeFilesListed(Window& w) {
    QTRY_COMPARE(w.Model()->rowCount() > 0, true);
    QStringList names = w.Names();
    names.sort();
    QCOMPARE(names, QStringList({"docs/a.txt", "docs/deep/b.txt", "top.txt"}));
    QVERIFY(w.Node("docs") != nullptr);
    QVERIFY(w.Node("deep") != nullptr);
    QVERIFY2(w.Totals().contains("3"), qPrintable(w.Totals()));
    QVERIFY(w.Enabled("mnuExtract1"));
}

// What one run of the extract command left: the result box's text, the
// answers not used and the dialogs nobody expected.
struct ExtractRun {
    QString text;
    int pending = 0;
    QStringList unexpected;
};

// Extracts everything of the open archive into out; `between` expects what
// comes after the extract dialog and before the result box.
inline ExtractRun ExtractAll(Window& w, const QString& out, const std::function<void(Answerer&)>& between = {}) {
    ExtractRun run;
    Answerer a;
    a.Expect("frmExtract", ConfirmExtract(out));
    if (between) between(a);
    a.Expect("ResultBox", [&run](QWidget* d) {
        run.text = qobject_cast<QMessageBox*>(d)->text();
        AcceptBox(d);
    });
    w.Pane()->mnuExtract1Click();
    run.pending = a.Pending();
    run.unexpected = a.Unexpected();
    return run;
}

}  // namespace kvtest
