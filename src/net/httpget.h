// THTTPGet: one HTTP or HTTPS request at a time, fetched on a worker thread
// (THTTPGetThread) with libcurl, delivered as a file or as bytes through
// events raised on the thread that owns the component.
//
// Contract of one transfer:
//
//  * Events: zero or more OnProgress, then exactly one of OnDoneFile,
//    OnDoneString or OnError. OnProgress comes at most every 50 ms and once
//    more at the end when bytes arrived since the last one; its Sender is the
//    worker. Sizes are 64-bit.
//  * Address: "http://" or "https://" (any case) on the address's port; an
//    address without a scheme is taken as "http://". Any other scheme, an
//    empty host, an address that does not parse: OnError, nothing sent.
//    "http://host" asks for "/".
//  * Request: HTTP/1.0; GET, or POST with PostQuery as an
//    application/x-www-form-urlencoded body; "Accept: AcceptTypes",
//    "User-Agent: Agent" and "Referer: Referer" when not empty; UseCache False
//    adds "Cache-Control: no-cache" and "Pragma: no-cache". Redirects are
//    followed (http and https only, at most 10).
//  * Peers: TLS peers and host names are always verified against the system
//    certificates, or those named by CURL_CA_BUNDLE, SSL_CERT_FILE and
//    SSL_CERT_DIR as the curl program reads them. Proxies come from the
//    environment (http_proxy, https_proxy, no_proxy ...).
//  * Credentials: UserName/Password are offered only after the server asked
//    for them (401), and never to another host after a redirect. They are
//    not logged anywhere.
//  * Time: connecting may take ConnectTimeout seconds; once connected, no
//    byte for StallTimeout seconds ends the transfer with OnError.
//  * Success: the final answer is 200..299 and the transfer completed. A file
//    transfer also needs the whole announced body (BytesRead = FileSize) or,
//    without a Content-Length, an empty body (a body of unknown length cannot
//    be told from one cut short); a string transfer needs a non-empty body.
//    BinaryData without a Content-Length fails before the body is read.
//  * Files: the body goes to a temporary file beside FileName, renamed over
//    it only on success. On any failure the temporary file goes and what was
//    at FileName stays as it was; a body that is not the answer asked for (a
//    404 page) is never written.
//  * Work offline (SetWorkOffline): every transfer fails at once with
//    OnError and sends nothing.
//  * Abort (also GetString on a busy component, and destruction): the
//    running transfer stops at once and ends with OnError.
//
// GetFile, GetString and Abort are called from the owning thread only; the
// worker touches only its own copies of the properties.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>

namespace kv::net {

class THTTPGet;

// The request as the worker sees it: copies taken when the transfer starts.
struct HttpRequest {
    QString AcceptTypes;
    QString Agent;
    QString URL;
    QString FileName;
    QString UserName;
    QString Password;
    QString PostQuery;
    QString Referer;
    bool BinaryData = false;
    bool UseCache = false;
    bool ToFile = false;
    int ConnectTimeout = 30;
    int StallTimeout = 60;
};

// Why a transfer failed (for logs and front ends; the events carry none).
enum class HttpFailure {
    None,
    BadAddress,     // not http/https, no host, does not parse
    Offline,        // work offline is set
    Connect,        // unknown host, refused, connect time-out
    Tls,            // peer certificate or host name not trusted
    Stalled,        // no byte for StallTimeout seconds
    Status,         // final answer outside 200..299
    NoLength,       // BinaryData, or a file body of unknown length
    Short,          // body ended before its announced length
    Empty,          // string transfer with an empty body
    File,           // target cannot be created, written or renamed
    Aborted,
    Transfer,       // any other transfer error
};

const char* FailureText(HttpFailure f);

class THTTPGetThread : public QThread {
    Q_OBJECT
public:
    THTTPGetThread(const HttpRequest& request, bool hasProgress, THTTPGet* owner);
    ~THTTPGetThread() override;

    // Asks the transfer to stop; safe from any thread.
    void Stop();
    bool StopRequested() const { return stop_.load(); }

    // Results, read by the end handler once the thread has finished.
    bool Success() const { return success_; }
    HttpFailure Failure() const { return failure_; }
    long Status() const { return status_; }
    qint64 FileSize() const { return fileSize_; }
    qint64 BytesRead() const { return bytesRead_.load(); }
    const QByteArray& Text() const { return text_; }
    const HttpRequest& Request() const { return req_; }

protected:
    void run() override;

private:
    struct Transfer;
    friend struct Transfer;
    void Fail(HttpFailure f) {
        if (failure_ == HttpFailure::None) failure_ = f;
    }
    void PostProgress(bool last);

    const HttpRequest req_;
    const bool hasProgress_;
    QPointer<THTTPGet> owner_;
    std::atomic<bool> stop_{false};
    void* multi_ = nullptr;  // the libcurl multi handle, woken by Stop
    std::atomic<bool> multiReady_{false};

    bool success_ = false;
    HttpFailure failure_ = HttpFailure::None;
    long status_ = 0;
    qint64 fileSize_ = 0;
    std::atomic<qint64> bytesRead_{0};
    qint64 lastPosted_ = -1;
    qint64 lastPostMs_ = 0;
    QByteArray text_;
};

class THTTPGet : public QObject {
    Q_OBJECT
public:
    explicit THTTPGet(QObject* parent = nullptr);
    ~THTTPGet() override;

    QString AcceptTypes = QStringLiteral("*/*");
    QString Agent = QStringLiteral("Kestrova");
    bool BinaryData = false;
    QString URL;
    bool UseCache = false;
    QString FileName;
    QString UserName, Password;
    QString PostQuery;
    QString Referer;
    bool WaitThread = false;
    int Tag = 0;
    // Seconds; see the contract above.
    int ConnectTimeout = 30;
    int StallTimeout = 60;

    std::function<void(QObject* Sender, qint64 TotalSize, qint64 Readed)> OnProgress;
    std::function<void(THTTPGet* Sender, const QString& FileName, qint64 FileSize)> OnDoneFile;
    std::function<void(THTTPGet* Sender, const QByteArray& Result)> OnDoneString;
    std::function<void(THTTPGet* Sender)> OnError;

    // Starts a file transfer into FileName; nothing when one runs already.
    void GetFile();
    // Aborts a running transfer (which then ends with OnError) and starts
    // nothing; when idle, starts a string transfer.
    void GetString();
    void Abort();

    bool Busy() const { return worker_ != nullptr; }
    // The last transfer's outcome, for front ends that report why.
    bool LastSuccess() const { return success_; }
    HttpFailure LastFailure() const { return lastFailure_; }
    long LastStatus() const { return lastStatus_; }

private:
    friend class THTTPGetThread;
    void Start(bool toFile);
    void ThreadDone(THTTPGetThread* t);
    void FailAtOnce(HttpFailure why);
    void Progress(QObject* sender, qint64 total, qint64 read);

    THTTPGetThread* worker_ = nullptr;
    bool success_ = false;
    HttpFailure lastFailure_ = HttpFailure::None;
    long lastStatus_ = 0;
    int pendingImmediate_ = 0;
};

// The program-wide "Work offline" switch: while set, downloads fail at once
// and browser pages request nothing from the network.
void SetWorkOffline(bool offline);
bool WorkOffline();

}  // namespace kv::net
