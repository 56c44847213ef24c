// The pane tree of the main window and the seven layouts.
//
//   PTSplitter1 (vertical bar, position = width of the left column)
//     PTSplitter2 (horizontal bar): archive-side file pane / archive pane
//     PTSplitter3 (horizontal bar): file-side file pane   / browser pane
//
// A splitter's "position" is the extent of its first pane; a pane is hidden
// when the position leaves it no room. The bar width 0 hides the bar.
#pragma once

#include <QSplitter>

namespace kv::app {

class PTSplitter : public QSplitter {
    Q_OBJECT
public:
    static constexpr int kDefaultBarWidth = 3;

    explicit PTSplitter(Qt::Orientation o, QWidget* parent = nullptr);

    // Width for a vertical bar (horizontal arrangement), height otherwise.
    int Extent() const;
    int Position() const;
    void SetPosition(int pos);
    int BarWidth() const { return handleWidth(); }
    // Keeps the position: the first pane's extent does not change with the bar.
    void SetBarWidth(int w);
    // The position that leaves the second pane no room.
    int FullPosition() const { return Extent() - BarWidth(); }

signals:
    void barDoubleClicked();

protected:
    QSplitterHandle* createHandle() override;
};

enum class Layout { Full = 1, File, Archive, ArchiveFile, ArchiveBrowser, FileBrowser, Browser };

struct PaneTree {
    PTSplitter* s1 = nullptr;
    PTSplitter* s2 = nullptr;
    PTSplitter* s3 = nullptr;
};

// (extent - bar) / 2; the Full layout alone rounds up: (extent - bar + 1) / 2.
void Centre(PTSplitter* s, bool plusOne = false);

// Sets bar widths, then positions, as the layout table says. The Browser
// layout's tab handling is the caller's.
void ApplyLayout(const PaneTree& t, Layout l);

// The make-visible rule of the commands, for every (type, kind) except
// type 4 (the caller applies the Browser layout). Returns false when the
// pair changes nothing. The bars are tidied in either case.
bool MakePanesVisible(const PaneTree& t, int type, int kind);

// Bar width 0 when the position is within 10 pixels of either end.
void TidyBar(PTSplitter* s);

}  // namespace kv::app
