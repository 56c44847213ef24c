#include "workspace/overwrite_dialog.h"

#include <QCheckBox>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMimeDatabase>
#include <QPushButton>
#include <QStyle>

#include "app/accessible_names.h"
#include "app/language.h"
#include "workspace/entry_model.h"

namespace kv::workspace {

namespace {

constexpr int kTextWidth = 380;

QIcon LargeIconFor(const QString& name) {
    static QMimeDatabase db;
    const QMimeType mt = db.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    QIcon icon = QIcon::fromTheme(mt.iconName(), QIcon::fromTheme(mt.genericIconName()));
    if (icon.isNull()) icon = QFileIconProvider().icon(QFileIconProvider::File);
    return icon;
}

}  // namespace

TfrmOverwrite::TfrmOverwrite(const app::LanguageTable& lang, QWidget* parent) : QDialog(parent), lang_(lang) {
    setObjectName("frmOverwrite");
    setWindowTitle(lang_.Msg(229));
    auto* g = new QGridLayout(this);
    auto* l565 = new QLabel(lang_.Msg(565), this);
    l565->setObjectName("Label565");
    auto* l566 = new QLabel(lang_.Msg(566), this);
    l566->setObjectName("Label566");
    existingIcon_ = new QLabel(this);
    entryIcon_ = new QLabel(this);
    existing_ = new QLabel(this);
    existing_->setObjectName("lblExisting");
    entry_ = new QLabel(this);
    entry_->setObjectName("lblEntry");
    for (QLabel* l : {existing_, entry_}) {
        l->setTextFormat(Qt::PlainText);
        l->setMinimumWidth(kTextWidth);
    }
    g->addWidget(l565, 0, 0, 1, 2);
    g->addWidget(existingIcon_, 1, 0, Qt::AlignTop);
    g->addWidget(existing_, 1, 1);
    g->addWidget(l566, 2, 0, 1, 2);
    g->addWidget(entryIcon_, 3, 0, Qt::AlignTop);
    g->addWidget(entry_, 3, 1);
    dontAsk_ = new QCheckBox(lang_.Msg(225), this);
    dontAsk_->setObjectName("CheckBox1");
    g->addWidget(dontAsk_, 4, 0, 1, 2);
    auto* row = new QHBoxLayout;
    struct B { const char* name; int msg; Answer a; };
    for (const B& b : {B{"btnYes", 226, Yes}, B{"btnNo", 227, No}, B{"btnRename", 596, Rename},
                       B{"btnCancel", 228, Cancel}}) {
        auto* p = new QPushButton(lang_.Msg(b.msg), this);
        p->setObjectName(b.name);
        const Answer a = b.a;
        connect(p, &QPushButton::clicked, this, [this, a] {
            answer_ = a;
            done(a == Cancel ? QDialog::Rejected : QDialog::Accepted);
        });
        row->addWidget(p);
        if (b.a == Yes) p->setDefault(true);
    }
    g->addLayout(row, 5, 0, 1, 2);
}

bool TfrmOverwrite::DontAskAgain() const { return dontAsk_->isChecked(); }
void TfrmOverwrite::SetDontAskAgain(bool on) { dontAsk_->setChecked(on); }

QString TfrmOverwrite::Describe(const QString& name, qint64 size, const QDateTime& date, int width) const {
    const QString shown = fontMetrics().elidedText(name, Qt::ElideMiddle, width);
    return shown + "\n" + EntrySizeText(size) + " " + lang_.Msg(593) + "\n" + lang_.Msg(201).toLower() + ": " +
           QLocale().toString(date, QLocale::ShortFormat);
}

QString TfrmOverwrite::EntrySizeText(qint64 size) { return TEntryListModel::SzamKiir(size < 0 ? 0 : quint64(size)); }

TfrmOverwrite::Answer TfrmOverwrite::Ask(const QString& existingPath, qint64 existingSize,
                                         const QDateTime& existingDate, const QString& entryName, qint64 entrySize,
                                         const QDateTime& entryDate) {
    // The table may have been loaded or switched since the prompt was made.
    setWindowTitle(lang_.Msg(229));
    findChild<QLabel*>("Label565")->setText(lang_.Msg(565));
    findChild<QLabel*>("Label566")->setText(lang_.Msg(566));
    dontAsk_->setText(lang_.Msg(225));
    for (auto [name, msg] : {std::pair{"btnYes", 226}, std::pair{"btnNo", 227}, std::pair{"btnRename", 596},
                             std::pair{"btnCancel", 228}})
        findChild<QPushButton*>(name)->setText(lang_.Msg(msg));
    const int icon = style()->pixelMetric(QStyle::PM_LargeIconSize);
    existingIcon_->setPixmap(QFileIconProvider().icon(QFileInfo(existingPath)).pixmap(icon, icon));
    entryIcon_->setPixmap(LargeIconFor(entryName).pixmap(icon, icon));
    existing_->setText(Describe(existingPath, existingSize, existingDate, kTextWidth));
    entry_->setText(Describe(entryName, entrySize, entryDate, kTextWidth));
    app::NameControls(this, lang_);
    answer_ = Cancel;
    exec();
    return answer_;
}

}  // namespace kv::workspace
