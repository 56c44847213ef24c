// TForm10: asks whether a file on disk replaces the entry of the same name
// already in the archive, and the remembered answer that spares the
// question for the rest of an add run.
#pragma once

#include <QDateTime>
#include <QDialog>

class QLabel;

namespace kv::app {
class LanguageTable;
}

namespace kv::workspace {

enum TReplaceAnswer { raNone, raUpdate, raOverwrite, raOverwriteAll, raSkip, raCancel };

// The answer a run remembers. Each add run starts with raNone.
//   Update         replace only when the file on disk is newer (kept)
//   Overwrite      replace this one (not kept)
//   Overwrite all  replace every one (kept)
//   Skip           keep this entry (not kept)
//   Cancel         keep this entry and every later one (kept)
class TReplaceMemory {
public:
    // Decided without asking? Then replace says what to do.
    bool Decide(bool diskNewer, bool& replace) const;
    // What an answer given now means; remembers it when it is kept.
    bool Answer(TReplaceAnswer a, bool diskNewer);
    TReplaceAnswer Remembered() const { return remembered_; }
    void Reset() { remembered_ = raNone; }

    // A file on disk is newer than the entry: more than the two seconds an
    // entry's DOS time may have lost. Days as TDateTime counts them.
    static bool Newer(double diskDate, double entryDate);

private:
    TReplaceAnswer remembered_ = raNone;
};

class TForm10 : public QDialog {
    Q_OBJECT
public:
    explicit TForm10(const app::LanguageTable& lang, QWidget* parent = nullptr);

    // Fills the two descriptions and shows the prompt modally; a closed
    // window answers Cancel.
    TReplaceAnswer Ask(const QString& entryName, qint64 entrySize, const QDateTime& entryDate,
                       const QString& diskPath, qint64 diskSize, const QDateTime& diskDate);

private:
    QString Describe(const QString& name, qint64 size, const QDateTime& date) const;

    const app::LanguageTable& lang_;
    QLabel* entry_;
    QLabel* disk_;
    QLabel* entryIcon_;
    QLabel* diskIcon_;
    TReplaceAnswer answer_ = raCancel;
};

}  // namespace kv::workspace
