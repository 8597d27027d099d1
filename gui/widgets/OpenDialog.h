// The open-file dialog: Qt's own file dialog (never a desktop portal), for
// one or more existing files, with the WAV filter first, then FLAC, both, and every file. Answer lets a test
// take the user's place: it gets the dialog as it would open, and returns
// the chosen files, or nothing for Cancel.
#pragma once

#include <QStringList>
#include <functional>
#include <optional>

class QFileDialog;
class QWidget;

namespace sonarel {

class TOpenDialog {
 public:
  QString DefaultExt = QStringLiteral("wav");
  QStringList Filter = {QStringLiteral("Wav files (*.wav)"), QStringLiteral("FLAC files (*.flac)"),
                        QStringLiteral("WAV and FLAC files (*.wav *.flac)"),
                        QStringLiteral("All files (*)")};
  // Where the dialog opens; empty lets the dialog choose.
  QString InitialDir;

  // Modal. False when the user cancels; the chosen files are then unchanged.
  bool Execute(QWidget* parent);
  const QStringList& Files() const { return files_; }

  using TAnswer = std::function<std::optional<QStringList>(QFileDialog&)>;
  static TAnswer Answer;

 private:
  QStringList files_;
};

}  // namespace sonarel
