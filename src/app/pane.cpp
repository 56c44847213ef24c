#include "app/pane.h"

#include <QAction>
#include <QEvent>
#include <QMenu>
#include <QPainter>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/language.h"

namespace kv::app {

TPane::TPane(TPaneHost& host, const char* objectName, QWidget* parent) : QFrame(parent), host_(host) {
    setObjectName(objectName);
    setProperty("kvpane", true);
    // Any size: a splitter may squeeze a pane to a few pixels (or hide it).
    setMinimumSize(1, 1);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(2, 2, 2, 2);
    v->setSpacing(2);
}

QVBoxLayout* TPane::Box() const { return static_cast<QVBoxLayout*>(layout()); }

QStatusBar* NewStatusBar(QWidget* parent, const char* name) {
    auto* s = new QStatusBar(parent);
    s->setObjectName(name);
    s->setSizeGripEnabled(false);
    // One line high whatever room the pane has: the list above takes the rest.
    s->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    return s;
}

QSize TStatusPanel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }
QSize TStatusPanel::sizeHint() const { return {0, QLabel::sizeHint().height()}; }

bool TStatusPanel::event(QEvent* e) {
    if (e->type() == QEvent::ToolTip) setToolTip(text());
    return QLabel::event(e);
}

void TStatusPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect r = contentsRect().adjusted(margin(), 0, -margin(), 0);
    p.setPen(palette().color(foregroundRole()));
    p.drawText(r, int(Qt::AlignLeft | Qt::AlignVCenter), fontMetrics().elidedText(text(), Qt::ElideRight, r.width()));
}

TViewStyleButton::TViewStyleButton(QWidget* toolBar, const char* buttonName, const char* menuName,
                                   const char* const itemNames[4])
    : QObject(toolBar) {
    button_ = new QToolButton(toolBar);
    button_->setObjectName(buttonName);
    button_->setPopupMode(QToolButton::InstantPopup);
    button_->setIcon(toolBar->style()->standardIcon(QStyle::SP_FileDialogDetailedView));
    menu_ = new QMenu(button_);
    menu_->setObjectName(menuName);
    for (int st = 0; st < 4; ++st) {
        QAction* a = menu_->addAction(QString());
        a->setObjectName(itemNames[st]);
        a->setProperty("Tag", 125 + st);
        connect(a, &QAction::triggered, this, [this, st] { emit chosen(st); });
    }
    button_->setMenu(menu_);
}

void TViewStyleButton::SetStyle(int style, const LanguageTable& lang) {
    style_ = style;
    menu_->setDefaultAction(menu_->actions().value(style));
    button_->setProperty("ImageIndex", style);
    button_->setToolTip(lang.Msg(134 + style));
}

void TViewStyleButton::LanguageChanged(const LanguageTable& lang) { button_->setToolTip(lang.Msg(134 + style_)); }

}  // namespace kv::app
