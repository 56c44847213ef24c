// kvget: the download component from the command line.
//
//   kvget [-d POSTQUERY] [-e REFERER] [-A AGENT] [-t ACCEPTTYPES] [-c] [-b] [-w]
//         [--abort-after BYTES] [--stall SECONDS] URL [FILE]
//
// With FILE the body goes there (GetFile), else to standard output
// (GetString). -c, -b and -w set UseCache, BinaryData and WaitThread;
// --abort-after aborts from the progress event once BYTES have arrived,
// --stall sets the stall time-out. Standard error gets "progress TOTAL READ"
// lines and then "done-file FILE SIZE", "done-string LENGTH" or
// "error REASON". Exit status: 0 done, 2 after an error, 7 bad command line.
#include <QCoreApplication>
#include <QStringList>
#include <cstdio>

#include "net/httpget.h"

namespace {

int Usage(const char* why) {
    std::fprintf(stderr,
                 "kvget: %s\n"
                 "usage: kvget [-d POSTQUERY] [-e REFERER] [-A AGENT] [-t ACCEPTTYPES] [-c] [-b] [-w]\n"
                 "             [--abort-after BYTES] [--stall SECONDS] URL [FILE]\n",
                 why);
    return 7;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    kv::net::THTTPGet get;
    get.Agent = QStringLiteral("Kestrova");
    qint64 abortAfter = -1;
    QStringList rest;
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        auto value = [&](QString& out) {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        bool ok = true;
        if (a == "-d") ok = value(get.PostQuery);
        else if (a == "-e") ok = value(get.Referer);
        else if (a == "-A") ok = value(get.Agent);
        else if (a == "-t") ok = value(get.AcceptTypes);
        else if (a == "-c") get.UseCache = true;
        else if (a == "-b") get.BinaryData = true;
        else if (a == "-w") get.WaitThread = true;
        else if (a == "--abort-after" || a == "--stall") {
            QString v;
            bool num = false;
            ok = value(v);
            const qint64 n = v.toLongLong(&num);
            if (!ok || !num || n < 0 || (a == "--stall" && (n < 1 || n > 86400))) return Usage("bad number");
            if (a == "--stall") get.StallTimeout = static_cast<int>(n);
            else abortAfter = n;
        } else if (a == "--") {
            rest += args.mid(i + 1);
            break;
        } else if (a.startsWith('-') && a.size() > 1) {
            return Usage(qPrintable("unknown option " + a));
        } else {
            rest << a;
        }
        if (!ok) return Usage(qPrintable("missing value after " + a));
    }
    if (rest.isEmpty() || rest.size() > 2) return Usage("one URL and at most one FILE");
    get.URL = rest[0];
    int status = -1;
    get.OnProgress = [&](QObject*, qint64 total, qint64 read) {
        std::fprintf(stderr, "progress %lld %lld\n", static_cast<long long>(total), static_cast<long long>(read));
        if (abortAfter >= 0 && read >= abortAfter) get.Abort();
    };
    get.OnDoneFile = [&](kv::net::THTTPGet*, const QString& file, qint64 size) {
        std::fprintf(stderr, "done-file %s %lld\n", qPrintable(file), static_cast<long long>(size));
        status = 0;
    };
    get.OnDoneString = [&](kv::net::THTTPGet*, const QByteArray& text) {
        std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
        std::fflush(stdout);
        std::fprintf(stderr, "done-string %lld\n", static_cast<long long>(text.size()));
        status = 0;
    };
    get.OnError = [&](kv::net::THTTPGet* g) {
        QString why = kv::net::FailureText(g->LastFailure());
        if (g->LastFailure() == kv::net::HttpFailure::Status) why += QString(" %1").arg(g->LastStatus());
        std::fprintf(stderr, "error %s\n", qPrintable(why));
        status = 2;
    };
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] {});
    if (rest.size() == 2) {
        get.FileName = rest[1];
        get.GetFile();
    } else {
        get.GetString();
    }
    // With -w the call returned after the event; else wait for it here.
    while (status < 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return status;
}
