#include "browser/findbar.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QToolButton>
#include <QWebEngineFindTextResult>

#include "browser/keswb.h"

namespace kv::browser {

TFindBar::TFindBar(QWidget* parent) : QWidget(parent) {
    setObjectName("FindBar");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 2, 4, 2);
    auto* label = new QLabel("Find:", this);
    row->addWidget(label);
    text_ = new QLineEdit(this);
    text_->setObjectName("FindText");
    text_->setClearButtonEnabled(true);
    label->setBuddy(text_);
    row->addWidget(text_, 1);
    auto button = [this, row](const char* name, QStyle::StandardPixmap icon, const QString& hint) {
        auto* b = new QToolButton(this);
        b->setObjectName(name);
        b->setIcon(style()->standardIcon(icon));
        b->setToolTip(hint);
        b->setAccessibleName(hint);
        row->addWidget(b);
        return b;
    };
    QToolButton* prev = button("FindPrevious", QStyle::SP_ArrowUp, "Previous match");
    QToolButton* next = button("FindNext", QStyle::SP_ArrowDown, "Next match");
    case_ = new QCheckBox("Match case", this);
    case_->setObjectName("FindCase");
    row->addWidget(case_);
    result_ = new QLabel(this);
    result_->setObjectName("FindResult");
    result_->setMinimumWidth(110);
    row->addWidget(result_);
    QToolButton* close = button("FindClose", QStyle::SP_DialogCloseButton, "Close the find bar");
    connect(text_, &QLineEdit::textChanged, this, [this] { Find(false); });
    connect(text_, &QLineEdit::returnPressed, this, [this] { Find(false); });
    connect(next, &QToolButton::clicked, this, [this] { Find(false); });
    connect(prev, &QToolButton::clicked, this, [this] { Find(true); });
    connect(case_, &QCheckBox::toggled, this, [this] { Find(false); });
    connect(close, &QToolButton::clicked, this, &TFindBar::Close);
    hide();
}

void TFindBar::Open() {
    show();
    text_->setFocus(Qt::ShortcutFocusReason);
    text_->selectAll();
}

void TFindBar::Close() {
    if (view_ && view_->page()) view_->page()->findText(QString());
    result_->clear();
    hide();
    if (view_) view_->setFocus();
}

QString TFindBar::ResultText() const { return result_->text(); }

void TFindBar::Find(bool backward) {
    if (!view_ || !view_->page()) return;
    QWebEnginePage::FindFlags flags;
    if (backward) flags |= QWebEnginePage::FindBackward;
    if (case_->isChecked()) flags |= QWebEnginePage::FindCaseSensitively;
    const QString text = text_->text();
    if (text.isEmpty()) {
        view_->page()->findText(QString());
        result_->clear();
        return;
    }
    QPointer<QLabel> label(result_);
    view_->page()->findText(text, flags, [label](const QWebEngineFindTextResult& r) {
        if (!label) return;
        label->setText(r.numberOfMatches() == 0 ? QString("No matches")
                                                : QString("%1 of %2").arg(r.activeMatch()).arg(r.numberOfMatches()));
    });
}

void TFindBar::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        Close();
        return;
    }
    QWidget::keyPressEvent(e);
}

}  // namespace kv::browser
