#include "browser/internet_options.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <atomic>

#include "platform/settings_store.h"

namespace kv::browser {

namespace {
// Read by the cookie filter, which the engine may call from its own thread.
std::atomic<int> g_cookies{0};
std::atomic<bool> g_blockThirdParty{true};
}  // namespace

TInternetOptions LoadInternetOptions() {
    platform::SettingsStore s;
    TInternetOptions o;
    o.cache = qBound(0, s.ReadInt("BrowserCache", 0), 2);
    o.cacheMB = qBound(0, s.ReadInt("BrowserCacheMB", 0), 100000);
    o.cookies = qBound(0, s.ReadInt("BrowserCookies", 0), 2);
    o.blockThirdParty = s.Read("BrowserThirdPartyCookies", "1") == "1";
    return o;
}

void SaveInternetOptions(const TInternetOptions& o) {
    platform::SettingsStore s;
    s.WriteInt("BrowserCache", o.cache);
    s.WriteInt("BrowserCacheMB", o.cacheMB);
    s.WriteInt("BrowserCookies", o.cookies);
    s.Write("BrowserThirdPartyCookies", o.blockThirdParty ? "1" : "0");
}

void ApplyInternetOptions(QWebEngineProfile* profile, const TInternetOptions& o) {
    profile->setHttpCacheType(o.cache == 0   ? QWebEngineProfile::DiskHttpCache
                              : o.cache == 1 ? QWebEngineProfile::MemoryHttpCache
                                             : QWebEngineProfile::NoCache);
    profile->setHttpCacheMaximumSize(o.cacheMB * 1024 * 1024);
    profile->setPersistentCookiesPolicy(o.cookies == 0 ? QWebEngineProfile::AllowPersistentCookies
                                                       : QWebEngineProfile::NoPersistentCookies);
    g_cookies = o.cookies;
    g_blockThirdParty = o.blockThirdParty;
    profile->cookieStore()->setCookieFilter([](const QWebEngineCookieStore::FilterRequest& r) {
        if (g_cookies.load() == 2) return false;
        return !(r.thirdParty && g_blockThirdParty.load());
    });
}

TInternetOptionsDialog::TInternetOptionsDialog(QWebEngineProfile* profile, QWidget* parent)
    : QDialog(parent), profile_(profile) {
    setObjectName("InternetOptionsDialog");
    setWindowTitle("Internet options");
    const TInternetOptions o = LoadInternetOptions();
    auto* box = new QVBoxLayout(this);

    auto* cacheBox = new QGroupBox("Temporary files (cache)", this);
    auto* cf = new QFormLayout(cacheBox);
    cache_ = new QComboBox(cacheBox);
    cache_->setObjectName("CacheType");
    cache_->addItems({"Kept on disk", "Kept in memory until the program ends", "Not kept"});
    cache_->setCurrentIndex(o.cache);
    cf->addRow("Pages and pictures:", cache_);
    cacheMB_ = new QSpinBox(cacheBox);
    cacheMB_->setObjectName("CacheSize");
    cacheMB_->setRange(0, 100000);
    cacheMB_->setSuffix(" MB");
    cacheMB_->setSpecialValueText("Automatic");
    cacheMB_->setValue(o.cacheMB);
    cf->addRow("Largest size:", cacheMB_);
    auto* path = new QLabel(profile->cachePath(), cacheBox);
    path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    path->setWordWrap(true);
    cf->addRow("Folder:", path);
    auto* clearCache = new QPushButton("Delete temporary files", cacheBox);
    clearCache->setObjectName("ClearCache");
    cf->addRow(clearCache);
    box->addWidget(cacheBox);

    auto* cookieBox = new QGroupBox("Cookies", this);
    auto* kf = new QFormLayout(cookieBox);
    cookies_ = new QComboBox(cookieBox);
    cookies_->setObjectName("CookiePolicy");
    cookies_->addItems({"Accepted and kept", "Accepted until the program ends", "Refused"});
    cookies_->setCurrentIndex(o.cookies);
    kf->addRow("Cookies of web sites:", cookies_);
    thirdParty_ = new QCheckBox("Refuse cookies of other sites than the page's own", cookieBox);
    thirdParty_->setObjectName("ThirdPartyCookies");
    thirdParty_->setChecked(o.blockThirdParty);
    kf->addRow(thirdParty_);
    auto* clearCookies = new QPushButton("Delete cookies", cookieBox);
    clearCookies->setObjectName("DeleteCookies");
    kf->addRow(clearCookies);
    box->addWidget(cookieBox);

    done_ = new QLabel(this);
    done_->setObjectName("OptionsDone");
    box->addWidget(done_);
    connect(clearCache, &QPushButton::clicked, this, [this] {
        profile_->clearHttpCache();
        done_->setText("Temporary files deleted.");
    });
    connect(clearCookies, &QPushButton::clicked, this, [this] {
        profile_->cookieStore()->deleteAllCookies();
        done_->setText("Cookies deleted.");
    });
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    box->addWidget(buttons);
}

void TInternetOptionsDialog::accept() {
    TInternetOptions o;
    o.cache = cache_->currentIndex();
    o.cacheMB = cacheMB_->value();
    o.cookies = cookies_->currentIndex();
    o.blockThirdParty = thirdParty_->isChecked();
    SaveInternetOptions(o);
    ApplyInternetOptions(profile_, o);
    QDialog::accept();
}

}  // namespace kv::browser
