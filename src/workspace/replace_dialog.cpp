#include "workspace/replace_dialog.h"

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
#include "workspace/add_dialog.h"

namespace kv::workspace {

bool TReplaceMemory::Newer(double diskDate, double entryDate) { return diskDate - entryDate > 2.0 / 86400.0; }

bool TReplaceMemory::Decide(bool diskNewer, bool& replace) const {
    switch (remembered_) {
        case raUpdate: replace = diskNewer; return true;
        case raOverwriteAll: replace = true; return true;
        case raCancel: replace = false; return true;
        default: return false;
    }
}

bool TReplaceMemory::Answer(TReplaceAnswer a, bool diskNewer) {
    remembered_ = a == raUpdate || a == raOverwriteAll || a == raCancel ? a : raNone;
    switch (a) {
        case raOverwrite:
        case raOverwriteAll: return true;
        case raUpdate: return diskNewer;
        default: return false;
    }
}

namespace {

constexpr int kTextWidth = 380;

QIcon IconFor(const QString& name) {
    if (QFileInfo::exists(name)) return QFileIconProvider().icon(QFileInfo(name));
    static QMimeDatabase db;
    const QMimeType mt = db.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    QIcon icon = QIcon::fromTheme(mt.iconName(), QIcon::fromTheme(mt.genericIconName()));
    return icon.isNull() ? QFileIconProvider().icon(QFileIconProvider::File) : icon;
}

struct ButtonSpec {
    const char* name;
    int msg;
    TReplaceAnswer answer;
};
constexpr ButtonSpec kButtons[] = {{"btnUpdate", 220, raUpdate},
                                   {"btnOverwrite", 221, raOverwrite},
                                   {"btnOverwriteAll", 222, raOverwriteAll},
                                   {"btnSkip", 223, raSkip},
                                   {"btnCancel", 224, raCancel}};

}  // namespace

TForm10::TForm10(const app::LanguageTable& lang, QWidget* parent) : QDialog(parent), lang_(lang) {
    setObjectName("Form10");
    setWindowTitle("Kestrova (Archive) ");
    auto* g = new QGridLayout(this);
    auto* l565 = new QLabel(lang_.Msg(565), this);
    l565->setObjectName("Label565");
    auto* l566 = new QLabel(lang_.Msg(566), this);
    l566->setObjectName("Label566");
    entryIcon_ = new QLabel(this);
    diskIcon_ = new QLabel(this);
    entry_ = new QLabel(this);
    entry_->setObjectName("lblEntry");
    disk_ = new QLabel(this);
    disk_->setObjectName("lblDisk");
    for (QLabel* l : {entry_, disk_}) {
        l->setTextFormat(Qt::PlainText);
        l->setMinimumWidth(kTextWidth);
    }
    g->addWidget(l565, 0, 0, 1, 2);
    g->addWidget(entryIcon_, 1, 0, Qt::AlignTop);
    g->addWidget(entry_, 1, 1);
    g->addWidget(l566, 2, 0, 1, 2);
    g->addWidget(diskIcon_, 3, 0, Qt::AlignTop);
    g->addWidget(disk_, 3, 1);
    auto* row = new QHBoxLayout;
    for (const ButtonSpec& b : kButtons) {
        auto* p = new QPushButton(lang_.Msg(b.msg), this);
        p->setObjectName(b.name);
        const TReplaceAnswer a = b.answer;
        connect(p, &QPushButton::clicked, this, [this, a] {
            answer_ = a;
            done(a == raCancel ? QDialog::Rejected : QDialog::Accepted);
        });
        row->addWidget(p);
        if (a == raOverwrite) p->setDefault(true);
    }
    g->addLayout(row, 4, 0, 1, 2);
    g->setColumnStretch(1, 1);
    app::NameControls(this, lang_);
}

QString TForm10::Describe(const QString& name, qint64 size, const QDateTime& date) const {
    const QString shown = fontMetrics().elidedText(name, Qt::ElideMiddle, kTextWidth);
    return shown + "\n" + TfrmAddFiles::SzamKiir(QString::number(size < 0 ? 0 : size)) + " " + lang_.Msg(593) + "\n" +
           lang_.Msg(201).toLower() + ": " + QLocale().toString(date, QLocale::ShortFormat);
}

TReplaceAnswer TForm10::Ask(const QString& entryName, qint64 entrySize, const QDateTime& entryDate,
                            const QString& diskPath, qint64 diskSize, const QDateTime& diskDate) {
    const int icon = style()->pixelMetric(QStyle::PM_LargeIconSize);
    entryIcon_->setPixmap(IconFor(entryName).pixmap(icon, icon));
    diskIcon_->setPixmap(IconFor(diskPath).pixmap(icon, icon));
    entry_->setText(Describe(entryName, entrySize, entryDate));
    disk_->setText(Describe(diskPath, diskSize, diskDate));
    answer_ = raCancel;
    exec();
    return answer_;
}

}  // namespace kv::workspace
