// "Internet options" of the browser: where the profile keeps its cache and
// what it does with cookies. Kept in the settings section ("BrowserCache",
// "BrowserCacheMB", "BrowserCookies", "BrowserThirdPartyCookies").
#pragma once

#include <QDialog>

class QComboBox;
class QCheckBox;
class QSpinBox;
class QLabel;
class QWebEngineProfile;

namespace kv::browser {

struct TInternetOptions {
    int cache = 0;     // 0 on disk, 1 in memory, 2 none
    int cacheMB = 0;   // 0: the engine decides
    int cookies = 0;   // 0 kept, 1 for the session only, 2 refused
    bool blockThirdParty = true;
};

TInternetOptions LoadInternetOptions();
void SaveInternetOptions(const TInternetOptions& o);
void ApplyInternetOptions(QWebEngineProfile* profile, const TInternetOptions& o);

class TInternetOptionsDialog : public QDialog {
    Q_OBJECT
public:
    TInternetOptionsDialog(QWebEngineProfile* profile, QWidget* parent);
    void accept() override;

private:
    QWebEngineProfile* profile_;
    QComboBox* cache_;
    QSpinBox* cacheMB_;
    QComboBox* cookies_;
    QCheckBox* thirdParty_;
    QLabel* done_;
};

}  // namespace kv::browser
