// Drives the window's error list and archive association for
// bench/lists_bench.sh. Prints one line of figures per step:
//   lists_window rows N    N error rows reported by the archive pane (the
//                          path every archive component's OnError takes),
//                          then the error window opened on them: ms to
//                          insert, ms until the list is painted
//   lists_window check     the start-up association check, associations
//                          absent and in place (registered for this
//                          program): ms per check
#include <QAbstractItemView>
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QTreeView>
#include <cstdio>

#include "app/mainwindow.h"
#include "platform/associations.h"
#include "workspace/archive_pane.h"
#include "workspace/error_window.h"

namespace {

// Stops the clock at the first paint of the list.
class FirstPaint : public QObject {
public:
    explicit FirstPaint(QElapsedTimer& clock) : clock_(clock) {}
    qint64 at = -1;

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint && at < 0) {
            at = clock_.elapsed();
            QTimer::singleShot(0, [] {
                if (QWidget* m = QApplication::activeModalWidget()) m->close();
            });
        }
        return QObject::eventFilter(o, e);
    }

private:
    QElapsedTimer& clock_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    qputenv("KV_NO_DIALOGS", "1");
    kv::app::TfrmMain w;
    if (!w.FormCreate({})) return 2;
    if (args.value(0) == "rows") {
        const int n = args.value(1, "100000").toInt();
        std::vector<kv::workspace::TErrorRow> rows(n);
        for (int i = 0; i < n; ++i) {
            rows[i].Archive = "/home/user/hostile.zip";
            rows[i].FileName = QString("entry%1.txt").arg(i);
            rows[i].When = "2026. 12. 13. 21:00";
            rows[i].Text = "Unknown compression method";
            rows[i].Code = 25212;
        }
        QElapsedTimer clock;
        clock.start();
        for (const auto& r : rows) emit w.ArchivePane()->errorReported(r);
        const qint64 insert = clock.elapsed();
        FirstPaint paint(clock);
        w.ErrorMsgs()->ListView1()->viewport()->installEventFilter(&paint);
        clock.restart();
        w.mnuErrorMessages1Click();
        std::printf("rows %d insert_ms %lld open_ms %lld\n", w.ErrorMsgs()->Model()->rowCount(), insert, paint.at);
    } else if (args.value(0) == "check") {
        kv::platform::TRegArchive& r = w.RegArchive1();
        auto time = [&r] {
            QElapsedTimer c;
            c.start();
            constexpr int kRounds = 20;
            bool ok = false;
            for (int i = 0; i < kRounds; ++i) ok = r.CheckAssociations();
            return std::make_pair(c.nsecsElapsed() / 1e6 / kRounds, ok);
        };
        const auto absent = time();
        r.RegisterExtensions();
        const auto present = time();
        r.UnregisterExtensions();
        std::printf("check_absent_ms %.3f (%d) check_present_ms %.3f (%d) types %d\n", absent.first, absent.second,
                    present.first, present.second, int(r.ArcExtensions().size()));
    } else {
        std::fprintf(stderr, "usage: lists_window rows N | check\n");
        return 1;
    }
    w.close();
    return 0;
}
