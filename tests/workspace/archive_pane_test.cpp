// Opening and listing: an archive chosen in the archive-side list fills the
// tree, the entry list and the totals line and enables the commands its type
// allows; sorting, filters and selection commands; bad files never crash.
#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QComboBox>
#include <QLineEdit>
#include <QScrollBar>
#include <QStyle>
#include <QToolButton>
#include <cmath>

#include "app/skins.h"
#include <QMessageBox>
#include <QSignalSpy>

#include "engine/arctype.h"
#include "engine/zip_maker.h"
#include "engine/ziptv.h"
#include "pane_fixture.h"
#include "workspace/extract_dialog.h"
#include "workspace/overwrite_dialog.h"

using namespace kvtest;

class ArchivePaneTest : public QObject {
    Q_OBJECT
    QTemporaryDir home_;
    QTemporaryDir work_;
    QString zip_;  // root.txt, docs/a.txt, docs/b.md, docs/sub/c.txt, img/p.png

private slots:
    void initTestCase() {
        if (!HaveZip()) QSKIP("zip is not installed");
        const QString src = work_.path() + "/src";
        WriteFile(src + "/root.txt", "root file");
        WriteFile(src + "/docs/a.txt", QByteArray(1000, 'a'));
        WriteFile(src + "/docs/b.md", "# b");
        WriteFile(src + "/docs/sub/c.txt", QByteArray(20000, 'c'));
        WriteFile(src + "/img/p.png", QByteArray("\x89PNG", 4) + QByteArray(9, 'x'));
        zip_ = work_.path() + "/arc/sample.zip";
        QDir().mkpath(work_.path() + "/arc");
        QVERIFY(Zip(src, {"-q", "-r", zip_, "root.txt", "docs", "img"}));
    }

    void init() {
        static int n = 0;
        FreshHome(home_.path() + QString("/h%1").arg(++n));
    }

    void listingMatchesTheArchive() {
        Window w;
        QAbstractItemModelTester tester(w.Model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        w.SelectInShellList(zip_);
        // Tree: "Tree view" with the folders and "No directory", then "List view".
        QCOMPARE(w.Tree()->topLevelItemCount(), 2);
        QCOMPARE(w.Tree()->topLevelItem(0)->text(0), QString("Tree view"));
        QCOMPARE(w.Tree()->topLevelItem(1)->text(0), QString("List view"));
        QStringList children;
        for (int i = 0; i < w.Tree()->topLevelItem(0)->childCount(); ++i)
            children << w.Tree()->topLevelItem(0)->child(i)->text(0);
        QCOMPARE(children, (QStringList{"docs", "img", "No directory"}));
        QVERIFY(w.Node("sub") && w.Node("sub")->parent() == w.Node("docs"));

        // The whole archive is listed, directories never.
        QCOMPARE(w.Tree()->currentItem()->text(0), QString("List view"));
        QStringList names = w.Names();
        names.sort();
        QCOMPARE(names, (QStringList{"docs/a.txt", "docs/b.md", "docs/sub/c.txt", "img/p.png", "root.txt"}));
        QCOMPARE(w.Model()->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), QString("Name"));
        QCOMPARE(w.Model()->headerData(12, Qt::Horizontal, Qt::DisplayRole).toString(), QString("File Comment"));
        for (int r = 0; r < w.Model()->rowCount(); ++r) {
            if (w.Model()->Row(r).Name != "c.txt") continue;
            QCOMPARE(w.Model()->Text(r, 3), TEntryListModel::SzamKiir(20000));
            QCOMPARE(w.Model()->Text(r, 7), QString("docs/sub/"));
            QCOMPARE(w.Model()->Text(r, 11), QString("No"));
            QVERIFY(w.Model()->Text(r, 4).endsWith('%'));
            QCOMPARE(w.Model()->Text(r, 9).size(), 8);
        }

        // Totals line: type, count, sizes, ratio.
        const QString totals = w.Totals();
        QVERIFY2(totals.contains("File(s): 5") && totals.contains("Packed size:") && totals.contains("Ratio:"),
                 qPrintable(totals));
        QVERIFY(totals.startsWith(QString::fromLatin1(kv::ArcTypeName(kv::atZip).data())));
        QVERIFY(totals.contains(TEntryListModel::SzamKiir(9 + 1000 + 3 + 20000 + 13)));

        // Commands by type: a ZIP opened from the list can be added to.
        QCOMPARE(w.Enabled("mnuExtract1"), kv::ArcTypeCanExtract(kv::atZip));
        QCOMPARE(w.Pane()->CommandAllowed("mnuTest1"), kv::ArcTypeCanTest(kv::atZip));
        QCOMPARE(w.Pane()->CommandAllowed("mnuAddFiles1"), kv::ArcTypeCanCompress(kv::atZip));
        QVERIFY(!w.Pane()->CommandAllowed("mnuDelete1"));
        QVERIFY(w.Pane()->CommandAllowed("EXEfjlksztse1"));
        QVERIFY(!w->IsBusy());
        QCOMPARE(w->Settings().ReadList(kv::platform::kKeyOpenedArchive), QStringList{zip_});

        // Folder nodes list their own files; the tree root lists none.
        const struct { const char* node; QStringList rows; } kNodes[] = {
            {"docs", {"docs/a.txt", "docs/b.md"}},
            {"sub", {"docs/sub/c.txt"}},
            {"No directory", {"root.txt"}},
            {"Tree view", {}},
        };
        for (const auto& c : kNodes) {
            w.Tree()->setCurrentItem(w.Node(c.node));
            QCOMPARE(w.Names(), c.rows);
        }
        QCOMPARE(w.Totals(), QString("No file to display..."));

        // Selection commands and the selected-rows totals.
        w.Tree()->setCurrentItem(w.Node("docs"));
        w.Pane()->SelectAllClick();
        QVERIFY2(w.Totals().contains("Selected file(s): 2"), qPrintable(w.Totals()));
        QVERIFY(w.Pane()->CommandAllowed("mnuDelete1"));
        w.Pane()->InvertSelectionClick();
        QVERIFY(w.Totals().contains("File(s): 2"));
        w.SelectRows({"b.md"});
        QVERIFY(w.Totals().contains("Selected file(s): 1"));
        QVERIFY(w.Totals().contains(" 3 "));
        w.Pane()->UnselectAllClick();
        QVERIFY(!w.List()->selectionModel()->hasSelection());

        // Selecting nothing in the list closes the archive.
        w->findChild<QListWidget*>("ZipListView1")->clearSelection();
        QCOMPARE(w.Model()->rowCount(), 0);
        QCOMPARE(w.Tree()->topLevelItemCount(), 0);
        QVERIFY(!w.Enabled("mnuExtract1"));
    }

    void rootOnlyAndEmptyArchives() {
        const QString dir = work_.path() + "/flat";
        WriteFile(dir + "/one.txt", "1");
        WriteFile(dir + "/two.txt", "22");
        QVERIFY(Zip(dir, {"-q", "flat.zip", "one.txt", "two.txt"}));
        // An archive without file entries: zip keeps a lone folder entry.
        QDir().mkpath(work_.path() + "/emptysrc/nothing");
        QVERIFY(Zip(work_.path() + "/emptysrc", {"-q", "-r", "empty.zip", "nothing"}));
        Window w;
        w.SelectInShellList(dir + "/flat.zip");
        QCOMPARE(w.Tree()->topLevelItem(0)->childCount(), 1);
        QCOMPARE(w.Tree()->topLevelItem(0)->child(0)->text(0), QString("No directory"));
        w.Tree()->setCurrentItem(w.Node("No directory"));
        QCOMPARE(w.Model()->rowCount(), 2);

        w.SelectInShellList(work_.path() + "/emptysrc/empty.zip");
        QCOMPARE(w.Tree()->topLevelItemCount(), 1);
        QCOMPARE(w.Model()->rowCount(), 0);
        QCOMPARE(w->findChild<kv::app::PTSplitter*>("PTSplitter5")->sizes().value(0), 0);
        QVERIFY(!w.Enabled("mnuExtract1"));
        QCOMPARE(w.Totals(), QString("No file to display..."));
    }

    void sortingByColumns() {
        const QString dir = work_.path() + "/sort";
        // Sizes 9 and 10 order as numbers although "10" < "9" as text.
        WriteFile(dir + "/b.txt", QByteArray(10, 'x'));
        WriteFile(dir + "/A.txt", QByteArray(9, 'y'));
        WriteFile(dir + "/c.txt", QByteArray(300, 'z'));
        QVERIFY(Zip(dir, {"-q", "-0", "sort.zip", "b.txt", "A.txt", "c.txt"}));
        Window w;
        w.SelectInShellList(dir + "/sort.zip");
        auto names = [&] {
            QStringList l;
            for (int r = 0; r < w.Model()->rowCount(); ++r) l << w.Model()->Row(r).Name;
            return l;
        };
        QCOMPARE(names(), (QStringList{"A.txt", "b.txt", "c.txt"}));  // name, case-insensitive
        auto* header = w.List()->header();
        const struct { int column; QStringList order; } kClicks[] = {
            {2, {"A.txt", "b.txt", "c.txt"}},  // packed size, ascending
            {2, {"c.txt", "b.txt", "A.txt"}},  // same column again: descending
            {0, {"A.txt", "b.txt", "c.txt"}},  // a new column starts ascending
            {0, {"c.txt", "b.txt", "A.txt"}},
            {10, {"b.txt", "A.txt", "c.txt"}},  // offset: archive order
        };
        for (const auto& c : kClicks) {
            emit header->sectionClicked(c.column);
            QCOMPARE(names(), c.order);
        }
    }

    void filterMenuNarrowsTheList() {
        Window w;
        w.SelectInShellList(zip_);
        QCOMPARE(w.Panel2(), QString("Filter: All files"));
        auto* documents = w->findChild<QAction*>("SzC4");  // "Documents|*.txt;*.rtf;..."
        QVERIFY(documents);
        documents->trigger();
        QStringList names = w.Names();
        names.sort();
        QCOMPARE(names, (QStringList{"docs/a.txt", "docs/sub/c.txt", "root.txt"}));
        QCOMPARE(w.Panel2(), QString("Filter: Documents"));
        // The ask-the-user line takes masks typed into its box.
        Answerer answer;
        answer.Expect("FilterQuery", [](QWidget* d) {
            auto* box = qobject_cast<QInputDialog*>(d);
            box->setTextValue("*.png;*.md");
            box->accept();
        });
        w->findChild<QAction*>("SzC7")->trigger();
        names = w.Names();
        names.sort();
        QCOMPARE(names, (QStringList{"docs/b.md", "img/p.png"}));
        QCOMPARE(answer.Pending(), 0);
        w->findChild<QAction*>("SzC0")->trigger();
        QCOMPARE(w.Model()->rowCount(), 5);
    }

    void badFilesNeverCrash() {
        const QString dir = work_.path() + "/bad";
        QDir().mkpath(dir);
        const QByteArray good = ReadFile(zip_);
        struct Case {
            const char* name;
            QByteArray data;
            bool listable;
        };
        const Case kCases[] = {
            {"truncated.zip", good.left(good.size() / 2), true},
            {"no-central.zip", good.left(good.size() - 22) + QByteArray("PK\x05\x06", 4) + QByteArray(18, '\xff'), true},
            {"garbage.zip", QByteArray("PK\x03\x04", 4) + QByteArray(5000, '\xee'), true},
            {"notes.txt", "just text\n", false},
            {"empty.zip", QByteArray(), false},
        };
        Window w;
        for (const Case& c : kCases) {
            const QString path = dir + "/" + c.name;
            WriteFile(path, c.data);
            w.SelectInShellList(path);
            QVERIFY(!w->IsBusy());
            QCOMPARE(w->Settings().Read("Busy", "x"), QString());
            if (!w.Pane()->IsListableArchive(path)) {
                // Not an archive of a listed type: the pane stays empty.
                QCOMPARE(w.Tree()->topLevelItemCount(), 0);
                QCOMPARE(w.Model()->rowCount(), 0);
            }
            // The window still works: the good archive lists in full.
            w.SelectInShellList(zip_);
            QCOMPARE(w.Model()->rowCount(), 5);
        }
        // A damaged directory is reported and the local headers still list.
        w.SelectInShellList(dir + "/no-central.zip");
        QVERIFY(!w.Pane()->Errors().empty());

        // A file that cannot be read as an archive any more: message 630.
        w.Pane()->RefreshList(dir + "/vanished.zip");
        QCOMPARE(w.Totals(), QString("The selected file is not archive..."));
        QVERIFY(!w->IsBusy());
    }

    void commandLineAndHandOverOpenTheArchive() {
        Window w;
        w->Settings().Write("Param", zip_);
        w->Timer2Timer();
        QCOMPARE(w.Model()->rowCount(), 5);
        auto* list = w->findChild<QListWidget*>("ZipListView1");
        QCOMPARE(list->selectedItems().size(), 1);
        QCOMPARE(list->selectedItems().first()->data(Qt::UserRole).toString(), zip_);
        QVERIFY(w.Pane()->CommandAllowed("mnuAddFiles1"));
    }

    // Archive > Updating... and F5 read the shown archive again; the window's
    // title names it; closing it gives the plain title back.
    void rereadKeepsTheArchiveAndTheTitleNamesIt() {
        Window w;
        w.SelectInShellList(zip_);
        QCOMPARE(w->windowTitle(), QString("sample.zip - Kestrova"));
        w.Pane()->mnuRefresh1Click();
        QCOMPARE(w.Model()->rowCount(), 5);
        QVERIFY2(w.Totals().contains("File(s): 5"), qPrintable(w.Totals()));
        QTest::keyClick(w.List(), Qt::Key_F5);
        QCOMPARE(w.Model()->rowCount(), 5);
        w.Pane()->mnuClose1Click();
        QCOMPARE(w->windowTitle(), QString("Kestrova"));
    }

    // A cut archive lists what can be read and says the list may be short;
    // a clean one says nothing.
    void damagedArchiveIsFlagged() {
        const QString cut = work_.path() + "/cut.zip";
        WriteFile(cut, ReadFile(zip_).left(ReadFile(zip_).size() * 3 / 4));
        Window w;
        w.SelectInShellList(cut);
        QVERIFY(w.Model()->rowCount() > 0);
        QVERIFY2(w.Pane()->ReadWarning().size() > 0, "no warning");
        auto* warning = w->findChild<QLabel*>("StatusBar1_warning");
        QVERIFY(warning->isVisibleTo(w.w.get()));
        QVERIFY(warning->text().startsWith("The archive is damaged"));
        QVERIFY(w.Totals().contains("File(s):"));
        // In the pane at its first-start width the whole warning reads: it
        // wraps instead of being cut.
        for (int width : {800, 500}) {
            w->resize(width, 600);
            w->ApplyLayoutCmd(kv::app::Layout::Full);
            QTest::qWait(50);
            const QRect room = warning->contentsRect();
            const QRect need = warning->fontMetrics().boundingRect(QRect(0, 0, room.width(), 100000),
                                                                   Qt::TextWordWrap, warning->text());
            QVERIFY2(need.width() <= room.width() && need.height() <= room.height(),
                     qPrintable(QString("%1: %2x%3 in %4x%5").arg(width).arg(need.width()).arg(need.height())
                                    .arg(room.width()).arg(room.height())));
            QVERIFY(warning->geometry().right() < w.Pane()->width());
        }
        w.SelectInShellList(zip_);
        QVERIFY(w.Pane()->ReadWarning().isEmpty());
        QVERIFY(!warning->isVisibleTo(w.w.get()));
    }

    // Opened by name (command line, hand-over): a file that is no archive,
    // or no file at all, is said so and the archive shown before goes.
    void openByNameOfWhatIsNoArchive_data() {
        QTest::addColumn<QString>("param");
        QTest::addColumn<QString>("said");
        QTest::newRow("text file") << "@/notes.txt" << "The selected file is not archive...";
        QTest::newRow("missing file") << "@/gone.zip" << "File not found:";
        QTest::newRow("missing, relative") << "gone.zip" << "File not found:";
    }
    void openByNameOfWhatIsNoArchive() {
        QFETCH(QString, param);
        QFETCH(QString, said);
        WriteFile(work_.path() + "/notes.txt", "plain text\n");
        param.replace("@", work_.path());
        Window w;
        w.SelectInShellList(zip_);
        QCOMPARE(w.Model()->rowCount(), 5);
        QSignalSpy addr(w.w.get(), &kv::app::TfrmMain::addressOpenRequested);
        QString boxText;
        Answerer a;
        a.Expect("OpenProblemBox", [&](QWidget* d) {
            boxText = qobject_cast<QMessageBox*>(d)->text();
            qobject_cast<QDialog*>(d)->accept();
        });
        w->Settings().Write("Param", param);
        w->Timer2Timer();
        QCOMPARE(a.Pending(), 0);
        QVERIFY2(boxText.startsWith(said), qPrintable(boxText));
        QCOMPARE(w.Model()->rowCount(), 0);
        QCOMPARE(w.Tree()->topLevelItemCount(), 0);
        QCOMPARE(w->windowTitle(), QString("Kestrova"));
        QCOMPARE(addr.count(), 0);
        QVERIFY(w.Totals().startsWith(said));
        // No empty folder tree is left standing beside the empty list, and
        // a file shown in the archive-side list has its own size below it.
        QCOMPARE(w->findChild<kv::app::PTSplitter*>("PTSplitter5")->sizes().value(0), 0);
        if (QFileInfo(param).isFile()) {
            const QString status = w->findChild<QLabel*>("StatusBar2_panel1")->text();
            QVERIFY2(status.startsWith("11 bytes"), qPrintable(status));
        }
    }

    // After a switch to Hungarian the tree's own nodes and the list's
    // status line speak Hungarian, and numbers group the Hungarian way.
    void hungarianReachesTreeAndFormats() {
        Window w;
        w.SelectInShellList(zip_);
        w->SetLanguage(0);
        QVERIFY(w.Node("Fanézet") && w.Node("Listanézet") && w.Node("Nincs mappa"));
        const QString status = w->findChild<QLabel*>("StatusBar2_panel1")->text();
        QVERIFY2(status.contains("bájt") && !status.contains("bytes"), qPrintable(status));
        QCOMPARE(QLocale().language(), QLocale::Hungarian);
        QCOMPARE(TEntryListModel::SzamKiir(1234567), QString("1\u00a0234\u00a0567"));
        // The extraction's speed line and the overwrite prompt.
        const QString speed = TArchivePane::ElapsedText(w->Lang(), 2.0, 5000.0, 1);
        QVERIFY2(speed.endsWith(" bájt/mp"), qPrintable(speed));
        QString rename, existing;
        Answerer a;
        a.Expect("frmOverwrite", [&](QWidget* d) {
            rename = d->findChild<QPushButton*>("btnRename")->text();
            existing = d->findChild<QLabel*>("lblExisting")->text();
            Click(d, "btnNo");
        });
        w.Pane()->OverwriteDialog()->Ask(zip_, 1234, QDateTime::currentDateTime(), "a.txt", 5, QDateTime::currentDateTime());
        QCOMPARE(rename, QString("Átnevezés..."));
        QVERIFY2(existing.contains("1\u00a0234 bájt") && !existing.contains("bytes"), qPrintable(existing));
        w->SetLanguage(1);
        QVERIFY(w.Node("Tree view") && w.Node("List view"));
        QCOMPARE(QLocale().language() == QLocale::Hungarian, false);
    }

    // Every column reads in full (the CRC's eight digits), the tree's labels
    // are not cut, and the list starts at its left edge.
    void columnsAndTreeLabelsReadInFull() {
        Window w;
        w->resize(800, 600);
        w.SelectInShellList(zip_);
        QTest::qWait(50);
        auto* view = w.List();
        const QString crc = w.Model()->Text(0, 9);
        QVERIFY(view->columnWidth(9) >= view->fontMetrics().horizontalAdvance(crc));
        QCOMPARE(view->horizontalScrollBar()->value(), 0);
        auto* tree = w.Tree();
        for (const char* n : {"Tree view", "List view", "No directory"})
            QVERIFY2(tree->visualItemRect(w.Node(n)).right() <= tree->viewport()->width() ||
                         tree->horizontalScrollBar()->maximum() > 0,
                     n);
        QVERIFY(tree->columnWidth(0) >= tree->fontMetrics().horizontalAdvance("No directory"));
    }

    // Every skin keeps text readable (4.5:1 against its background) in the
    // panes' lists, also for a highlighted archive, and draws disabled icons
    // visibly fainter than enabled ones.
    void skinsStayReadable() {
        auto lum = [](const QColor& c) {
            auto ch = [](double v) { v /= 255.0; return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
            return 0.2126 * ch(c.red()) + 0.7152 * ch(c.green()) + 0.0722 * ch(c.blue());
        };
        auto ratio = [&](const QColor& a, const QColor& b) {
            const double x = lum(a), y = lum(b);
            return (qMax(x, y) + 0.05) / (qMin(x, y) + 0.05);
        };
        Window w;
        w->Action("ShowArchive")->setChecked(true);
        w.SelectInShellList(zip_);
        auto* list = w->findChild<QListWidget*>("ZipListView1");
        QStringList faults;
        for (const QString& skin : kv::app::BuiltInSkins()) {
            QVERIFY(w->ApplySkin(skin));
            QApplication::processEvents();
            w.ArchiveSide()->ShowFolder(QFileInfo(zip_).absolutePath());
            for (QWidget* v : {static_cast<QWidget*>(list), static_cast<QWidget*>(w.List()),
                               static_cast<QWidget*>(w.Tree())}) {
                v->ensurePolished();
                const QPalette p = v->palette();
                if (ratio(p.color(QPalette::Text), p.color(QPalette::Base)) < 4.5)
                    faults << skin + " " + v->objectName() + " text";
                if (ratio(p.color(QPalette::HighlightedText), p.color(QPalette::Highlight)) < 4.5)
                    faults << skin + " " + v->objectName() + " selection";
            }
            for (int i = 0; i < list->count(); ++i) {
                const QVariant fg = list->item(i)->data(Qt::ForegroundRole);
                const QColor c = fg.isValid() ? fg.value<QBrush>().color() : list->palette().color(QPalette::Text);
                if (ratio(c, list->palette().color(QPalette::Base)) < 4.5) faults << skin + " row " + list->item(i)->text();
            }
            const QIcon icon = w->style()->standardIcon(QStyle::SP_TrashIcon);
            auto alpha = [](const QPixmap& px) {
                const QImage im = px.toImage().convertToFormat(QImage::Format_ARGB32);
                double sum = 0;
                for (int y = 0; y < im.height(); ++y)
                    for (int x = 0; x < im.width(); ++x) sum += qAlpha(im.pixel(x, y));
                return sum;
            };
            const double on = alpha(icon.pixmap(16, 16)), off = alpha(icon.pixmap(16, 16, QIcon::Disabled));
            if (!(off < on * 0.5)) faults << skin + " disabled icon";
        }
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    }

    // A button with a drop-down part (the extract dialog's Browse for folder)
    // draws that part on the skin's own background, not as a black block.
    void dropDownPartOfAButtonBlendsIn() {
        auto lum = [](QRgb c) {
            auto ch = [](double v) { v /= 255.0; return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
            return 0.2126 * ch(qRed(c)) + 0.7152 * ch(qGreen(c)) + 0.0722 * ch(qBlue(c));
        };
        Window w;
        auto* dlg = w.Pane()->ExtractDialog();
        dlg->Prepare({false, false, true}, work_.path());
        dlg->show();
        QStringList faults;
        for (const QString& skin : kv::app::BuiltInSkins()) {
            QVERIFY(w->ApplySkin(skin));
            QApplication::processEvents();
            auto* browse = dlg->findChild<QToolButton*>("btnBrowse");
            QVERIFY(browse && browse->popupMode() == QToolButton::MenuButtonPopup);
            const QImage im = dlg->grab().toImage();
            const QRect b = browse->geometry();
            // The drop-down part is the right end of the button; the
            // background is what shows just left of the button.
            double band = 0;
            int n = 0;
            for (int y = b.top() + 2; y < b.bottom() - 1; ++y)
                for (int x = b.right() - 12; x < b.right() - 1; ++x, ++n) band += lum(im.pixel(x, y));
            band /= n;
            const double back = lum(im.pixel(b.left() - 2, b.center().y()));
            const double ratio = (qMax(band, back) + 0.05) / (qMin(band, back) + 0.05);
            if (ratio > 1.6) faults << QString("%1: %2").arg(skin).arg(ratio);
        }
        dlg->hide();
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    }

    // A screen reader hears a name for every control: its caption, or its
    // hint for picture buttons, or what it shows.
    void everyControlHasAName() {
        Window w;
        w.SelectInShellList(zip_);
        QStringList unnamed;
        auto check = [&](QWidget* root) {
            QList<QWidget*> all = root->findChildren<QWidget*>();
            for (QWidget* c : all) {
                const bool control = qobject_cast<QAbstractButton*>(c) || qobject_cast<QAbstractItemView*>(c) ||
                                     qobject_cast<QComboBox*>(c) || qobject_cast<QLineEdit*>(c);
                if (!control || !c->isVisibleTo(root)) continue;
                QAccessibleInterface* a = QAccessible::queryAccessibleInterface(c);
                if (!a || a->text(QAccessible::Name).trimmed().isEmpty())
                    unnamed << root->objectName() + "/" + c->objectName() + " " + c->metaObject()->className();
            }
        };
        check(w.w.get());
        auto* dlg = w.Pane()->ExtractDialog();
        dlg->Prepare({false, false, true}, work_.path());
        check(dlg);
        QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join('\n')));
    }

    // Pictures to look at (run under xvfb-run with KV_SHOT_DIR set): the pane
    // with an archive open, the extract dialog and the overwrite prompt.
    void screenshots() {
        const QString shots = qEnvironmentVariable("KV_SHOT_DIR");
        if (shots.isEmpty()) QSKIP("KV_SHOT_DIR not set");
        QDir().mkpath(shots);
        Window w;
        w->resize(1100, 700);
        w.SelectInShellList(zip_);
        w.Tree()->setCurrentItem(w.Node("docs"));
        w.SelectRows({"a.txt"});
        QTest::qWait(300);
        QVERIFY(w->grab().save(shots + "/pane.png"));
        const QString out = work_.path() + "/shot-out";
        WriteFile(out + "/docs/a.txt", "old");
        Answerer a;
        a.Expect("frmExtract", [out, shots](QWidget* d) {
            auto* dlg = qobject_cast<kv::workspace::TfrmExtract*>(d);
            dlg->SetFolder(out);
            QTest::qWait(200);
            dlg->grab().save(shots + "/extract.png");
            Click(dlg, "BitBtn1");
        });
        a.Expect("frmOverwrite", [shots](QWidget* d) {
            QTest::qWait(200);
            d->grab().save(shots + "/overwrite.png");
            Click(d, "btnYes");
        });
        a.Expect("ResultBox", [shots](QWidget* d) {
            QTest::qWait(200);
            d->grab().save(shots + "/result.png");
            qobject_cast<QDialog*>(d)->accept();
        });
        w.Pane()->mnuExtract1Click();
        QCOMPARE(a.Pending(), 0);
    }

    // More pictures to look at (KV_SHOT_DIR as above), one state each, at
    // the first-start size 800x600: a cut archive, a failed extraction's
    // result, a file that is no archive opened by name, the Hungarian
    // pane, and the dark skins with the file pane filled.
    void screenshotsOfStates_data() {
        QTest::addColumn<QString>("state");
        for (const char* s : {"truncated", "failed-result", "not-archive", "hungarian", "Circuit", "XFactor"})
            QTest::newRow(s) << s;
    }
    void screenshotsOfStates() {
        QFETCH(QString, state);
        const QString shots = qEnvironmentVariable("KV_SHOT_DIR");
        if (shots.isEmpty()) QSKIP("KV_SHOT_DIR not set");
        QDir().mkpath(shots);
        const QString dir = work_.path() + "/states";
        const QByteArray good = ReadFile(zip_);
        WriteFile(dir + "/truncated.zip", good.left(good.size() * 3 / 4));
        WriteFile(dir + "/damaged.zip", QByteArray::fromStdString(kvtest::MakeZip(
                                            {{"good.txt", "fine"},
                                             {"docs/bad.txt", "crc", 0x20, 20, 0, 0, 0x58A16B2A, true},
                                             {"also.txt", "fine too"}})));
        WriteFile(dir + "/notes.txt", "plain text\n");
        WriteFile(dir + "/readme.md", "# notes\n");
        QFile::copy(zip_, dir + "/sample.zip");
        Window w;
        w->resize(800, 600);
        w->ApplyLayoutCmd(kv::app::Layout::Full);
        auto settle = [] { QTest::qWait(300); };
        const QString file = shots + "/" + state + ".png";
        if (state == "truncated") {
            w.SelectInShellList(dir + "/truncated.zip");
            settle();
            QVERIFY(w->grab().save(file));
        } else if (state == "failed-result") {
            w.SelectInShellList(dir + "/damaged.zip");
            const QString out = work_.path() + "/states-out";
            QDir().mkpath(out);
            Answerer a;
            a.Expect("frmExtract", [out](QWidget* d) {
                qobject_cast<kv::workspace::TfrmExtract*>(d)->SetFolder(out);
                Click(d, "BitBtn1");
            });
            a.Expect("ResultBox", [file](QWidget* d) {
                QTest::qWait(200);
                d->grab().save(file);
                qobject_cast<QDialog*>(d)->accept();
            });
            w.Pane()->mnuExtract1Click();
            QCOMPARE(a.Pending(), 0);
            settle();
            QVERIFY(w->grab().save(shots + "/failed-pane.png"));
        } else if (state == "not-archive") {
            w.SelectInShellList(zip_);
            Answerer a;
            a.Expect("OpenProblemBox", [shots](QWidget* d) {
                QTest::qWait(200);
                d->grab().save(shots + "/not-archive-box.png");
                qobject_cast<QDialog*>(d)->accept();
            });
            w->Settings().Write("Param", dir + "/notes.txt");
            w->Timer2Timer();
            QCOMPARE(a.Pending(), 0);
            settle();
            QVERIFY(w->grab().save(file));
        } else if (state == "hungarian") {
            w->SetLanguage(0);
            w.SelectInShellList(zip_);
            w.SelectRows({"a.txt", "b.md"});
            settle();
            QVERIFY(w->grab().save(file));
        } else {
            QVERIFY(w->ApplySkin(state));
            w->Action("ShowArchive")->setChecked(true);
            w.SelectInShellList(dir + "/sample.zip");
            w.Tree()->setCurrentItem(w.Node("docs"));
            w.SelectRows({"a.txt"});
            settle();
            QVERIFY(w->grab().save(file));
            auto* dlg = w.Pane()->ExtractDialog();
            dlg->Prepare({false, true, false}, dir);
            dlg->show();
            settle();
            QVERIFY(dlg->grab().save(shots + "/extract-" + state + ".png"));
            dlg->hide();
        }
    }

    // The window's menu items and the panes' own buttons reach the pane that
    // serves them, and the items follow what the pane says of them.
    void menuItemsReachTheirPanes_data() {
        QTest::addColumn<QString>("item");
        QTest::newRow("Archive > Updating") << "mnuRefresh1";
        QTest::newRow("Archive > Close") << "mnuClose1";
        QTest::newRow("Archive > OEM") << "OEM";
        QTest::newRow("Archive > Extract") << "mnuExtract1";
        QTest::newRow("extract button") << "SpeedButton20";
        QTest::newRow("archive-side view style") << "LargeIconsBtn";
        QTest::newRow("file-side view style") << "SmallIconsBtn11";
        QTest::newRow("entry list view style") << "SpeedButton18";
    }
    void menuItemsReachTheirPanes() {
        QFETCH(QString, item);
        Window w;
        w.SelectInShellList(zip_);
        QCOMPARE(w.Model()->rowCount(), 5);
        QAction* a = w->Action(item) ? w->Action(item) : w->findChild<QAction*>(item);
        QVERIFY2(a && a->isEnabled(), qPrintable(item));
        QSignalSpy totals(w.Pane(), &TArchivePane::totalsShown);
        Answerer answer;
        if (item == "mnuExtract1" || item == "SpeedButton20")
            answer.Expect("frmExtract", [](QWidget* d) { Click(d, "BitBtn2"); });
        const bool oemBefore = w.Pane()->Reader().TranslateOemChar;
        QVERIFY(!item.startsWith("OEM") || a->isChecked() == oemBefore);
        a->trigger();
        if (item == "mnuRefresh1") {
            QVERIFY(totals.count() >= 1);
            QCOMPARE(w.Model()->rowCount(), 5);
        } else if (item == "mnuClose1") {
            QCOMPARE(w.Model()->rowCount(), 0);
            QCOMPARE(w->windowTitle(), QString("Kestrova"));
            QVERIFY(!w.Enabled("mnuExtract1") && !w.Enabled("mnuClose1"));
        } else if (item == "OEM") {
            QCOMPARE(w.Pane()->Reader().TranslateOemChar, !oemBefore);
            QCOMPARE(a->isChecked(), !oemBefore);
            QCOMPARE(w.Model()->rowCount(), 5);
        } else if (item == "mnuExtract1" || item == "SpeedButton20") {
            QCOMPARE(answer.Pending(), 0);
            QVERIFY(answer.Unexpected().isEmpty());
        } else {
            const int list = item == "LargeIconsBtn" ? 0 : item == "SmallIconsBtn11" ? 1 : 2;
            const int style = item == "LargeIconsBtn" ? 0 : item == "SmallIconsBtn11" ? 1 : 2;
            QCOMPARE(w->ViewStyle(list), style);
            auto* button = qobject_cast<QToolButton*>(a->parent()->parent());
            QVERIFY(button);
            QCOMPARE(button->toolTip(), w->Lang().Msg(134 + style));
        }
    }

    void largeListStaysModelBacked() {
        // 3000 entries in 30 folders: every folder lists its 100 rows.
        const QString dir = work_.path() + "/many";
        for (int d = 0; d < 30; ++d)
            for (int f = 0; f < 100; ++f) WriteFile(dir + QString("/d%1/f%2.txt").arg(d).arg(f), QByteArray::number(f));
        QVERIFY(Zip(dir, {"-q", "-r", "-0", "../many.zip", "."}));
        Window w;
        QSignalSpy totals(w.Pane(), &TArchivePane::totalsShown);
        w.SelectInShellList(work_.path() + "/many.zip");
        QCOMPARE(w.Model()->rowCount(), 3000);
        QVERIFY(totals.count() >= 1);
        QCOMPARE(w.Node("Tree view")->childCount(), 30);
        w.Tree()->setCurrentItem(w.Node("d7"));
        QCOMPARE(w.Model()->rowCount(), 100);
    }
};

QTEST_MAIN(ArchivePaneTest)
#include "archive_pane_test.moc"
