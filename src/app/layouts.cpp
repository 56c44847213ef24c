#include "app/layouts.h"

#include <QMouseEvent>
#include <QSplitterHandle>

namespace kv::app {

namespace {

class PTSplitterHandle : public QSplitterHandle {
public:
    PTSplitterHandle(Qt::Orientation o, PTSplitter* parent) : QSplitterHandle(o, parent), owner_(parent) {}

protected:
    void mouseDoubleClickEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton) emit owner_->barDoubleClicked();
    }

private:
    PTSplitter* owner_;
};

// A pane counts as hidden below 100 pixels.
constexpr int kMinVisible = 100;

void OpenFirst(PTSplitter* s) {
    if (s->Position() < kMinVisible) Centre(s);
}
void OpenSecond(PTSplitter* s) {
    if (s->Position() > s->Extent() - kMinVisible) Centre(s);
}
void OpenBoth(PTSplitter* s) {
    if (s->Position() < kMinVisible || s->Position() > s->Extent() - kMinVisible) Centre(s);
}

}  // namespace

PTSplitter::PTSplitter(Qt::Orientation o, QWidget* parent) : QSplitter(o, parent) {
    setHandleWidth(kDefaultBarWidth);
    setChildrenCollapsible(true);
    setOpaqueResize(true);
}

QSplitterHandle* PTSplitter::createHandle() { return new PTSplitterHandle(orientation(), this); }

void PTSplitter::SetBarWidth(int w) {
    if (w == handleWidth()) return;
    const int pos = Position();
    setHandleWidth(w);
    SetPosition(pos);
}

int PTSplitter::Extent() const { return orientation() == Qt::Horizontal ? width() : height(); }

int PTSplitter::Position() const {
    const QList<int> s = sizes();
    return s.isEmpty() ? 0 : s.first();
}

void PTSplitter::SetPosition(int pos) {
    const int room = qMax(0, Extent() - BarWidth());
    pos = qBound(0, pos, room);
    setSizes({pos, room - pos});
}

void Centre(PTSplitter* s, bool plusOne) {
    const int room = s->Extent() - s->BarWidth();
    s->SetPosition(plusOne ? (room + 1) / 2 : room / 2);
}

void TidyBar(PTSplitter* s) {
    const int p = s->Position();
    const bool atEdge = p < 10 || p > s->Extent() - 10;
    s->SetBarWidth(atEdge ? 0 : PTSplitter::kDefaultBarWidth);
}

void ApplyLayout(const PaneTree& t, Layout l) {
    constexpr int D = PTSplitter::kDefaultBarWidth;
    // Bar widths first: a centred position depends on them.
    auto bars = [&](int b1, int b2, int b3) {
        if (b1 >= 0) t.s1->SetBarWidth(b1);
        if (b2 >= 0) t.s2->SetBarWidth(b2);
        if (b3 >= 0) t.s3->SetBarWidth(b3);
    };
    auto full = [](PTSplitter* s) { s->SetPosition(s->Extent()); };
    switch (l) {
    case Layout::Full:
        bars(D, D, D);
        Centre(t.s1, true), Centre(t.s2, true), Centre(t.s3, true);
        break;
    case Layout::File:
        bars(D, 0, 0);
        Centre(t.s1), full(t.s2), full(t.s3);
        break;
    case Layout::Archive:
        bars(0, D, -1);
        full(t.s1), Centre(t.s2);
        break;
    case Layout::ArchiveFile:
        bars(D, D, 0);
        Centre(t.s1), Centre(t.s2), full(t.s3);
        break;
    case Layout::ArchiveBrowser:
        bars(D, D, 0);
        Centre(t.s1), Centre(t.s2), t.s3->SetPosition(0);
        break;
    case Layout::FileBrowser:
        bars(D, 0, 0);
        Centre(t.s1), full(t.s2), t.s3->SetPosition(0);
        break;
    case Layout::Browser:
        bars(0, -1, 0);
        t.s1->SetPosition(0), t.s3->SetPosition(0);
        break;
    }
    for (PTSplitter* s : {t.s1, t.s2, t.s3}) s->update();
}

bool MakePanesVisible(const PaneTree& t, int type, int kind) {
    bool known = true;
    switch (type * 10 + kind) {
    case 11: OpenFirst(t.s1), OpenFirst(t.s2); break;
    case 12: OpenFirst(t.s1), OpenBoth(t.s2); break;
    case 14: OpenBoth(t.s1), OpenSecond(t.s3); break;
    case 22: OpenBoth(t.s1), OpenBoth(t.s2); break;
    case 24: OpenBoth(t.s1), OpenBoth(t.s2), OpenSecond(t.s3); break;
    case 33: OpenSecond(t.s1), OpenFirst(t.s3); break;
    case 34: OpenSecond(t.s1), OpenBoth(t.s3); break;
    default: known = false; break;
    }
    TidyBar(t.s1), TidyBar(t.s2), TidyBar(t.s3);
    return known;
}

}  // namespace kv::app
