#include "app/browser_pane.h"

#include <QComboBox>
#include <QLabel>
#include <QStatusBar>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/layouts.h"

namespace kv::app {

namespace {

// The hidden catcher page is the last tab. The toolkit then judges the
// overflow by that hidden tab and leaves the right scroll arrow disabled
// while visible tabs lie beyond the bar; the arrow is set from the last
// visible tab instead.
class TPageTabBar : public QTabBar {
public:
    using QTabBar::QTabBar;

protected:
    void paintEvent(QPaintEvent* e) override {
        QToolButton* left = findChild<QToolButton*>("ScrollLeftButton");
        QToolButton* right = findChild<QToolButton*>("ScrollRightButton");
        if (left && right && right->isVisible()) {
            int end = 0;
            for (int i = 0; i < count(); ++i)
                if (isTabVisible(i)) end = qMax(end, tabRect(i).right());
            const int room = qMin(left->geometry().left(), right->geometry().left());
            const bool more = end >= room;
            if (right->isEnabled() != more) right->setEnabled(more);
        }
        QTabBar::paintEvent(e);
    }
};

class TPageControl : public QTabWidget {
public:
    explicit TPageControl(QWidget* parent) : QTabWidget(parent) { setTabBar(new TPageTabBar(this)); }
};

}  // namespace

TBrowserPane::TBrowserPane(TPaneHost& host, QWidget* parent) : TPane(host, "BrowserPane", parent) {
    auto* tb = new QToolBar(this);
    tb->setObjectName("ToolBar2");
    tb->setIconSize(QSize(16, 16));
    static const struct { const char* name; int tag; QStyle::StandardPixmap icon; } kButtons[] = {
        {"BackBtn", 171, QStyle::SP_ArrowBack},          {"ForwardBtn", 172, QStyle::SP_ArrowForward},
        {"StopBtn", 173, QStyle::SP_BrowserStop},        {"RefreshBtn", 174, QStyle::SP_BrowserReload},
        {"ToolButton11", 175, QStyle::SP_DirHomeIcon},   {"ToolButton13", 176, QStyle::SP_FileDialogContentsView},
        {"ToolButton12", 177, QStyle::SP_DirLinkIcon},   {"HistoryBtn", 178, QStyle::SP_FileDialogListView}};
    for (const auto& b : kButtons) {
        auto* btn = new QToolButton(tb);
        btn->setIcon(style()->standardIcon(b.icon));
        btn->setToolButtonStyle(Qt::ToolButtonIconOnly);
        btn->setObjectName(b.name);
        btn->setProperty("Tag", b.tag);
        btn->setEnabled(false);
        tb->addWidget(btn);
    }
    auto* skinBtn = new QToolButton(tb);
    skinBtn->setObjectName("SkinBtn");
    skinBtn->setIcon(style()->standardIcon(QStyle::SP_DesktopIcon));
    skinBtn->setToolButtonStyle(Qt::ToolButtonIconOnly);
    skinBtn->setProperty("Tag", 183);
    connect(skinBtn, &QToolButton::clicked, this, &TBrowserPane::skinChooserRequested);
    tb->addWidget(skinBtn);
    Box()->addWidget(tb);

    auto* s4 = new PTSplitter(Qt::Horizontal, this);
    s4->setObjectName("PTSplitter4");
    auto* side = new QFrame(s4);
    side->setObjectName("SidePanel");
    s4->addWidget(side);
    pageControl1_ = new TPageControl(s4);
    pageControl1_->setObjectName("PageControl1");
    pageControl1_->setDocumentMode(true);
    pageControl1_->setUsesScrollButtons(true);
    // The skins draw the tabs; the platform's base line under them would
    // show as a light line through the gaps on a dark skin.
    pageControl1_->tabBar()->setDrawBase(false);
    for (int n = 1; n <= 12; ++n) {
        auto* page = new QWidget;
        page->setObjectName(QString("TabSheet%1").arg(n));
        auto* pv = new QVBoxLayout(page);
        pv->setContentsMargins(0, 0, 0, 0);
        if (n <= 10) {
            auto* addr = new QComboBox(page);
            addr->setObjectName(QString("IEAddress%1").arg(n));
            addr->setEditable(true);
            addr->setProperty("Tag", 1000 + n);
            pv->addWidget(addr);
            auto* wb = new QLabel(page);
            wb->setObjectName(QString("Webbrowser%1").arg(n));
            wb->setProperty("Tag", 1000 + n);
            wb->setAlignment(Qt::AlignCenter);
            wb->setWordWrap(true);
            pv->addWidget(wb, 1);
            if (n == 1) placeholder_ = wb;
        } else {
            auto* wb = new QLabel(page);
            wb->setObjectName(n == 11 ? "WebbrowserRSS" : "WebbrowserCatcher");
            pv->addWidget(wb, 1);
        }
        pageControl1_->addTab(page, n <= 10 ? QString::number(n) : (n == 11 ? QString("RSS") : QString()));
    }
    pageControl1_->setTabVisible(11, false);
    // The hidden catcher page still has a name for screen readers.
    pageControl1_->tabBar()->setAccessibleTabName(11, "Webbrowser catcher");
    s4->addWidget(pageControl1_);
    s4->setSizes({0, 1});
    s4->SetBarWidth(0);
    Box()->addWidget(s4, 1);
    statusBar14_ = NewStatusBar(this, "StatusBar14");
    Box()->addWidget(statusBar14_);
}

void TBrowserPane::SelectTab(int number) { pageControl1_->setCurrentIndex(number - 1); }
int TBrowserPane::CurrentTab() const { return pageControl1_->currentIndex() + 1; }

void TBrowserPane::Navigate(const QString& address) {
    if (placeholder_) placeholder_->setText(address);
}

QString TBrowserPane::ShownAddress() const { return placeholder_ ? placeholder_->text() : QString(); }

void TBrowserPane::LanguageChanged() {
    // Icon-only buttons show their caption as the hint.
    if (auto* tb = findChild<QToolBar*>("ToolBar2"))
        for (QToolButton* b : tb->findChildren<QToolButton*>())
            if (b->toolTip().isEmpty() || b->property("Tag").toInt() != 183) b->setToolTip(b->text());
}

}  // namespace kv::app
