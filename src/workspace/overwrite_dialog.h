// TfrmOverwrite: asks whether an extracted entry replaces a file that is
// already there.
#pragma once

#include <QDateTime>
#include <QDialog>

class QCheckBox;
class QLabel;

namespace kv::app {
class LanguageTable;
}

namespace kv::workspace {

class TfrmOverwrite : public QDialog {
    Q_OBJECT
public:
    enum Answer { Yes, No, Cancel, Rename };

    TfrmOverwrite(const app::LanguageTable& lang, QWidget* parent = nullptr);

    // Fills the two file descriptions and shows the prompt modally.
    Answer Ask(const QString& existingPath, qint64 existingSize, const QDateTime& existingDate,
               const QString& entryName, qint64 entrySize, const QDateTime& entryDate);

    bool DontAskAgain() const;
    void SetDontAskAgain(bool on);
    // The remembered "No" (the check box's help context).
    bool RememberedNo() const { return rememberedNo_; }
    void SetRememberedNo(bool on) { rememberedNo_ = on; }

private:
    static QString EntrySizeText(qint64 size);
    QString Describe(const QString& name, qint64 size, const QDateTime& date, int width) const;

    const app::LanguageTable& lang_;
    QLabel* existing_;
    QLabel* entry_;
    QLabel* existingIcon_;
    QLabel* entryIcon_;
    QCheckBox* dontAsk_;
    Answer answer_ = Cancel;
    bool rememberedNo_ = false;
};

}  // namespace kv::workspace
