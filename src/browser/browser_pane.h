// The browser pane: tool bar, side panel and the page tabs PageControl1
// (tabs 1..10 with their address boxes, the RSS page, the hidden catcher
// page) and its status bar. Until the browser is built each tab shows the
// address it was asked to open as text.
#pragma once

#include "app/pane.h"

class QLabel;
class QStatusBar;
class QTabWidget;

namespace kv::app {

class TBrowserPane : public TPane {
    Q_OBJECT
public:
    TBrowserPane(TPaneHost& host, QWidget* parent);

    // Tab 1..10 becomes the current page.
    void SelectTab(int number);
    int CurrentTab() const;
    // Opens an address in the current tab.
    void Navigate(const QString& address);
    QString ShownAddress() const;

    void LanguageChanged() override;

signals:
    // The skin button was pressed: the window's skin chooser.
    void skinChooserRequested();

private:
    QTabWidget* pageControl1_ = nullptr;
    QLabel* placeholder_ = nullptr;
    QStatusBar* statusBar14_ = nullptr;
};

}  // namespace kv::app
