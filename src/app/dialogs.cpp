#include "app/dialogs.h"

#include <QButtonGroup>
#include <QDate>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QListWidget>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include "app/accessible_names.h"
#include "app/language.h"
#include "app/pane.h"

namespace kv::app {

int AskBox(QWidget* parent, QMessageBox::Icon icon, const QString& text, const char* name,
           QMessageBox::StandardButtons buttons) {
    QMessageBox box(icon, kProgramTitle, text, buttons, parent);
    box.setObjectName(name);
    return box.exec();
}

namespace {
constexpr const char* kProductName = "Kestrova";
constexpr const char* kMakerWeb = "https://www.selvane.example/kestrova/";
constexpr const char* kMakerMail = "kestrova@selvane.example";
}  // namespace

TForm6::TForm6() : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName("Form6");
    setFixedSize(316, 81);
    if (QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
}

void TForm6::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, width(), height());
    g.setColorAt(0, QColor("#1f4e8c"));
    g.setColorAt(1, QColor("#5fa2e8"));
    p.fillRect(rect(), g);
    // The mark: a stylised falcon wing over an archive box.
    p.setBrush(QColor(255, 255, 255, 230));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRect(16, 22, 40, 40), 6, 6);
    p.setBrush(QColor("#f0a030"));
    QPolygon wing({QPoint(20, 30), QPoint(62, 12), QPoint(46, 40)});
    p.drawPolygon(wing);
    p.setPen(Qt::white);
    QFont f = font();
    f.setPointSize(20);
    f.setBold(true);
    p.setFont(f);
    p.drawText(QRect(72, 8, width() - 80, 44), Qt::AlignLeft | Qt::AlignVCenter, kProductName);
    f.setPointSize(8);
    f.setBold(false);
    p.setFont(f);
    p.drawText(QRect(74, 50, width() - 80, 22), Qt::AlignLeft | Qt::AlignVCenter, "Selvane");
}

TForm98::TForm98(const LanguageTable& lang, std::function<void(int)> apply, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    setObjectName("Form98");
    setMinimumSize(441, 205);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(10, 10, 10, 10);
    auto* box = new QGroupBox(lang.Msg(481), this);
    box->setObjectName("RadioGroup1");
    auto* v = new QVBoxLayout(box);
    v->setSpacing(2);
    group_ = new QButtonGroup(this);
    static const int kItems[] = {482, 468, 483, 484, 485, 469, 486};
    for (int i = 0; i < 7; ++i) {
        auto* rb = new QRadioButton(lang.Msg(kItems[i]), box);
        group_->addButton(rb, i);
        v->addWidget(rb);
    }
    outer->addWidget(box);
    close_ = new QPushButton(lang.Msg(487), this);
    close_->setObjectName("Button1");
    close_->setEnabled(false);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(close_);
    outer->addLayout(row);
    connect(group_, &QButtonGroup::idClicked, this, [this, apply](int id) {
        if (apply) apply(id);
        close_->setEnabled(true);
    });
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
    NameControls(this, lang);
}

QString TForm7::VersionText(const QString& versionDate) {
    if (versionDate.size() == 11) {
        QDate d = QDate::fromString(versionDate, "yyyy.MM.dd.");
        if (d.isValid()) return QLocale::system().toString(d, QLocale::ShortFormat);
    }
    return versionDate;
}

TForm7::TForm7(const LanguageTable& lang, const QString& versionDate, QWidget* parent) : QDialog(parent) {
    setObjectName("Form7");
    setWindowTitle(kProductName);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(20, 16, 20, 16);
    auto* name = new QLabel(kProductName, this);
    QFont f = name->font();
    f.setPointSize(f.pointSize() + 8);
    f.setBold(true);
    name->setFont(f);
    v->addWidget(name, 0, Qt::AlignHCenter);
    auto* ver = new QLabel(VersionText(versionDate), this);
    ver->setObjectName("VersionLabel");
    v->addWidget(ver, 0, Qt::AlignHCenter);
    v->addSpacing(8);
    auto* maker = new QLabel("Selvane", this);
    v->addWidget(maker, 0, Qt::AlignHCenter);
    // Clicking a contact opens it through the desktop and closes the box.
    for (const QString& link : {QString(kMakerWeb), QString("mailto:") + kMakerMail}) {
        auto* l = new QLabel(QString("<a href=\"%1\">%2</a>").arg(link, QString(link).remove("mailto:")), this);
        l->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
        connect(l, &QLabel::linkActivated, this, [this](const QString& url) {
            QDesktopServices::openUrl(QUrl(url));
            accept();
        });
        v->addWidget(l, 0, Qt::AlignHCenter);
    }
    v->addSpacing(8);
    auto* ok = new QPushButton(lang.Msg(237), this);
    ok->setObjectName("Button1");
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    v->addWidget(ok, 0, Qt::AlignHCenter);
}

SkinDialog::SkinDialog(const QString& title, const QStringList& names, const QString& current, QWidget* parent)
    : QDialog(parent) {
    setObjectName("bsSelectSkinDialog1");
    setWindowTitle(title);
    auto* v = new QVBoxLayout(this);
    list_ = new QListWidget(this);
    list_->addItems(names);
    const auto found = list_->findItems(current, Qt::MatchExactly);
    list_->setCurrentItem(found.isEmpty() ? list_->item(0) : found.first());
    v->addWidget(list_);
    auto* bb = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(bb, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(bb, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(list_, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
    v->addWidget(bb);
    resize(260, 320);
}

QString SkinDialog::Chosen() const { return list_->currentItem() ? list_->currentItem()->text() : QString(); }

}  // namespace kv::app
