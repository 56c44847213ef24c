// Searching the archive shown through the real window: exactly the entries
// whose decompressed bytes hold the text are listed (as unzip -p | grep
// finds them; a name holding "*" is not a mask), Enter on an empty box
// brings the whole listing back, and the filter's status text with it.
#include <QLabel>
#include <QLineEdit>
#include <QRandomGenerator>

#include "pane_fixture.h"

using namespace kvtest;

namespace {

QByteArray Noise(int n, quint32 seed) {
    QByteArray b(n, '\0');
    QRandomGenerator g(seed);
    for (int i = 0; i < n; ++i) b[i] = char('a' + g.generate() % 20);  // never "needle"
    return b;
}

}  // namespace

class SearchCommandTest : public QObject {
    Q_OBJECT
    QTemporaryDir home_, work_;

private slots:
    void init() {
        static int n = 0;
        FreshHome(home_.path() + QString("/h%1").arg(++n));
    }

    void listsExactlyTheEntriesHoldingTheText() {
        if (!HaveZip()) QSKIP("zip is needed");
        const QString dir = work_.path() + "/s";
        const QMap<QString, QByteArray> files = {
            {"a*.txt", "a needle here\n"},
            {"ab.txt", "nothing\n"},
            {"sub/c.txt", "upper NEEDLE\n"},
            {"big.bin", Noise(70000, 1) + "needle" + Noise(70000, 2)},
            {"split.bin", Noise(65533, 3) + "needle" + Noise(10, 4)},
            {"other.bin", Noise(90000, 5)}};
        for (auto it = files.begin(); it != files.end(); ++it) WriteFile(dir + "/src/" + it.key(), it.value());
        QVERIFY(Zip(dir + "/src", QStringList{"-q", dir + "/arc.zip"} + files.keys()));
        // What unzip -p | grep -ci finds, entry by entry.
        QStringList expected;
        for (const QString& name : files.keys()) {
            QProcess p;
            p.start("unzip", {"-p", dir + "/arc.zip", QString(name).replace("*", "[*]")});
            QVERIFY(p.waitForFinished(60000));
            if (p.readAllStandardOutput().toLower().contains("needle")) expected << name;
        }
        expected.sort();
        QCOMPARE(expected, (QStringList{"a*.txt", "big.bin", "split.bin", "sub/c.txt"}));

        Window w;
        w.Pane()->SetFilterLines({"All|*.*"});
        w.SelectInShellList(dir + "/arc.zip");
        QTRY_COMPARE(w.Model()->Entries().size(), std::size_t(files.size()));
        const QString filterText = w.Panel2();
        auto* box = w->findChild<QLineEdit*>("Edit1");
        QVERIFY(box->isEnabled());
        box->setFocus();
        box->setText("needle");
        QTest::keyClick(box, Qt::Key_Return);
        QVERIFY(w.Pane()->SearchMode());
        if (QTreeWidgetItem* lv = w.Node("List view")) w.Tree()->setCurrentItem(lv);
        QStringList names;
        for (const auto& e : w.Model()->Entries()) names << w.Model()->Folders().value(e.Folder) + e.Name;
        names.sort();
        QCOMPARE(names, expected);
        QVERIFY(w.Panel2().contains("needle"));

        // Enter on an empty box: the whole listing and the filter's text.
        box->clear();
        QTest::keyClick(box, Qt::Key_Return);
        QVERIFY(!w.Pane()->SearchMode());
        QCOMPARE(w.Model()->Entries().size(), std::size_t(files.size()));
        QCOMPARE(w.Panel2(), filterText);

        // No match: an empty list, and still a search.
        box->setText("absent-text");
        QTest::keyClick(box, Qt::Key_Return);
        QVERIFY(w.Pane()->SearchMode());
        QCOMPARE(w.Model()->Entries().size(), std::size_t(0));
    }
};

QTEST_MAIN(SearchCommandTest)
#include "search_command_test.moc"
