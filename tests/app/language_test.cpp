// The language table: the two shipped editions must line up message for
// message, tags must reach every kind of control, and the edition must be
// chosen from settings and locale as the window expects.
#include "app/language.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <functional>
#include <vector>

using namespace kv::app;

namespace {

// The folder that holds "Full/Lang/...": beside the test executable when
// the build lays the data out, else the source tree.
QString ProgramDir() {
    QStringList candidates;
#ifdef KV_DATA_DIR
    candidates << QStringLiteral(KV_DATA_DIR);
#endif
    candidates << QCoreApplication::applicationDirPath()
               << QFileInfo(QStringLiteral(__FILE__)).absolutePath() + QStringLiteral("/../../data");
    for (const QString& dir : candidates) {
        if (QFileInfo::exists(dir + QStringLiteral("/Full/Lang/English/lang.txt")))
            return QDir(dir).absolutePath() + QLatin1Char('/');
    }
    return QString();
}

QStringList RawLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

// The pieces of a message that code joins other text to or formats, and that
// a translation therefore has to keep.
QString Shape(const QString& text) {
    static const QRegularExpression format(QStringLiteral("%[-+ #0]*\\d*(?:\\.\\d+)?[sdiuxXfgec%]|%\\d+"));
    QStringList specs;
    for (auto it = format.globalMatch(text); it.hasNext();) specs << it.next().captured();
    const qsizetype lead = text.size() - QString(text).remove(QRegularExpression(QStringLiteral("^ +"))).size();
    const qsizetype trail = text.size() - QString(text).remove(QRegularExpression(QStringLiteral(" +$"))).size();
    return QStringLiteral("%1|%2|%3|%4").arg(specs.join(QLatin1Char(','))).arg(lead).arg(trail).arg(text.count(QLatin1Char('&')));
}

void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

struct LocaleEnv {
    QByteArray saved[3];
    static constexpr const char* kVars[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    LocaleEnv() {
        for (int i = 0; i < 3; ++i) saved[i] = qgetenv(kVars[i]);
    }
    ~LocaleEnv() {
        for (int i = 0; i < 3; ++i) Set(i, saved[i]);
    }
    static void Set(int i, const QByteArray& value) {
        if (value.isEmpty())
            qunsetenv(kVars[i]);
        else
            qputenv(kVars[i], value);
    }
};

}  // namespace

class LanguageTest : public QObject {
    Q_OBJECT

private:
    QString programDir_;
    LanguageTable english_;
    LanguageTable hungarian_;

private slots:
    void initTestCase() {
        programDir_ = ProgramDir();
        if (programDir_.isEmpty()) QFAIL("the Full/Lang data folder was not found beside the test or in the source tree");
        QVERIFY(english_.Load(LanguageTable::LangFolder(programDir_, kEnglish)));
        QVERIFY(hungarian_.Load(LanguageTable::LangFolder(programDir_, kHungarian)));
    }

    void editionsLineUp() {
        const QStringList en = RawLines(LanguageTable::LangFolder(programDir_, kEnglish) + QStringLiteral("lang.txt"));
        const QStringList hu = RawLines(LanguageTable::LangFolder(programDir_, kHungarian) + QStringLiteral("lang.txt"));
        QCOMPARE(hu.size(), en.size());
        QCOMPARE(english_.Count(), int(en.size()));
        QCOMPARE(hungarian_.Count(), int(hu.size()));

        QStringList faults;
        int translated = 0;
        for (int i = 0; i < en.size(); ++i) {
            const int n = i + 1;
            if (en[i].isEmpty() != hu[i].isEmpty())
                faults << QStringLiteral("%1: only one edition has a text").arg(n);
            else if (Shape(en[i]) != Shape(hu[i]))
                faults << QStringLiteral("%1: \"%2\" vs \"%3\"").arg(n).arg(en[i], hu[i]);
            if (en[i].contains(QLatin1Char('\r')) || hu[i].contains(QLatin1Char('\r')))
                faults << QStringLiteral("%1: carriage return").arg(n);
            if (!en[i].isEmpty() && en[i] != hu[i]) ++translated;
        }
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
        // Guards against shipping the English file twice.
        QVERIFY(translated > 400);
    }

    void messagesAreNumberedFromOne() {
        QCOMPARE(english_.Msg(0), QString());
        QCOMPARE(english_.Msg(1), QStringLiteral("File"));
        QCOMPARE(english_.Msg(81), QString());  // an unlisted number keeps its empty line
        QCOMPARE(english_.Msg(118), QStringLiteral("Set as home page: "));
        QCOMPARE(english_.Msg(606), QStringLiteral("Exit program..."));
        QCOMPARE(english_.Msg(english_.Count()), QStringLiteral("end"));
        QCOMPARE(english_.Msg(english_.Count() + 1), QString());
        QCOMPARE(english_.Msg(-5), QString());
        QCOMPARE(hungarian_.Msg(1), QStringLiteral("Fájl"));
    }

    void loadAcceptsCrLfAndBomAndKeepsTableOnFailure() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        WriteFile(dir.filePath(QStringLiteral("lang.txt")), QByteArray("\xEF\xBB\xBF" "One\r\n\r\nThree \r\n"));
        LanguageTable table;
        QCOMPARE(table.Count(), 0);
        QVERIFY(table.Load(dir.path()));
        QCOMPARE(table.Count(), 3);
        QCOMPARE(table.Msg(1), QStringLiteral("One"));
        QCOMPARE(table.Msg(2), QString());
        QCOMPARE(table.Msg(3), QStringLiteral("Three "));

        QVERIFY(!table.Load(dir.filePath(QStringLiteral("missing"))));
        QVERIFY(!table.Load(QString()));
        QCOMPARE(table.Msg(1), QStringLiteral("One"));

        // Binary junk is read as some text, never as a crash.
        QByteArray junk;
        for (int i = 0; i < 4096; ++i) junk.append(char((i * 131 + 7) & 0xFF));
        WriteFile(dir.filePath(QStringLiteral("lang.txt")), junk);
        QVERIFY(table.Load(dir.path()));
        QVERIFY(table.Count() > 0);
    }

    void tagsReachEveryKindOfControl() {
        QMainWindow window;
        window.setProperty("Tag", 170);
        QMenu* fileMenu = window.menuBar()->addMenu(QStringLiteral("x"));
        fileMenu->setProperty("Tag", 1);
        QAction* exitAction = fileMenu->addAction(QStringLiteral("x"));
        exitAction->setProperty("Tag", 2);
        QAction* autoRefresh = fileMenu->addAction(QStringLiteral("x"));
        autoRefresh->setProperty("Tag", 710);
        QAction* downloads = fileMenu->addAction(QStringLiteral("x"));
        downloads->setProperty("Tag", 762);
        QToolBar* toolBar = window.addToolBar(QStringLiteral("x"));
        QAction* extractTool = toolBar->addAction(QStringLiteral("x"));
        extractTool->setProperty("Tag", 158);

        auto* central = new QWidget(&window);
        window.setCentralWidget(central);
        auto* back = new QPushButton(QStringLiteral("x"), central);
        back->setProperty("Tag", 171);
        auto* filter = new QToolButton(central);
        filter->setProperty("Tag", 182);
        auto* options = new QGroupBox(central);
        options->setProperty("Tag", 179);
        auto* history = new QLabel(central);
        history->setProperty("Tag", 178);
        auto* upLevel = new QToolButton(central);
        upLevel->setProperty("Tag", 130);
        auto* drives = new QWidget(central);
        drives->setProperty("Tag", 750);
        // Tags that must not touch what they sit on.
        auto* address = new QLabel(QStringLiteral("keep"), central);
        address->setProperty("Tag", 189);
        auto* notAMenu = new QPushButton(QStringLiteral("keep"), central);
        notAMenu->setProperty("Tag", 20);
        auto* agent = new QLabel(QStringLiteral("keep"), central);
        agent->setProperty("Tag", kAgentTag);
        auto* untagged = new QLabel(QStringLiteral("keep"), central);

        struct Seen {
            const char* what;
            int tag;
            std::function<QString()> text;
        };
        const std::vector<Seen> seen = {
            {"menu title", 1, [&] { return fileMenu->title(); }},
            {"menu action", 2, [&] { return exitAction->text(); }},
            {"menu action 710", 710, [&] { return autoRefresh->text(); }},
            {"menu hint", 762, [&] { return downloads->statusTip(); }},
            {"tool action hint", 158, [&] { return extractTool->toolTip(); }},
            {"tool action status", 158, [&] { return extractTool->statusTip(); }},
            {"button caption", 171, [&] { return back->text(); }},
            {"filter caption", 182, [&] { return filter->text(); }},
            {"filter hint", 182, [&] { return filter->toolTip(); }},
            {"group title", 179, [&] { return options->title(); }},
            {"label", 178, [&] { return history->text(); }},
            {"button hint", 130, [&] { return upLevel->toolTip(); }},
            {"widget status tip", 750, [&] { return drives->statusTip(); }},
            {"window title", 170, [&] { return window.windowTitle(); }},
        };

        english_.Apply(&window);
        QStringList before;
        for (const Seen& s : seen) {
            QVERIFY2(s.text() == english_.Msg(s.tag), s.what);
            before << s.text();
        }
        QCOMPARE(upLevel->text(), QString());  // a hint tag leaves the caption alone

        hungarian_.Apply(&window);
        for (size_t i = 0; i < seen.size(); ++i) {
            QVERIFY2(seen[i].text() == hungarian_.Msg(seen[i].tag), seen[i].what);
            if (seen[i].tag != 170)  // the product name is the same in both
                QVERIFY2(seen[i].text() != before[int(i)], seen[i].what);
        }
        for (QWidget* kept : std::initializer_list<QWidget*>{address, agent, untagged})
            QCOMPARE(qobject_cast<QLabel*>(kept)->text(), QStringLiteral("keep"));
        QCOMPARE(notAMenu->text(), QStringLiteral("keep"));
        QVERIFY(window.updatesEnabled());
    }

    void columnHeaders() {
        QStandardItemModel model(0, kColumnCount);
        hungarian_.ApplyColumnHeaders(&model);
        english_.ApplyColumnHeaders(&model);
        const QStringList headers = english_.ColumnHeaders();
        QCOMPARE(headers.size(), kColumnCount);
        QCOMPARE(headers.first(), QStringLiteral("Name"));
        QCOMPARE(headers.last(), QStringLiteral("File Comment"));
        for (int i = 0; i < kColumnCount; ++i)
            QCOMPARE(model.headerData(i, Qt::Horizontal).toString(), headers[i]);
    }

    void languageForLocale_data() {
        QTest::addColumn<QByteArray>("lcAll");
        QTest::addColumn<QByteArray>("lcMessages");
        QTest::addColumn<QByteArray>("lang");
        QTest::addColumn<int>("expected");
        QTest::newRow("hu_HU") << QByteArray() << QByteArray() << QByteArray("hu_HU.UTF-8") << kHungarian;
        QTest::newRow("en_US") << QByteArray() << QByteArray() << QByteArray("en_US.UTF-8") << kEnglish;
        QTest::newRow("C") << QByteArray() << QByteArray() << QByteArray("C") << kEnglish;
        QTest::newRow("LC_ALL wins") << QByteArray("en_US.UTF-8") << QByteArray() << QByteArray("hu_HU.UTF-8") << kEnglish;
        QTest::newRow("LC_ALL hu") << QByteArray("hu_HU") << QByteArray() << QByteArray("en_US") << kHungarian;
        QTest::newRow("LC_MESSAGES") << QByteArray() << QByteArray("hu_HU.UTF-8") << QByteArray("en_GB") << kHungarian;
    }

    void languageForLocale() {
        QFETCH(QByteArray, lcAll);
        QFETCH(QByteArray, lcMessages);
        QFETCH(QByteArray, lang);
        QFETCH(int, expected);
        LocaleEnv restore;
        LocaleEnv::Set(0, lcAll);
        LocaleEnv::Set(1, lcMessages);
        LocaleEnv::Set(2, lang);
        QCOMPARE(LanguageTable::LanguageForLocale(), expected);
    }

    void localeNames() {
        QCOMPARE(LanguageForLocaleName(QStringLiteral("hu")), kHungarian);
        QCOMPARE(LanguageForLocaleName(QStringLiteral("HU_hu@euro")), kHungarian);
        QCOMPARE(LanguageForLocaleName(QStringLiteral("hsb_DE")), kEnglish);
        QCOMPARE(LanguageForLocaleName(QStringLiteral("hup")), kEnglish);
        QCOMPARE(LanguageForLocaleName(QString()), kEnglish);
    }

    void choosingTheEdition() {
        using Offered = std::array<bool, kLanguageCount>;
        struct Case {
            int setting, locale;
            Offered offered;
            int ui;
        };
        const Case cases[] = {
            {0, kHungarian, {true, true}, kHungarian},  // automatic follows the locale
            {0, kEnglish, {true, true}, kEnglish},
            {1, kEnglish, {true, true}, kHungarian},     // a stored choice beats the locale
            {2, kHungarian, {true, true}, kEnglish},
            {3, kHungarian, {true, true}, kHungarian},   // out of range counts as automatic
            {-1, kEnglish, {true, true}, kEnglish},
            {2, kHungarian, {true, false}, kHungarian},  // incomplete English: default edition
            {1, kEnglish, {false, true}, kEnglish},      // incomplete default: the other one
            {2, kEnglish, {false, false}, kEnglish},     // nothing offered: the choice stands
        };
        for (const Case& c : cases) {
            QCOMPARE(ChooseLanguageIndex(c.setting, c.locale, c.offered), c.ui);
            QCOMPARE(SettingValueForIndex(ChooseLanguageIndex(c.setting, c.locale)) - 1,
                     ChooseLanguageIndex(c.setting, c.locale));
        }
        QCOMPARE(ChooseSfxLanguageIndex(0, kHungarian), kHungarian);
        QCOMPARE(ChooseSfxLanguageIndex(0, kEnglish), kEnglish);
        QCOMPARE(ChooseSfxLanguageIndex(1, kEnglish), kHungarian);
        QCOMPARE(ChooseSfxLanguageIndex(2, kHungarian), kEnglish);
        QCOMPARE(ChooseSfxLanguageIndex(7, kEnglish), kEnglish);

        QCOMPARE(english_.SfxMenuCaption(kHungarian), QStringLiteral("Create SFX archive (executable)… - Hungarian"));
        QCOMPARE(hungarian_.SfxMenuCaption(kEnglish),
                 hungarian_.Msg(28) + QStringLiteral(" - ") + hungarian_.Msg(29));
    }

    void completeEditions_data() {
        QTest::addColumn<QString>("missing");
        QTest::newRow("none") << QString();
        QTest::newRow("lang.txt") << QStringLiteral("lang.txt");
        QTest::newRow("filter.txt") << QStringLiteral("filter.txt");
        QTest::newRow("licence.rtf") << QStringLiteral("licence.rtf");
        QTest::newRow("readme.rtf") << QStringLiteral("readme.rtf");
    }

    void completeEditions() {
        QFETCH(QString, missing);
        QTemporaryDir program;
        QVERIFY(program.isValid());
        const QString programDir = program.path() + QLatin1Char('/');
        const QString english = LanguageTable::LangFolder(programDir, kEnglish);
        QCOMPARE(english, programDir + QStringLiteral("Full/Lang/English/"));
        QCOMPARE(LanguageTable::LangFolder(programDir, kHungarian), programDir + QStringLiteral("Full/Lang/Magyar/"));
        QVERIFY(QDir().mkpath(english));
        for (const char* name : {"lang.txt", "filter.txt", "licence.rtf", "readme.rtf"}) {
            if (missing != QLatin1String(name)) WriteFile(english + QLatin1String(name), "x\n");
        }
        QCOMPARE(LanguageTable::IsComplete(english), missing.isEmpty());
        const auto complete = CompleteEditions(programDir);
        QCOMPARE(complete[kHungarian], false);
        QCOMPARE(complete[kEnglish], missing.isEmpty());
        // With no stored choice and a Hungarian desktop, only a complete
        // English edition may take over from the missing Hungarian one.
        QCOMPARE(ChooseLanguageIndex(0, kHungarian, complete), missing.isEmpty() ? kEnglish : kHungarian);
    }

    void shippedEditionsAreComplete() {
        for (int i = 0; i < kLanguageCount; ++i)
            QVERIFY(LanguageTable::IsComplete(LanguageTable::LangFolder(programDir_, i)));
        QVERIFY(!LanguageTable::IsComplete(QString()));
        QCOMPARE(LanguageTable::LangFolder(programDir_, 2), QString());
    }

    void missingTableMessage() {
        const QString path = QStringLiteral("/Opt/Full/Lang/English/lang.txt");
        QCOMPARE(LanguageTable().MissingTableMessage(path),
                 QStringLiteral("File: /opt/full/lang/english/lang.txt\nExit program..."));
        QCOMPARE(hungarian_.MissingTableMessage(path),
                 QStringLiteral("Fájl: /opt/full/lang/english/lang.txt\nKilépés a programból..."));
    }

    void skinStringsCoverBothEditions() {
        const auto en = SkinStrings(kEnglish);
        const auto hu = SkinStrings(kHungarian);
        QVERIFY(!en.isEmpty());
        QCOMPARE(QSet<QString>(hu.keyBegin(), hu.keyEnd()), QSet<QString>(en.keyBegin(), en.keyEnd()));
        for (auto it = en.cbegin(); it != en.cend(); ++it) QVERIFY2(!hu.value(it.key()).isEmpty(), qPrintable(it.key()));
        QCOMPARE(SkinString(QStringLiteral("MSG_BTN_CANCEL"), kHungarian), QStringLiteral("Mégse"));
        QCOMPARE(SkinString(QStringLiteral("no such key"), kEnglish), QString());
        QCOMPARE(AgentString(QStringLiteral("https://example.org/")), QStringLiteral("Kestrova - https://example.org/"));
    }
};

QTEST_MAIN(LanguageTest)
#include "language_test.moc"
