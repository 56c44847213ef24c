/*
 * Runs one libcurl transfer per THTTPGetThread and hands the outcome back to the owning THTTPGet
 * on the owner's thread. Start copies the public properties into an HttpRequest, launches the
 * worker and, with WaitThread, runs a local event loop until ThreadDone clears worker_. run()
 * checks the address, configures an easy handle and drives it through a multi handle polled every
 * 100 ms, so Stop can wake it through curl_multi_wakeup under g_multiLock. Transfer's callbacks
 * check the final answer before keeping any byte, then write to a temporary file or to text_. Only
 * the first failure given to Fail is kept, and ThreadDone reads the results once finished arrives.
 */
#include "net/httpget.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>
#include <cerrno>
#include <mutex>
#include <string>

namespace kv::net {

namespace {

// Atomic so any thread may flip the switch; Start reads it only when a transfer begins, so a
// running transfer is not affected.
std::atomic<bool> g_offline{false};
std::mutex g_multiLock;  // guards THTTPGetThread::multi_ against Stop()

// Called from every THTTPGet constructor; call_once makes curl_global_init run once per process
// even when components are created on several threads.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Minimum gap between two queued progress events of one worker; the final event ignores it.
constexpr qint64 kProgressMs = 50;
constexpr long kBufferSize = 256 * 1024;

// The mode a new file gets: the old target's, else what the umask allows.
// umask() itself would change the process's mask for a moment, which other
// threads creating files could see.
mode_t ModeFor(const std::string& target) {
    struct stat st;
    // An existing regular file keeps all its permission bits, setuid and sticky included, through
    // the rename.
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    // Fallback when /proc/self/status cannot be read or has no Umask line; the value on that line
    // is parsed as octal.
    mode_t mask = 022;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("Umask:")) mask = static_cast<mode_t>(line.mid(6).trimmed().toUInt(nullptr, 8));
    }
    // Worked example: a mask of 022 gives 0666 & ~022 = 0644, and 027 gives 0640.
    return 0666 & ~mask;
}

// Loops because write may store fewer bytes than asked; EINTR retries, any other error returns
// false with part of the data already written.
bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

// Returns static strings that callers may keep; "?" covers a value outside the enumeration.
const char* FailureText(HttpFailure f) {
    switch (f) {
        case HttpFailure::None: return "ok";
        case HttpFailure::BadAddress: return "bad address";
        case HttpFailure::Offline: return "working offline";
        case HttpFailure::Connect: return "cannot connect";
        case HttpFailure::Tls: return "peer not trusted";
        case HttpFailure::Stalled: return "stalled";
        case HttpFailure::Status: return "server answered with an error";
        case HttpFailure::NoLength: return "no length announced";
        case HttpFailure::Short: return "body cut short";
        case HttpFailure::Empty: return "empty answer";
        case HttpFailure::File: return "cannot write the file";
        case HttpFailure::Aborted: return "aborted";
        case HttpFailure::Transfer: return "transfer failed";
    }
    return "?";
}

void SetWorkOffline(bool offline) { g_offline.store(offline); }
bool WorkOffline() { return g_offline.load(); }

// ---------------------------------------------------------------- worker

struct THTTPGetThread::Transfer {
    THTTPGetThread* t;
    CURL* easy = nullptr;
    CURLU* url = nullptr;
    curl_slist* headers = nullptr;
    std::string post;
    std::string target, temp;
    int fd = -1;
    bool answered = false;  // the final answer's first body byte (or end) was seen
    bool haveLength = false;
    // Started in the constructor; lastByteMs and connectedMs are milliseconds on this clock, and
    // connectedMs stays -1 until run sees a connection.
    QElapsedTimer clock;
    qint64 lastByteMs = 0;
    qint64 connectedMs = -1;

    explicit Transfer(THTTPGetThread* owner) : t(owner) { clock.start(); }
    // Runs on every exit from run because the Transfer lives on its stack; temp is emptied only
    // after a successful rename, so a partial file is always unlinked here.
    ~Transfer() {
        if (fd >= 0) ::close(fd);
        if (!temp.empty()) ::unlink(temp.c_str());
        if (headers) curl_slist_free_all(headers);
        if (easy) curl_easy_cleanup(easy);
        if (url) curl_url_cleanup(url);
    }

    // The final answer is known: check it before a byte of its body is kept.
    bool Answer() {
        // Set before checking so a failed answer is not checked a second time by run's
        // end-of-transfer path.
        answered = true;
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        t->status_ = code;
        // A 404 ends here: returning false makes OnBody return 0, libcurl stops with a write
        // error, and run ignores that error because Status was recorded first.
        if (code < 200 || code > 299) {
            t->Fail(HttpFailure::Status);
            return false;
        }
        curl_off_t cl = -1;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
        // libcurl reports -1 when no Content-Length was announced.
        haveLength = cl >= 0;
        t->fileSize_ = haveLength ? static_cast<qint64>(cl) : 0;
        // BinaryData demands a length for string transfers as well as file transfers.
        if (!haveLength && t->req_.BinaryData) {
            t->Fail(HttpFailure::NoLength);
            return false;
        }
        // The temporary file is created only after the status passed, so an error page never
        // reaches the disk.
        if (t->req_.ToFile) return OpenTemp();
        return true;
    }

    bool OpenTemp() {
        const QFileInfo fi(t->req_.FileName);
        const QString dir = fi.absolutePath();
        // FileName "/tmp/a.zip" gives "/tmp/.a.zip.kvpart-XXXXXX"; sharing the target's directory
        // keeps the final rename on one filesystem.
        QByteArray tmpl = QFile::encodeName(dir + "/." + fi.fileName() + ".kvpart-XXXXXX");
        // mkostemp replaces the X's in tmpl in place, which is why temp is taken from tmpl
        // afterwards.
        fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd < 0) {
            t->Fail(HttpFailure::File);
            return false;
        }
        temp = tmpl.toStdString();
        target = QFile::encodeName(fi.absoluteFilePath()).toStdString();
        return true;
    }

    // Any return value other than len makes libcurl abort the transfer with a write error.
    static size_t OnBody(char* p, size_t size, size_t n, void* self) {
        auto* x = static_cast<Transfer*>(self);
        THTTPGetThread* t = x->t;
        const size_t len = size * n;
        // Checked per chunk so an abort lands within one buffer of up to kBufferSize bytes.
        if (t->stop_.load()) {
            t->Fail(HttpFailure::Aborted);
            return 0;
        }
        // The first chunk of each answer triggers Answer; OnHeader resets answered when a new
        // status line arrives.
        if (!x->answered && !x->Answer()) return 0;
        if (t->req_.ToFile) {
            // A body of unknown length cannot be told from one cut short.
            if (!x->haveLength) {
                t->Fail(HttpFailure::NoLength);
                return 0;
            }
            if (!WriteAll(x->fd, p, len)) {
                t->Fail(HttpFailure::File);
                return 0;
            }
        } else {
            t->text_.append(p, static_cast<qsizetype>(len));
        }
        // Atomic so BytesRead may be read while the worker is still adding.
        t->bytesRead_.fetch_add(static_cast<qint64>(len));
        x->lastByteMs = x->clock.elapsed();
        // Called per chunk; PostProgress drops calls that come too soon.
        t->PostProgress(false);
        return len;
    }

    // Every header line counts as traffic for the stall check in run, so a slow header phase is
    // not taken for a stall.
    static size_t OnHeader(char* p, size_t size, size_t n, void* self) {
        auto* x = static_cast<Transfer*>(self);
        x->lastByteMs = x->clock.elapsed();
        // A new answer (after a redirect or an authentication probe) starts
        // its own body.
        if (n * size >= 5 && std::string_view(p, 5) == "HTTP/") x->answered = false;
        return size * n;
    }
};

// owner_ is a QPointer, so progress queued after the component is gone reaches nobody.
THTTPGetThread::THTTPGetThread(const HttpRequest& request, bool hasProgress, THTTPGet* owner)
    : req_(request), hasProgress_(hasProgress), owner_(owner) {}

// Deleting a running worker blocks until run has returned.
THTTPGetThread::~THTTPGetThread() { wait(); }

// stop_ is set before taking the lock, so run's loop sees it even if multi_ is not yet published;
// the wakeup cuts curl_multi_poll's 100 ms wait short.
void THTTPGetThread::Stop() {
    stop_.store(true);
    std::lock_guard<std::mutex> lock(g_multiLock);
    // The lock pairs with run clearing multi_ before cleanup, so a freed multi handle is never
    // woken.
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

// Called only on the worker thread, from OnBody and run, so lastPosted_ and lastPostMs_ need no
// lock.
void THTTPGetThread::PostProgress(bool last) {
    if (!hasProgress_) return;
    static thread_local QElapsedTimer clock;
    if (!clock.isValid()) clock.start();
    const qint64 now = clock.elapsed();
    const qint64 read = bytesRead_.load();
    // Only news: bytes arrived since the last one, and not within 50 ms of it
    // unless this is the end.
    if (read == lastPosted_ || (read == 0 && lastPosted_ < 0)) return;
    // Besides skipping calls with no new bytes (so a transfer that never got a byte posts nothing,
    // not even at the end), this throttles: with a post at 10 ms, reads at 30 ms are dropped and
    // the next goes out at 60 ms or later, while last always passes.
    if (!last && now - lastPostMs_ < kProgressMs && lastPosted_ >= 0) return;
    lastPostMs_ = now;
    lastPosted_ = read;
    const qint64 total = fileSize_;
    // The QThread object lives in the thread that created it, so this queued lambda runs on the
    // owner's event loop; total and read are captured now because the worker keeps counting.
    QMetaObject::invokeMethod(
        this,
        [this, total, read] {
            if (owner_) owner_->Progress(this, total, read);
        },
        Qt::QueuedConnection);
}

void THTTPGetThread::run() {
    // Built first so its destructor frees every handle and removes the temporary file on each
    // early return below.
    Transfer x(this);
    // The scheme decides: http and https only; none means http.
    QString address = req_.URL.trimmed();
    static const QRegularExpression scheme(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*)://"));
    const QRegularExpressionMatch m = scheme.match(address);
    if (m.hasMatch()) {
        const QString s = m.captured(1).toLower();
        if (s != "http" && s != "https") return Fail(HttpFailure::BadAddress);
    } else {
        address.prepend("http://");
    }
    x.url = curl_url();
    char* host = nullptr;
    // Parse failure, an unreadable host or an empty host all count as BadAddress.
    if (!x.url || curl_url_set(x.url, CURLUPART_URL, address.toUtf8().constData(), 0) != CURLUE_OK ||
        curl_url_get(x.url, CURLUPART_HOST, &host, 0) != CURLUE_OK || !host || !*host) {
        curl_free(host);
        return Fail(HttpFailure::BadAddress);
    }
    curl_free(host);
    // An abort that came during address checking stops before any connection is tried.
    if (stop_.load()) return Fail(HttpFailure::Aborted);

    CURL* e = x.easy = curl_easy_init();
    if (!e) return Fail(HttpFailure::Transfer);
    curl_easy_setopt(e, CURLOPT_CURLU, x.url);
    // Keeps libcurl from using signals, which a worker thread cannot do safely.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    // qMax turns 0 or negative into one second.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(qMax(1, req_.ConnectTimeout)));
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // The certificates the curl program would trust in this environment.
    const QByteArray bundle = qgetenv("CURL_CA_BUNDLE");
    // CURL_CA_BUNDLE, when set, overrides both SSL_CERT_DIR and SSL_CERT_FILE.
    if (!bundle.isEmpty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, bundle.constData());
    } else {
        const QByteArray dir = qgetenv("SSL_CERT_DIR"), file = qgetenv("SSL_CERT_FILE");
        if (!dir.isEmpty()) curl_easy_setopt(e, CURLOPT_CAPATH, dir.constData());
        if (!file.isEmpty()) curl_easy_setopt(e, CURLOPT_CAINFO, file.constData());
    }
    // Request headers.
    x.headers = curl_slist_append(x.headers, req_.AcceptTypes.isEmpty()
                                                 ? "Accept:"
                                                 : ("Accept: " + req_.AcceptTypes.toUtf8()).constData());
    if (!req_.UseCache) {
        x.headers = curl_slist_append(x.headers, "Cache-Control: no-cache");
        x.headers = curl_slist_append(x.headers, "Pragma: no-cache");
    }
    // x.post holds the body for the whole transfer because libcurl keeps only the pointer given to
    // CURLOPT_POSTFIELDS.
    if (!req_.PostQuery.isEmpty()) {
        x.post = req_.PostQuery.toStdString();
        x.headers = curl_slist_append(x.headers, "Content-Type: application/x-www-form-urlencoded");
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x.post.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, x.post.c_str());
    }
    // "Expect: 100-continue" would hold a POST body back for a second.
    x.headers = curl_slist_append(x.headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, x.headers);
    const QByteArray agent = req_.Agent.toUtf8(), referer = req_.Referer.toUtf8();
    if (!agent.isEmpty()) curl_easy_setopt(e, CURLOPT_USERAGENT, agent.constData());
    if (!referer.isEmpty()) curl_easy_setopt(e, CURLOPT_REFERER, referer.constData());
    // Credentials only once the server asks (the first request goes without),
    // and libcurl keeps them from other hosts after a redirect.
    const QByteArray user = req_.UserName.toUtf8(), pass = req_.Password.toUtf8();
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
    // With 0, credentials are not sent to a different host after a redirect.
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    if (!user.isEmpty() || !pass.isEmpty()) {
        curl_easy_setopt(e, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(e, CURLOPT_PASSWORD, pass.constData());
    }
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    // &x stays valid until after the handle is removed from the multi handle below.
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);

    CURLM* multi = curl_multi_init();
    if (!multi) return Fail(HttpFailure::Transfer);
    curl_multi_add_handle(multi, e);
    {
        std::lock_guard<std::mutex> lock(g_multiLock);
        // Published under the lock so Stop can wake this poll from another thread.
        multi_ = multi;
    }
    // StallTimeout 60 gives 60000 ms; 0 or a negative value gives 1000.
    const qint64 stallMs = qint64(qMax(1, req_.StallTimeout)) * 1000;
    CURLcode result = CURLE_OK;
    bool ended = false;
    for (;;) {
        if (stop_.load()) {
            Fail(HttpFailure::Aborted);
            break;
        }
        int running = 0;
        // Each turn runs abort check, perform, completion, stall check, progress and then a wait
        // of at most 100 ms.
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            Fail(HttpFailure::Transfer);
            break;
        }
        // No running handle means the transfer ended; the last CURLMSG_DONE result is kept for
        // mapping below.
        if (!running) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                if (msg->msg == CURLMSG_DONE) result = msg->data.result;
            ended = true;
            break;
        }
        // Once connected, a peer that sends nothing for too long is given up.
        const qint64 now = x.clock.elapsed();
        // CONNECT_TIME_T stays 0 until connected, so connectedMs records the loop time it was
        // first seen, up to one poll late.
        if (x.connectedMs < 0) {
            curl_off_t connectUs = 0;
            curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connectUs);
            if (connectUs > 0) x.connectedMs = now;
        }
        // With connectedMs 2000, lastByteMs 5000 and stallMs 60000, the transfer fails once now
        // passes 65000.
        if (x.connectedMs >= 0 && now - qMax(x.lastByteMs, x.connectedMs) > stallMs) {
            Fail(HttpFailure::Stalled);
            break;
        }
        PostProgress(false);
        // Returns on socket activity, on curl_multi_wakeup from Stop, or after 100 ms.
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    {
        // Cleared before cleanup so Stop cannot reach the handle after it is freed.
        std::lock_guard<std::mutex> lock(g_multiLock);
        multi_ = nullptr;
    }
    curl_multi_remove_handle(multi, e);
    curl_multi_cleanup(multi);

    // A Stop that arrived after the loop ended still counts; Fail keeps any earlier failure.
    if (stop_.load()) Fail(HttpFailure::Aborted);
    // libcurl's result is mapped only when no callback failed first; their write errors would
    // otherwise mask Status, File or NoLength.
    if (ended && failure_ == HttpFailure::None) {
        switch (result) {
            case CURLE_OK: break;
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_COULDNT_CONNECT:
            case CURLE_OPERATION_TIMEDOUT: Fail(HttpFailure::Connect); break;
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SSL_CERTPROBLEM: Fail(HttpFailure::Tls); break;
            case CURLE_PARTIAL_FILE: Fail(HttpFailure::Short); break;
            default: Fail(HttpFailure::Transfer); break;
        }
    }
    if (failure_ == HttpFailure::None) {
        // An answer without a body never reached the body callback.
        if (!x.answered) x.Answer();
        // Answer, when run just above, may fail on the status or the temporary file, so failure_
        // is checked again.
        if (failure_ == HttpFailure::None) {
            // Content-Length 1000 with 998 bytes written fails as Short; a file answer with no
            // length and no body passes with an empty file.
            if (req_.ToFile && x.haveLength && bytesRead_.load() != fileSize_) Fail(HttpFailure::Short);
            if (!req_.ToFile && bytesRead_.load() == 0) Fail(HttpFailure::Empty);
        }
    }
    if (req_.ToFile && failure_ == HttpFailure::None) {
        // fd becomes -1 whatever the outcome so the destructor does not close it again.
        const bool ok = ::fchmod(x.fd, ModeFor(x.target)) == 0 && ::close(x.fd) == 0;
        x.fd = -1;
        // rename replaces the target in one step; clearing temp stops the destructor from
        // unlinking the new file.
        if (!ok || ::rename(x.temp.c_str(), x.target.c_str()) != 0) Fail(HttpFailure::File);
        else x.temp.clear();
    }
    // success_ is set after the last progress post and before the thread finishes, so ThreadDone
    // sees the final value.
    PostProgress(true);
    success_ = failure_ == HttpFailure::None;
}

// ---------------------------------------------------------------- component

THTTPGet::THTTPGet(QObject* parent) : QObject(parent) { GlobalInit(); }

// Abort first so the wait below is short; the worker is still deleted by deleteLater when it
// finishes.
THTTPGet::~THTTPGet() {
    Abort();
    if (THTTPGetThread* w = worker_) {
        worker_ = nullptr;
        // Drops the ThreadDone connection, so no event reaches this object once it is gone.
        w->disconnect(this);
        // An aborted transfer ends within a poll; waiting keeps it from
        // running on while the program tears libcurl down.
        w->wait(3000);
    }
}

// A busy component ignores the call and raises no event.
void THTTPGet::GetFile() {
    if (worker_) return;
    Start(true);
}

void THTTPGet::GetString() {
    // When busy, Abort leaves worker_ set, so the return below starts nothing; the running
    // transfer later ends with OnError.
    Abort();
    if (worker_) return;
    Start(false);
}

// worker_ stays set until ThreadDone, so Busy remains true until the aborted transfer ends.
void THTTPGet::Abort() {
    if (!worker_) return;
    worker_->Stop();
    success_ = false;
}

void THTTPGet::Progress(QObject* sender, qint64 total, qint64 read) {
    if (OnProgress) OnProgress(sender, total, read);
}

// Used when no worker starts; lastStatus_ 0 marks that no answer came.
void THTTPGet::FailAtOnce(HttpFailure why) {
    success_ = false;
    lastFailure_ = why;
    lastStatus_ = 0;
    // With WaitThread the caller expects the event before GetFile or GetString returns; otherwise
    // it is queued so it follows the call, and is dropped if this object is destroyed first.
    if (WaitThread) {
        if (OnError) OnError(this);
        return;
    }
    QMetaObject::invokeMethod(
        this, [this] {
            if (OnError) OnError(this);
        },
        Qt::QueuedConnection);
}

// Offline is checked before the file name, so offline wins when both apply.
void THTTPGet::Start(bool toFile) {
    if (WorkOffline()) return FailAtOnce(HttpFailure::Offline);
    HttpRequest r;
    r.AcceptTypes = AcceptTypes;
    r.Agent = Agent;
    r.URL = URL;
    r.FileName = FileName;
    r.UserName = UserName;
    r.Password = Password;
    r.PostQuery = PostQuery;
    r.Referer = Referer;
    r.BinaryData = BinaryData;
    r.UseCache = UseCache;
    r.ToFile = toFile;
    r.ConnectTimeout = ConnectTimeout;
    r.StallTimeout = StallTimeout;
    if (toFile && FileName.isEmpty()) return FailAtOnce(HttpFailure::File);
    // Whether progress is posted is fixed now; setting OnProgress later does not affect this
    // transfer.
    auto* w = new THTTPGetThread(r, static_cast<bool>(OnProgress), this);
    worker_ = w;
    // Connected before deleteLater, so ThreadDone reads the worker's results before it is deleted.
    connect(w, &QThread::finished, this, [this, w] { ThreadDone(w); });
    connect(w, &QThread::finished, w, &QObject::deleteLater);
    w->start();
    // Without WaitThread the events arrive later through the owner's event loop.
    if (!WaitThread) return;
    // The caller waits, the window goes on: other events (other components'
    // ends included) are handled meanwhile.
    QPointer<THTTPGet> self(this);
    QEventLoop loop;
    // The loop quits on finished or destroyed; the while re-enters it until ThreadDone clears
    // worker_ or this component is destroyed.
    connect(w, &QObject::destroyed, &loop, &QEventLoop::quit);
    connect(w, &QThread::finished, &loop, &QEventLoop::quit);
    while (self && worker_ == w) loop.exec();
}

void THTTPGet::ThreadDone(THTTPGetThread* t) {
    // Ignores a worker this component no longer tracks, such as one abandoned by the destructor.
    if (t != worker_) return;
    success_ = t->Success();
    lastFailure_ = t->Failure();
    lastStatus_ = t->Status();
    // A handler may delete the component, so worker_ is touched afterwards only if it still
    // exists.
    QPointer<THTTPGet> self(this);
    if (success_) {
        if (t->Request().ToFile) {
            if (OnDoneFile) OnDoneFile(this, t->Request().FileName, t->FileSize());
        } else if (OnDoneString) {
            OnDoneString(this, t->Text());
        }
    } else if (OnError) {
        OnError(this);
    }
    if (self && worker_ == t) worker_ = nullptr;
}

}  // namespace kv::net
