// Searching the archive shown for a text: every entry is decompressed and
// searched, and the list then shows exactly the entries that hold it. The
// matched names narrow the re-read as masks but decide by themselves, so an
// entry called "a*.txt" that matched does not bring "ab.txt" along.
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QStatusBar>
#include <QTreeWidget>
#include <QSet>

#include "app/language.h"
#include "engine/ziptv.h"
#include "formats/tools/zip_search.h"
#include "workspace/archive_pane.h"
#include "workspace/entry_model.h"

namespace kv::workspace {

void TArchivePane::InstallSearchBox() {
    connect(find_, &QAction::triggered, this, [this] { ToolButton27Click(); });
    connect(edit1_, &QLineEdit::returnPressed, this, [this] {
        if (edit1_->text().isEmpty())
            EndSearch();
        else if (find_->isEnabled())
            ToolButton27Click();
    });
    connect(edit1_, &QLineEdit::textChanged, this,
            [this] { find_->setEnabled(edit1_->isEnabled() && !edit1_->text().isEmpty()); });
    edit1_->setAccessibleName("Search");
    find_->setToolTip("Search");
}

void TArchivePane::EndSearch() {
    if (!searchMode_ || Running() || loaded_.isEmpty()) return;
    // The listing ends the search and brings the filter back.
    RefreshList(loaded_, true);
}

void TArchivePane::ToolButton27Click() {
    if (Running() || loaded_.isEmpty()) return;
    const QString text = edit1_->text();
    if (text.isEmpty()) return;
    const app::LanguageTable& L = host_.Lang();
    const QString hint = "Search";

    TZipSearch s;
    s.SearchText = text.toStdString();
    s.SetArchiveFile(zip_->ArchiveFile());
    s.SearchType = stDecompress;
    s.SearchFind = sfFirst;
    s.TranslateOemChar = zip_->TranslateOemChar;
    s.Password.clear();
    s.Passwords.clear();
    QStringList matches;
    s.OnMatch = [&matches, &s](TDuvAvimon*, const std::string& name, std::int64_t) {
        if (!s.IsCancelled()) matches << QString::fromStdString(name);
    };
    s.OnSearchBegin = [this, hint](TDuvAvimon*, const std::string& name, int, bool& go) {
        simple_->setText(hint + ": " +
                         simple_->fontMetrics().elidedText(QString::fromStdString(name), Qt::ElideMiddle,
                                                           qMax(50, status1_->width() - 50)));
        go = true;
    };
    s.OnError = [this](TDuvAvimon* sender, const std::string& f, const std::string& m, const std::string&, int c) {
        ZipTV1Error(sender, f, m, c);
    };
    s.Pump = MakePump();

    // The filter's status text comes back when the search is left.
    if (!searchMode_) {
        searchPanel_ = panel2_->text();
        searchSaved_ = fileSpec_;
    }
    panel2_->setText(hint + ": " + text);
    host_.ApplicationBusy();
    ShowSimple(L.Msg(650));
    status1_->repaint();
    if (panel4_) panel4_->show();
    s.SetCancel(false);
    other_ = &s;
    try {
        s.Activate();
    } catch (...) {
        // Reported through OnError already.
    }
    other_ = nullptr;
    if (panel4_) panel4_->hide();
    const bool cancelled = s.IsCancelled();
    host_.ApplicationWaiting();
    if (cancelled) {
        // A stopped search changes nothing in the list.
        panel2_->setText(searchMode_ ? panel2_->text() : searchPanel_);
        ShowPanels();
        emit searchFinished(-1);
        return;
    }
    matches.removeDuplicates();
    lastMatches_ = matches;
    searchNames_ = QSet<QString>(matches.begin(), matches.end());
    searchMode_ = true;
    fileSpec_.clear();
    for (const QString& m : matches) fileSpec_.push_back(m.toStdString());
    // No match: a mask no stored name has, so the list is empty.
    if (fileSpec_.empty()) fileSpec_ = {std::string("\x01")};
    searchSpec_ = fileSpec_;
    searching_ = true;
    RefreshList(loaded_, true);
    searching_ = false;
    panel2_->setText(hint + ": " + text);
    simple_->setText(L.Msg(650) + " - " + QString::number(model_->rowCount()) + "/" +
                     QString::number(matches.size()) + L.Msg(511));
    emit searchFinished(int(matches.size()));
}

}  // namespace kv::workspace
