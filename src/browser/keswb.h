// TKesWB: the web view every browser surface of the window uses.
//
// A QWebEngineView with a page of our own (TKesPage) on the one profile of
// the program. On top of the plain view it keeps:
//
//  * Download-control flags. DownloadOptions is a set of the 19 members of
//    TDownloadControlOption (each member is one bit, its flag value), and
//    DownloadOptionValue the number the page obeys. Writing the set
//    recomputes the number and re-applies it; writing the number rebuilds
//    the set from the members it holds exactly once, walking from the last
//    member to the first, keeping only pictures, videos, sounds, no scripts,
//    no Java, no ActiveX (run, download) and silent, and does not re-apply:
//    the page takes it at its next navigation (every navigation re-reads the
//    number). OldDownLoadOptions is a pending set, stored only. The number
//    maps to the engine as: pictures -> images load; no scripts ->
//    JavaScript off; Java or ActiveX refused -> plugins off; no videos / no
//    sounds -> media requests of that kind refused (and no sounds mutes the
//    page); silent -> page dialogs answered unseen. UserInterfaceOptions'
//    SCROLL_NO hides the scroll bars.
//  * Zoom: the text-size level (0..4) times ZoomBody percent is the page's
//    zoom factor, applied again on every load; 0 for ZoomBody counts as 100.
//    The engine's range (25% .. 500%) bounds the product.
//  * Work offline (net::WorkOffline): the page requests nothing from the
//    network while it is set.
//  * Keys offered to OnTranslateAccelerator as the window's accelerators,
//    Click (2 after Enter), activation when the mouse enters it while the
//    window is in front, the context menu through OnShowContextMenu.
//  * Page dialogs (alert, confirm, prompt, log-in) are our own boxes titled
//    with the program's name; certificate errors show an error page, and
//    going on asks a yes once per host for the session.
//  * UserAgent: a token appended to the profile's agent while at least one
//    view that registered it lives.
//  * LocationURL1: the address for display: an error page shows the address
//    it stands for, a "file://" address shows as its local path.
//
// Everything runs on the window's thread. Missing pages or failing script
// calls are skipped silently.
#pragma once

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <functional>

class QWebEngineProfile;
class QWebEngineDownloadRequest;

namespace kv::browser {

// Members of TDownloadControlOption, in order; a set is the OR of its members.
enum : quint32 {
    DLCTL_DLIMAGES = 0x10,
    DLCTL_VIDEOS = 0x20,
    DLCTL_BGSOUNDS = 0x40,
    DLCTL_NO_SCRIPTS = 0x80,
    DLCTL_NO_JAVA = 0x100,
    DLCTL_NO_RUNACTIVEXCTLS = 0x200,
    DLCTL_NO_DLACTIVEXCTLS = 0x400,
    DLCTL_DOWNLOADONLY = 0x800,
    DLCTL_NO_FRAMEDOWNLOAD = 0x1000,
    DLCTL_RESYNCHRONIZE = 0x2000,
    DLCTL_PRAGMA_NO_CACHE = 0x4000,
    DLCTL_NO_BEHAVIORS = 0x8000,
    DLCTL_NO_METACHARSET = 0x10000,
    DLCTL_URL_ENCODING_DISABLE_UTF8 = 0x20000,
    DLCTL_URL_ENCODING_ENABLE_UTF8 = 0x40000,
    DLCTL_FORCEOFFLINE = 0x10000000,
    DLCTL_NO_CLIENTPULL = 0x20000000,
    DLCTL_SILENT = 0x40000000,
    DLCTL_OFFLINE = 0x80000000,
};
inline constexpr quint32 kDefaultDownloadOptions = DLCTL_DLIMAGES | DLCTL_VIDEOS | DLCTL_BGSOUNDS;  // 0x70

// Members of TUserInterfaceOption.
enum : quint32 {
    DOCHOST_DIALOG = 0x1,
    DISABLE_HELP_MENU = 0x2,
    NO3DBORDER = 0x4,
    SCROLL_NO = 0x8,
    DISABLE_SCRIPT_INACTIVE = 0x10,
    OPENNEWWIN = 0x20,
    DISABLE_OFFSCREEN = 0x40,
    FLAT_SCROLLBAR = 0x80,
    DIV_BLOCKDEFAULT = 0x100,
    ACTIVATE_CLIENTHIT_ONLY = 0x200,
    OVERRIDEBEHAVIORFACTORY = 0x400,
    CODEPAGELINKEDFONTS = 0x800,
    URL_ENCODING_DISABLE_UTF8 = 0x1000,
    URL_ENCODING_ENABLE_UTF8 = 0x2000,
    ENABLE_FORMS_AUTOCOMPLETE = 0x4000,
    ENABLE_INPLACE_NAVIGATION = 0x10000,
    IME_ENABLE_RECONVERSION = 0x20000,
    THEME = 0x40000,
    NOTHEME = 0x80000,
    NOPICS = 0x100000,
    NO3DOUTERBORDER = 0x200000,
};
inline constexpr quint32 kDefaultUserInterfaceOptions = NO3DBORDER | ENABLE_FORMS_AUTOCOMPLETE | THEME | NO3DOUTERBORDER;

// The set a DownloadOptionValue stands for (the walk described above).
quint32 DownloadSetFromValue(quint32 value);
// The display form of an address (LocationURL1's rules).
QString DisplayAddress(const QString& address);
// How many of the three banner markers occur in html (each counts once).
int CountBannerMarkers(const QString& html);

// The program's one browser profile (created on first use, after the
// window shows). Cookies and cache live in the user's data and cache
// folders below "Kestrova/Browser".
QWebEngineProfile* Profile();
// False when the engine cannot run here (as root with its sandbox on): the
// views then show a note instead of pages.
bool EngineAvailable();

// Session-wide: hosts whose certificate the user accepted after a warning.
bool CertificateAccepted(const QString& host);

class TKesWB;

class TKesPage : public QWebEnginePage {
    Q_OBJECT
public:
    TKesPage(QWebEngineProfile* profile, TKesWB* view);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    void javaScriptAlert(const QUrl& origin, const QString& msg) override;
    bool javaScriptConfirm(const QUrl& origin, const QString& msg) override;
    bool javaScriptPrompt(const QUrl& origin, const QString& msg, const QString& def, QString* result) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override;

private:
    TKesWB* view_;
};

class TKesWB : public QWebEngineView {
    Q_OBJECT
public:
    explicit TKesWB(QWidget* parent = nullptr);
    ~TKesWB() override;

    // Published properties.
    bool Modeless = false;
    int rss = 0;
    quint32 DownloadOptionValue() const { return downloadValue_; }
    void SetDownloadOptionValue(quint32 value);
    quint32 DownloadOptions() const { return downloadSet_; }
    void SetDownloadOptions(quint32 set);
    int DefaultDownloadOptionValue = 0;
    quint32 OldDownloadOptionValue() const { return oldValue_; }
    quint32 OldDownLoadOptions() const { return oldSet_; }
    void SetOldDownLoadOptions(quint32 set);
    quint32 UserInterfaceOptions() const { return uiSet_; }
    quint32 UserInterfaceOptionValue() const { return uiSet_; }
    void SetUserInterfaceOptions(quint32 set);
    QString UserAgent() const { return userAgent_; }
    void SetUserAgent(const QString& token);
    bool ReplaceCaption = false;
    bool EnableDDE = false;
    int ZoomBody() const { return zoomBody_; }
    void SetZoomBody(int percent);
    int Reset = 0;
    QString FavIcon;
    int BodyWidth = 0, BodyHeight = 0;
    bool FavIconDownload = false;
    bool fpExceptions = true;
    bool ScriptError = false;
    int Click = 0;
    QString LastURL;
    int Tag = 0;
    QString LocationURL1() const;

    // Host events (unassigned: the engine's default).
    // True: handled, no menu of the engine.
    std::function<bool(TKesWB* Sender, const QPoint& pos)> OnShowContextMenu;
    // A key offered as an accelerator; true: handled (the page does not get it).
    std::function<bool(TKesWB* Sender, int key, Qt::KeyboardModifiers mods)> OnTranslateAccelerator;
    std::function<void(TKesWB* Sender, int CmdID, bool& Cancel)> OnRefresh;
    std::function<void(TKesWB* Sender)> OnUnload;
    // Only whether it is assigned matters: then ScriptError decides whether
    // script errors are shown.
    std::function<void(TKesWB* Sender, int line, const QString& message, const QString& url)> OnScriptError;
    std::function<void(TKesWB* Sender, QWidget* dialog)> OnShowDialog;
    std::function<void(TKesWB* Sender)> OnMouseEnter, OnMouseLeave;
    // Navigation events of the view.
    std::function<void(TKesWB* Sender, const QUrl& url, bool topFrame, bool& Cancel)> OnBeforeNavigate2;
    std::function<void(TKesWB* Sender, const QUrl& url)> OnNavigateComplete2;
    std::function<void(TKesWB* Sender, const QUrl& url, bool ok)> OnDocumentComplete;
    std::function<void(TKesWB* Sender, const QString& title)> OnTitleChange;
    std::function<void(TKesWB* Sender, const QString& text)> OnStatusTextChange;
    std::function<void(TKesWB* Sender, int progress, int maximum)> OnProgressChange;
    std::function<void(TKesWB* Sender, int command, bool enabled)> OnCommandStateChange;
    std::function<void(TKesWB* Sender)> OnDownloadBegin, OnDownloadComplete;
    // A page asks for a new window; return the view to load it in, or null
    // to load it here.
    std::function<TKesWB*(TKesWB* Sender)> OnNewWindow2;
    // Set before OnNewWindow2: the user asked for the window (a click, a
    // key). The handler sets NewWindowRefused to open it nowhere.
    bool NewWindowUserInitiated = false;
    bool NewWindowRefused = false;

    // Operations.
    void Navigate(const QString& address);
    bool HasDocument() const;
    // A page is being loaded (what Stop can stop).
    bool Loading() const { return loading_; }
    // Commands of the loaded page: browser group 1 find, 2 source, 3
    // Internet options; standard group 4 save as, 6 print, 7 print preview,
    // 8 page setup, 10 properties. Nothing without a page; errors swallowed.
    void InvokeCommand(bool browserGroup, int command, int option = 0);
    void SetTextSize(int level);
    int GetTextSize() const { return textSize_; }
    static int TextSizeMin() { return 0; }
    static int TextSizeMax() { return 4; }
    void ActivateUI();
    int ActivationFlag() const { return activation_; }
    void SetActivationFlag(int flag) { activation_ = flag; }
    // Frames and embedded objects of the page, counted when it loaded (up to 100).
    int EmbeddedObjectCount() const { return embedded_; }
    // Refresh as the engine's refresh command: OnRefresh may cancel it.
    void Refresh(int command = 2300);
    void StopLoading();
    // The page zoom actually applied (for tests and the properties box).
    double AppliedZoom() const;
    TKesPage* Page();
    // Shows the engine's own context menu at pos (view coordinates).
    void ShowEngineMenu(const QPoint& pos);
    // The page's download-control flags as the engine uses them now.
    quint32 AppliedDownloadValue() const { return appliedValue_; }

    // Someone answers downloadRequested; else the page's downloads are refused.
    bool HandlesDownloads = false;

    // The window is closing: page dialogs are answered unseen.
    static void SetClosing(bool closing);

signals:
    // Find on this page was asked for (the tab shows its find bar).
    void findRequested();
    // The page wants to save a file.
    void downloadRequested(QWebEngineDownloadRequest* download);

protected:
    void contextMenuEvent(QContextMenuEvent* e) override;
    bool event(QEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    friend class TKesPage;
    void ApplyDownloadControl();
    void ApplyZoom();
    void CountEmbedded();
    bool OfferKey(QKeyEvent* k);
    void ShowCertificateError(const QUrl& url, const QString& description);
    void GoOnAfterCertificateError();
    void Wire(TKesPage* page);

    quint32 downloadValue_ = kDefaultDownloadOptions;
    quint32 downloadSet_ = kDefaultDownloadOptions;
    quint32 oldSet_ = 0, oldValue_ = 0;
    quint32 uiSet_ = kDefaultUserInterfaceOptions;
    quint32 appliedValue_ = 0;
    QString userAgent_;
    int zoomBody_ = 100;
    int textSize_ = 2;
    int activation_ = -1;
    int embedded_ = 0;
    bool loading_ = false;
    QPointer<TKesPage> page_;
    class Interceptor* interceptor_ = nullptr;
    QUrl errorFor_;  // the address an error page stands for
    QString errorText_;
};

}  // namespace kv::browser
