#include "browser/keswb.h"

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QAuthenticator>
#include <QContextMenuEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFileDialog>
#include <QFormLayout>
#include <QHash>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QPageSetupDialog>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEngineDownloadRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <atomic>
#include <cctype>

#include "browser/internet_options.h"
#include "net/httpget.h"

namespace kv::browser {

namespace {

constexpr const char* kTitle = "Kestrova";
// Text-size levels 0 (smallest) .. 4 (largest) as zoom factors.
constexpr double kTextFactor[5] = {0.8, 0.9, 1.0, 1.2, 1.4};
constexpr quint32 kMembers[19] = {
    DLCTL_DLIMAGES, DLCTL_VIDEOS, DLCTL_BGSOUNDS, DLCTL_NO_SCRIPTS, DLCTL_NO_JAVA,
    DLCTL_NO_RUNACTIVEXCTLS, DLCTL_NO_DLACTIVEXCTLS, DLCTL_DOWNLOADONLY, DLCTL_NO_FRAMEDOWNLOAD,
    DLCTL_RESYNCHRONIZE, DLCTL_PRAGMA_NO_CACHE, DLCTL_NO_BEHAVIORS, DLCTL_NO_METACHARSET,
    DLCTL_URL_ENCODING_DISABLE_UTF8, DLCTL_URL_ENCODING_ENABLE_UTF8, DLCTL_FORCEOFFLINE,
    DLCTL_NO_CLIENTPULL, DLCTL_SILENT, DLCTL_OFFLINE};
constexpr quint32 kKeptInSet = DLCTL_DLIMAGES | DLCTL_VIDEOS | DLCTL_BGSOUNDS | DLCTL_NO_SCRIPTS | DLCTL_NO_JAVA |
                               DLCTL_NO_RUNACTIVEXCTLS | DLCTL_NO_DLACTIVEXCTLS | DLCTL_SILENT;
constexpr const char* kGoOn = "kestrova-go-on";

bool g_closing = false;
QSet<QString> g_acceptedHosts;
QHash<QString, int> g_agentTokens;
QString g_baseAgent;

void UpdateAgent() {
    if (!EngineAvailable()) return;
    QStringList tokens = g_agentTokens.keys();
    tokens.sort();
    Profile()->setHttpUserAgent(tokens.isEmpty() ? g_baseAgent : g_baseAgent + " " + tokens.join(' '));
}

QPrinter& SharedPrinter() {
    static QPrinter printer;
    return printer;
}

QString DialogTitle(const QUrl& origin) {
    const QString host = origin.host();
    return host.isEmpty() ? QString(kTitle) : QString(kTitle) + " - " + host;
}

}  // namespace

// Refuses what the page's download-control flags and Work offline refuse.
class Interceptor : public QWebEngineUrlRequestInterceptor {
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    std::atomic<bool> blockVideo{false}, blockSound{false};
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        const QString scheme = info.requestUrl().scheme();
        if (net::WorkOffline() &&
            (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp")) {
            info.block(true);
            return;
        }
        if (info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMedia) {
            static const QMimeDatabase mimes;
            const bool audio = mimes.mimeTypeForFile(info.requestUrl().path(), QMimeDatabase::MatchExtension)
                                   .name()
                                   .startsWith("audio/");
            if (audio ? blockSound.load() : blockVideo.load()) info.block(true);
        }
    }
};

quint32 DownloadSetFromValue(quint32 value) {
    quint32 set = 0, rest = value;
    for (int i = 18; i >= 0; --i) {
        if (rest / kMembers[i] != 1) continue;
        rest -= kMembers[i];
        if (kMembers[i] & kKeptInSet) set |= kMembers[i];
    }
    return set;
}

QString DisplayAddress(const QString& address) {
    QString text = address;
    if (text.toLower().startsWith("res://")) {
        // Whatever follows the first "#" is the address the error page is for.
        const int hash = text.indexOf('#');
        if (hash >= 6) text = text.mid(hash + 1);
    }
    if (text.toLower().startsWith("file:///")) {
        // Percent escapes decoded as bytes; one bad escape keeps them all.
        QByteArray raw = text.toUtf8(), out;
        bool good = true;
        for (int i = 0; i < raw.size(); ++i) {
            if (raw[i] != '%') {
                out += raw[i];
                continue;
            }
            const bool ok = i + 2 < raw.size() && isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
                            isxdigit(static_cast<unsigned char>(raw[i + 2]));
            if (!ok) {
                good = false;
                break;
            }
            out += static_cast<char>(raw.mid(i + 1, 2).toInt(nullptr, 16));
            i += 2;
        }
        if (good) text = QString::fromUtf8(out);
        // The local path keeps its leading "/".
        text = text.mid(7);
    }
    return text;
}

int CountBannerMarkers(const QString& html) {
    int n = 0;
    for (const char* m : {"phpads_frame_kv", "phpads_felso_kv", "phpads_also_kv"})
        if (html.contains(QLatin1String(m))) ++n;
    return n;
}

bool EngineAvailable() {
    if (::geteuid() != 0) return true;
    // Root cannot run the engine's sandbox; only an explicit choice runs it without.
    return qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX") ||
           qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").contains("--no-sandbox");
}

QWebEngineProfile* Profile() {
    static QWebEngineProfile* profile = nullptr;
    if (profile) return profile;
    profile = new QWebEngineProfile(QStringLiteral("Kestrova"), qApp);
    profile->setPersistentStoragePath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                                      "/Kestrova/Browser");
    profile->setCachePath(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
                          "/Kestrova/Browser");
    g_baseAgent = profile->httpUserAgent();
    ApplyInternetOptions(profile, LoadInternetOptions());
    QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile, [](QWebEngineDownloadRequest* d) {
        auto* page = qobject_cast<TKesPage*>(d->page());
        TKesWB* view = page ? qobject_cast<TKesWB*>(QWebEngineView::forPage(page)) : nullptr;
        if (view && view->HandlesDownloads)
            emit view->downloadRequested(d);
        else
            d->cancel();
    });
    return profile;
}

bool CertificateAccepted(const QString& host) { return g_acceptedHosts.contains(host.toLower()); }

void TKesWB::SetClosing(bool closing) { g_closing = closing; }

// ---------------------------------------------------------------- page

TKesPage::TKesPage(QWebEngineProfile* profile, TKesWB* view) : QWebEnginePage(profile, view), view_(view) {}

bool TKesPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
    if (isMainFrame && url.fragment() == kGoOn && view_->errorFor_.isValid()) {
        view_->GoOnAfterCertificateError();
        return false;
    }
    bool cancel = false;
    if (view_->OnBeforeNavigate2) view_->OnBeforeNavigate2(view_, url, isMainFrame, cancel);
    if (cancel) return false;
    if (isMainFrame) {
        if (view_->HasDocument() && view_->OnUnload) view_->OnUnload(view_);
        if (url.scheme() != "data") view_->errorFor_.clear();
        // Each navigation takes the flags as they are now.
        view_->ApplyDownloadControl();
    }
    return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
}

static bool Silent(const TKesWB* v) { return g_closing || (v->AppliedDownloadValue() & DLCTL_SILENT); }

void TKesPage::javaScriptAlert(const QUrl& origin, const QString& msg) {
    if (Silent(view_)) return;
    QMessageBox box(QMessageBox::Information, DialogTitle(origin), msg, QMessageBox::Ok, view_->window());
    box.setObjectName("PageDialog");
    box.setWindowIcon(qApp->windowIcon());
    if (view_->OnShowDialog) view_->OnShowDialog(view_, &box);
    box.exec();
}

bool TKesPage::javaScriptConfirm(const QUrl& origin, const QString& msg) {
    if (Silent(view_)) return false;
    QMessageBox box(QMessageBox::Question, DialogTitle(origin), msg, QMessageBox::Ok | QMessageBox::Cancel,
                    view_->window());
    box.setObjectName("PageDialog");
    box.setWindowIcon(qApp->windowIcon());
    if (view_->OnShowDialog) view_->OnShowDialog(view_, &box);
    return box.exec() == QMessageBox::Ok;
}

bool TKesPage::javaScriptPrompt(const QUrl& origin, const QString& msg, const QString& def, QString* result) {
    if (Silent(view_)) return false;
    QInputDialog dlg(view_->window());
    dlg.setObjectName("PageDialog");
    dlg.setWindowTitle(DialogTitle(origin));
    dlg.setWindowIcon(qApp->windowIcon());
    dlg.setLabelText(msg);
    dlg.setTextValue(def);
    if (view_->OnShowDialog) view_->OnShowDialog(view_, &dlg);
    if (dlg.exec() != QDialog::Accepted) return false;
    *result = dlg.textValue();
    return true;
}

void TKesPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                        const QString& source) {
    if (level != ErrorMessageLevel || !message.startsWith("Uncaught") || Silent(view_)) return;
    // Reported as handled (scripts go on) unless the switch says show them.
    if (view_->OnScriptError && !view_->ScriptError) return;
    QMessageBox box(QMessageBox::Warning, DialogTitle(QUrl(source)),
                    QString("An error has occurred in the script on this page.\n\nLine: %1\nError: %2\nURL: %3\n\n"
                            "Do you want to continue running scripts on this page?")
                        .arg(line)
                        .arg(message, source),
                    QMessageBox::Yes | QMessageBox::No, view_->window());
    box.setObjectName("ScriptErrorBox");
    if (view_->OnShowDialog) view_->OnShowDialog(view_, &box);
    if (box.exec() == QMessageBox::No) settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
}

// ---------------------------------------------------------------- view

TKesWB::TKesWB(QWidget* parent) : QWebEngineView(parent) {
    setObjectName("TKesWB");
    SetDownloadOptions(kDefaultDownloadOptions);
    SetOldDownLoadOptions(0);
    SetUserInterfaceOptions(kDefaultUserInterfaceOptions);
}

TKesWB::~TKesWB() {
    if (HasDocument() && OnUnload) OnUnload(this);
    SetUserAgent(QString());
    // The page goes before the view, while the profile is surely there.
    if (page_) {
        setPage(nullptr);
        delete page_;
    }
    delete interceptor_;
}

TKesPage* TKesWB::Page() {
    if (page_ || !EngineAvailable()) return page_;
    page_ = new TKesPage(Profile(), this);
    interceptor_ = new Interceptor;
    page_->setUrlRequestInterceptor(interceptor_);
    setPage(page_);
    Wire(page_);
    ApplyDownloadControl();
    ApplyZoom();
    return page_;
}

void TKesWB::Wire(TKesPage* p) {
    connect(p, &QWebEnginePage::loadStarted, this, [this] {
        loading_ = true;
        ApplyZoom();
        if (OnDownloadBegin) OnDownloadBegin(this);
    });
    connect(p, &QWebEnginePage::loadProgress, this, [this](int v) {
        if (OnProgressChange) OnProgressChange(this, v, 100);
    });
    connect(p, &QWebEnginePage::urlChanged, this, [this](const QUrl& u) {
        ApplyZoom();
        if (OnNavigateComplete2) OnNavigateComplete2(this, u);
    });
    connect(p, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        loading_ = false;
        ApplyZoom();
        if (!ok && errorFor_.isValid() && !errorText_.isEmpty() && page_->url().scheme() != "data") {
            ShowCertificateError(errorFor_, errorText_);
            return;
        }
        CountEmbedded();
        if (OnDownloadComplete) OnDownloadComplete(this);
        if (OnDocumentComplete) OnDocumentComplete(this, page_->url(), ok);
    });
    connect(p, &QWebEnginePage::titleChanged, this, [this](const QString& t) {
        if (OnTitleChange) OnTitleChange(this, t);
    });
    connect(p, &QWebEnginePage::linkHovered, this, [this](const QString& t) {
        if (OnStatusTextChange) OnStatusTextChange(this, t);
    });
    connect(p->action(QWebEnginePage::Back), &QAction::changed, this, [this] {
        if (OnCommandStateChange) OnCommandStateChange(this, 2, page_->action(QWebEnginePage::Back)->isEnabled());
    });
    connect(p->action(QWebEnginePage::Forward), &QAction::changed, this, [this] {
        if (OnCommandStateChange)
            OnCommandStateChange(this, 1, page_->action(QWebEnginePage::Forward)->isEnabled());
    });
    connect(p, &QWebEnginePage::certificateError, this, [this](const QWebEngineCertificateError& e) {
        QWebEngineCertificateError err = e;
        const QString host = err.url().host().toLower();
        if (err.isOverridable() && CertificateAccepted(host)) {
            err.acceptCertificate();
            return;
        }
        errorFor_ = err.url();
        errorText_ = err.description();
        if (!err.isOverridable()) errorText_ += "\n(no exception can be made for this site)";
        err.rejectCertificate();
    });
    connect(p, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& r) {
        NewWindowUserInitiated = r.isUserInitiated();
        NewWindowRefused = false;
        TKesWB* target = OnNewWindow2 ? OnNewWindow2(this) : nullptr;
        if (NewWindowRefused) return;
        if (target && target->Page()) r.openIn(target->Page());
        else Page()->load(r.requestedUrl());
    });
    auto askCredentials = [this](const QUrl& url, QAuthenticator* auth, const QString& who) {
        QDialog dlg(window());
        dlg.setObjectName("AuthenticationDialog");
        dlg.setWindowTitle(DialogTitle(url));
        auto* form = new QFormLayout(&dlg);
        form->addRow(new QLabel(QString("%1 asks for a user name and password%2.")
                                    .arg(who, auth->realm().isEmpty() ? QString() : " (" + auth->realm() + ")")));
        auto* user = new QLineEdit(&dlg);
        user->setObjectName("UserName");
        auto* pass = new QLineEdit(&dlg);
        pass->setObjectName("Password");
        pass->setEchoMode(QLineEdit::Password);
        form->addRow("User name:", user);
        form->addRow("Password:", pass);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dlg);
        connect(buttons, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
        form->addRow(buttons);
        if (OnShowDialog) OnShowDialog(this, &dlg);
        if (g_closing || dlg.exec() != QDialog::Accepted) {
            *auth = QAuthenticator();
            return;
        }
        auth->setUser(user->text());
        auth->setPassword(pass->text());
    };
    connect(p, &QWebEnginePage::authenticationRequired, this,
            [askCredentials](const QUrl& url, QAuthenticator* a) { askCredentials(url, a, url.host()); });
    connect(p, &QWebEnginePage::proxyAuthenticationRequired, this,
            [askCredentials](const QUrl& url, QAuthenticator* a, const QString& proxy) {
                askCredentials(url, a, proxy);
            });
}

void TKesWB::SetDownloadOptions(quint32 set) {
    downloadSet_ = set;
    downloadValue_ = set;
    ApplyDownloadControl();
}

void TKesWB::SetDownloadOptionValue(quint32 value) {
    downloadValue_ = value;
    downloadSet_ = DownloadSetFromValue(value);
}

void TKesWB::SetOldDownLoadOptions(quint32 set) {
    oldSet_ = set;
    oldValue_ = set;
}

void TKesWB::SetUserInterfaceOptions(quint32 set) {
    uiSet_ = set;
    ApplyDownloadControl();
}

void TKesWB::ApplyDownloadControl() {
    if (!page_) return;
    const quint32 v = downloadValue_;
    appliedValue_ = v;
    QWebEngineSettings* s = page_->settings();
    s->setAttribute(QWebEngineSettings::AutoLoadImages, (v & DLCTL_DLIMAGES) != 0);
    s->setAttribute(QWebEngineSettings::JavascriptEnabled, (v & DLCTL_NO_SCRIPTS) == 0);
    s->setAttribute(QWebEngineSettings::PluginsEnabled,
                    (v & (DLCTL_NO_JAVA | DLCTL_NO_RUNACTIVEXCTLS | DLCTL_NO_DLACTIVEXCTLS)) == 0);
    s->setAttribute(QWebEngineSettings::ShowScrollBars, (uiSet_ & SCROLL_NO) == 0);
    page_->setAudioMuted((v & DLCTL_BGSOUNDS) == 0);
    interceptor_->blockVideo = (v & DLCTL_VIDEOS) == 0;
    interceptor_->blockSound = (v & DLCTL_BGSOUNDS) == 0;
}

void TKesWB::SetUserAgent(const QString& token) {
    if (token == userAgent_) return;
    if (!userAgent_.isEmpty() && --g_agentTokens[userAgent_] <= 0) g_agentTokens.remove(userAgent_);
    userAgent_ = token;
    if (!token.isEmpty()) ++g_agentTokens[token];
    UpdateAgent();
}

void TKesWB::SetZoomBody(int percent) {
    zoomBody_ = percent;
    ApplyZoom();
}

void TKesWB::SetTextSize(int level) {
    textSize_ = qBound(TextSizeMin(), level, TextSizeMax());
    ApplyZoom();
}

double TKesWB::AppliedZoom() const { return page_ ? page_->zoomFactor() : 1.0; }

void TKesWB::ApplyZoom() {
    if (zoomBody_ == 0) zoomBody_ = 100;
    if (!page_) return;
    const double f = qBound(0.25, kTextFactor[textSize_] * zoomBody_ / 100.0, 5.0);
    if (!qFuzzyCompare(page_->zoomFactor(), f)) page_->setZoomFactor(f);
}

QString TKesWB::LocationURL1() const {
    if (!page_) return QString();
    // Our error page stands for the address that failed.
    if (errorFor_.isValid() && page_->url().scheme() == "data") return DisplayAddress(errorFor_.toString());
    return DisplayAddress(page_->url().toString());
}

bool TKesWB::HasDocument() const { return page_ && !page_->url().isEmpty(); }

void TKesWB::Navigate(const QString& address) {
    if (!Page()) return;
    errorFor_.clear();
    errorText_.clear();
    page_->load(QUrl::fromUserInput(address));
}

void TKesWB::Refresh(int command) {
    if (!page_) return;
    if (OnRefresh) {
        bool cancel = false;
        OnRefresh(this, command, cancel);
        if (cancel) return;
    }
    page_->triggerAction(QWebEnginePage::Reload);
}

void TKesWB::StopLoading() {
    if (page_) page_->triggerAction(QWebEnginePage::Stop);
}

void TKesWB::ActivateUI() {
    if (HasDocument()) setFocus(Qt::OtherFocusReason);
    activation_ = 1;
}

void TKesWB::CountEmbedded() {
    if (!page_) return;
    QPointer<TKesWB> self(this);
    page_->runJavaScript(
        "Math.min(100, window.frames.length + document.querySelectorAll('embed,object,applet').length)",
        QWebEngineScript::ApplicationWorld, [self](const QVariant& v) {
            if (self) self->embedded_ = v.isValid() ? v.toInt() : 0;
        });
}

void TKesWB::ShowCertificateError(const QUrl& url, const QString& description) {
    const QString host = url.host().toHtmlEscaped();
    QUrl goOn = url;
    goOn.setFragment(kGoOn);
    const QString html =
        QString("<html><head><title>Certificate error: %1</title></head><body style='font-family:sans-serif;"
                "margin:2em'><h2>The identity of %1 cannot be verified</h2><p>%2</p><p>Nothing was sent to this "
                "site. Someone may be trying to intercept what you send to it.</p><p><a id='goon' href='%3'>Go on "
                "to %1 (not recommended)…</a></p></body></html>")
            .arg(host, description.toHtmlEscaped().replace("\n", "<br>"), goOn.toString().toHtmlEscaped());
    page_->setHtml(html, QUrl());
}

void TKesWB::GoOnAfterCertificateError() {
    const QUrl url = errorFor_;
    QMessageBox box(QMessageBox::Warning, DialogTitle(url),
                    QString("The certificate of %1 is not trusted:\n%2\n\nGo on to this site anyway? Kestrova will "
                            "accept this site's certificate until it ends.")
                        .arg(url.host(), errorText_),
                    QMessageBox::Yes | QMessageBox::No, window());
    box.setObjectName("CertificateBox");
    box.setDefaultButton(QMessageBox::No);
    if (OnShowDialog) OnShowDialog(this, &box);
    if (g_closing || box.exec() != QMessageBox::Yes) return;
    g_acceptedHosts.insert(url.host().toLower());
    Navigate(url.toString());
}

void TKesWB::ShowEngineMenu(const QPoint& pos) {
    QMenu* m = createStandardContextMenu();
    if (!m) return;
    m->setObjectName("PageContextMenu");
    m->setAttribute(Qt::WA_DeleteOnClose);
    m->popup(mapToGlobal(pos));
}

void TKesWB::contextMenuEvent(QContextMenuEvent* e) {
    if (OnShowContextMenu && OnShowContextMenu(this, e->pos())) return;
    ShowEngineMenu(e->pos());
}

bool TKesWB::event(QEvent* e) {
    switch (e->type()) {
        case QEvent::ChildPolished:
        case QEvent::ChildAdded:
            // Keys reach the engine's own child widget first.
            if (auto* c = static_cast<QChildEvent*>(e)->child(); c && c->isWidgetType()) c->installEventFilter(this);
            break;
        case QEvent::Enter:
            if (activation_ != 1 && window()->isActiveWindow()) ActivateUI();
            if (OnMouseEnter) OnMouseEnter(this);
            break;
        case QEvent::Leave:
            activation_ = 0;
            if (OnMouseLeave) OnMouseLeave(this);
            break;
        default:
            break;
    }
    return QWebEngineView::event(e);
}

bool TKesWB::eventFilter(QObject* o, QEvent* e) {
    if (e->type() == QEvent::KeyPress && OfferKey(static_cast<QKeyEvent*>(e))) return true;
    return QWebEngineView::eventFilter(o, e);
}

bool TKesWB::OfferKey(QKeyEvent* k) {
    const int key = k->key();
    const Qt::KeyboardModifiers mods = k->modifiers();
    const bool ctrl = mods & Qt::ControlModifier;
    bool offered = true;
    Click = 0;
    if (key == Qt::Key_Backspace) {
        offered = false;
    } else if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        Click = 2;
        offered = mods & Qt::ShiftModifier;
    } else if (ctrl && key == Qt::Key_N) {
        return true;  // the engine opens no window of its own
    } else if (Tag == 9999 && ctrl && key != Qt::Key_Left && key != Qt::Key_Right) {
        offered = key == Qt::Key_C || key == Qt::Key_V || key == Qt::Key_X;
    }
    return offered && OnTranslateAccelerator && OnTranslateAccelerator(this, key, mods);
}

void TKesWB::InvokeCommand(bool browserGroup, int command, int option) {
    Q_UNUSED(option);
    if (!HasDocument()) return;
    if (browserGroup) {
        if (command == 1) {
            emit findRequested();
        } else if (command == 2) {
            auto* dlg = new QDialog(window());
            dlg->setObjectName("SourceWindow");
            dlg->setAttribute(Qt::WA_DeleteOnClose);
            dlg->setWindowTitle(QString("Source - %1").arg(LocationURL1()));
            auto* box = new QVBoxLayout(dlg);
            box->setContentsMargins(0, 0, 0, 0);
            auto* v = new TKesWB(dlg);
            v->Tag = Tag;
            box->addWidget(v);
            dlg->resize(760, 540);
            v->Navigate("view-source:" + page_->url().toString());
            dlg->show();
        } else if (command == 3) {
            TInternetOptionsDialog dlg(Profile(), window());
            if (OnShowDialog) OnShowDialog(this, &dlg);
            dlg.exec();
        }
        return;
    }
    switch (command) {
        case 4: {
            QFileDialog dlg(window(), "Save as", QString());
            dlg.setObjectName("SaveAsDialog");
            dlg.setOption(QFileDialog::DontUseNativeDialog);
            dlg.setAcceptMode(QFileDialog::AcceptSave);
            dlg.setNameFilters({"Web page, complete (*.html *.htm)", "Web archive, single file (*.mhtml)",
                                "Web page, HTML only (*.html *.htm)"});
            QString name = page_->title().isEmpty() ? page_->url().fileName() : page_->title();
            name.replace(QRegularExpression("[/\\\\:*?\"<>|]"), "_");
            dlg.selectFile((name.isEmpty() ? QString("page") : name) + ".html");
            if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return;
            const QString filter = dlg.selectedNameFilter();
            const auto format = filter.contains("mhtml") ? QWebEngineDownloadRequest::MimeHtmlSaveFormat
                                : filter.contains("only") ? QWebEngineDownloadRequest::SingleHtmlSaveFormat
                                                          : QWebEngineDownloadRequest::CompleteHtmlSaveFormat;
            page_->save(dlg.selectedFiles().first(), format);
            break;
        }
        case 6: {
            QPrintDialog dlg(&SharedPrinter(), window());
            dlg.setObjectName("PrintDialog");
            if (dlg.exec() == QDialog::Accepted) print(&SharedPrinter());
            break;
        }
        case 7: {
            QPrintPreviewDialog dlg(&SharedPrinter(), window());
            dlg.setObjectName("PrintPreviewDialog");
            connect(&dlg, &QPrintPreviewDialog::paintRequested, this, [this](QPrinter* p) {
                QEventLoop wait;
                connect(this, &QWebEngineView::printFinished, &wait, &QEventLoop::quit);
                print(p);
                wait.exec();
            });
            dlg.exec();
            break;
        }
        case 8: {
            QPageSetupDialog dlg(&SharedPrinter(), window());
            dlg.setObjectName("PageSetupDialog");
            dlg.exec();
            break;
        }
        case 10: {
            QDialog dlg(window());
            dlg.setObjectName("PagePropertiesDialog");
            dlg.setWindowTitle("Properties");
            auto* form = new QFormLayout(&dlg);
            const QUrl u = page_->url();
            const QString scheme = u.scheme();
            const QString protocol = scheme == "https"  ? "HyperText Transfer Protocol with Privacy"
                                     : scheme == "http" ? "HyperText Transfer Protocol"
                                     : scheme == "file" ? "File"
                                                        : scheme;
            auto row = [&](const QString& label, const QString& value, const char* name) {
                auto* l = new QLabel(value, &dlg);
                l->setObjectName(name);
                l->setTextInteractionFlags(Qt::TextSelectableByMouse);
                l->setWordWrap(true);
                form->addRow(label, l);
            };
            row("Title:", page_->title(), "PropTitle");
            row("Address:", LocationURL1(), "PropAddress");
            row("Protocol:", protocol, "PropProtocol");
            row("Embedded objects:", QString::number(embedded_), "PropObjects");
            row("Zoom:", QString("%1%").arg(qRound(AppliedZoom() * 100)), "PropZoom");
            auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &dlg);
            connect(buttons, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
            form->addRow(buttons);
            dlg.resize(480, dlg.sizeHint().height());
            if (OnShowDialog) OnShowDialog(this, &dlg);
            dlg.exec();
            break;
        }
        default:
            break;
    }
}

}  // namespace kv::browser
