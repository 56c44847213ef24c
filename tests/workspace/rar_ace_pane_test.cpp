// RAR and ACE archives in the archive pane: a RAR 5 archive of another
// program opens, lists and extracts through the extract command and the
// decoder library; a damaged entry is counted failed and named, leaving
// nothing; ACE archives (volume sets too) open and list, and a solid one
// extracts.
#include <QMessageBox>
#include <zlib.h>

#include "pane_test_support.h"

using namespace kvtest;

namespace {

QString Fixtures() { return QFileInfo(QStringLiteral(__FILE__)).absolutePath() + "/../../../shared/fixtures"; }

void Le(QByteArray& b, int at, quint32 v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + i] = char((v >> (8 * i)) & 0xFF);
}

quint16 HeaderCrc(const QByteArray& h) {
    return quint16(crc32(0, reinterpret_cast<const Bytef*>(h.constData() + 2), uInt(h.size() - 2)) & 0xFFFF);
}

// A RAR 1.5-4.x archive of stored files; `bad` gets a wrong CRC.
QByteArray StoredRar(const QList<QPair<QByteArray, QByteArray>>& files, const QByteArray& bad) {
    QByteArray a("Rar!\x1A\x07\x00", 7);
    QByteArray main(13, '\0');
    main[2] = 0x73;
    Le(main, 5, 13, 2);
    Le(main, 0, HeaderCrc(main), 2);
    a += main;
    for (const auto& [name, data] : files) {
        QByteArray h(32, '\0');
        h[2] = 0x74;
        Le(h, 3, 0x8000, 2);
        Le(h, 5, quint32(32 + name.size()), 2);
        Le(h, 7, quint32(data.size()), 4);
        Le(h, 11, quint32(data.size()), 4);
        h[15] = 3;
        const quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef*>(data.constData()), uInt(data.size())));
        Le(h, 16, name == bad ? ~crc ^ 1u : crc, 4);
        Le(h, 20, 0x5A2E5C21, 4);
        h[24] = 29;
        h[25] = 0x30;
        Le(h, 26, quint32(name.size()), 2);
        Le(h, 28, 0100644, 4);
        h += name;
        Le(h, 0, HeaderCrc(h), 2);
        a += h + data;
    }
    return a;
}

}  // namespace

class RarAcePaneTest : public QObject, private PaneScratch {
    Q_OBJECT
    QString damaged_;

private slots:
    void initTestCase() {
        if (!QFileInfo::exists(Fixtures() + "/rar/Rar5.rar")) QSKIP("shared fixtures folder not found");
        // The decoder library is laid out beside the program, not beside the
        // test.
        qputenv("KESTROVA_LIBDIR", KV_DATA_DIR);
        if (!QFileInfo::exists(QStringLiteral(KV_DATA_DIR) + "/unrar3.so")) QSKIP("unrar3.so was not built");
        damaged_ = work_.path() + "/damaged.rar";
        WriteFile(damaged_, StoredRar({{"good.txt", "good\n"}, {"bad.txt", "new but damaged\n"}}, "bad.txt"));
    }

    void init() {
        NextHome();
    }

    void rarOpensListsAndExtracts() {
        Window w;
        w.SelectInShellList(Fixtures() + "/rar/Rar5.rar");
        QTRY_COMPARE(w.Model()->rowCount() > 0, true);
        QStringList names = w.Names();
        names.sort();
        QCOMPARE(names, QStringList({"exe/test.exe", "jpg/test.jpg", QString::fromUtf8("тест.txt")}));
        QVERIFY(w.Enabled("mnuExtract1"));
        const QString out = Out("rar5");
        const ExtractRun run = ExtractAll(w, out);
        QCOMPARE(run.pending, 0);
        QCOMPARE(run.unexpected, QStringList());
        QVERIFY(w.Pane()->LastFailed().isEmpty());
        QCOMPARE(w.Pane()->LastExtractedCount(), 3);
        const QList<QPair<QString, quint32>> crcs = {
            {"exe/test.exe", 0xcfb109c8u}, {"jpg/test.jpg", 0x088814e3u}, {QString::fromUtf8("тест.txt"), 0x9bd160fau}};
        for (const auto& [name, crc] : crcs) {
            const QByteArray b = ReadFile(out + "/" + name);
            QCOMPARE(quint32(crc32(0, reinterpret_cast<const Bytef*>(b.constData()), uInt(b.size()))), crc);
        }
    }

    void aDamagedRarEntryIsCountedFailed() {
        const QString out = Out("damaged");
        Window w;
        w.SelectInShellList(damaged_);
        QTRY_COMPARE(w.Model()->rowCount(), 2);
        const ExtractRun run = ExtractAll(w, out);
        QCOMPARE(run.pending, 0);
        const QString& text = run.text;
        QCOMPARE(w.Pane()->LastExtractedCount(), 1);
        QCOMPARE(w.Pane()->LastFailed().size(), 1);
        QVERIFY2(text.contains("bad.txt"), qPrintable(text));
        QVERIFY(!QFileInfo::exists(out + "/bad.txt"));
        QCOMPARE(ReadFile(out + "/good.txt"), QByteArray("good\n"));
    }

    void aceOpensAndExtracts() {
        Window w;
        w.SelectInShellList(Fixtures() + "/ace/Ace.method1-solid.ace");
        QTRY_COMPARE(w.Model()->rowCount(), 3);
        QVERIFY(w.Enabled("mnuExtract1"));
        const QString out = Out("ace");
        const ExtractRun run = ExtractAll(w, out);
        QCOMPARE(run.pending, 0);
        QCOMPARE(run.unexpected, QStringList());
        QVERIFY(w.Pane()->LastFailed().isEmpty());
        QCOMPARE(w.Pane()->LastExtractedCount(), 3);
        const QByteArray b = ReadFile(out + "/jpg/test.jpg");
        QCOMPARE(quint32(crc32(0, reinterpret_cast<const Bytef*>(b.constData()), uInt(b.size()))), 0x088814e3u);
    }

    void aceArchivesOpenAndList() {
        for (const char* name : {"Ace.store.ace", "Ace.method1.ace", "Ace.store.split.ace"}) {
            Window w;
            w.SelectInShellList(Fixtures() + "/ace/" + name);
            QTRY_COMPARE(w.Model()->rowCount() > 0, true);
            QStringList names = w.Names();
            names.sort();
            QCOMPARE(names.size(), 3);
            QVERIFY2(names.contains("exe/test.exe") && names.contains("jpg/test.jpg"), qPrintable(names.join(",")));
        }
    }
};

QTEST_MAIN(RarAcePaneTest)
#include "rar_ace_pane_test.moc"
