// The target directory chooser: the chosen directory with its parents and
// its subdirectories, indented. Double-click or Enter on an entry makes it
// the chosen directory; Change is raised whenever the chosen directory
// changes, by the user, by the linked drive selector or by code.
#pragma once

#include <QListWidget>

namespace sonarel {

class TDirectoryListBox : public QListWidget {
  Q_OBJECT

 public:
  // Starts on the working directory.
  explicit TDirectoryListBox(QWidget* parent = nullptr);

  const QString& directory() const { return directory_; }
  // A relative path is taken from the chosen directory. A path naming the
  // chosen directory changes nothing; one that is not a directory that can
  // be listed raises EInOutError and changes nothing either.
  void setDirectory(const QString& path);

  static constexpr int PathRole = Qt::UserRole;
  static constexpr int LevelRole = Qt::UserRole + 1;

 signals:
  void Change();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void Fill();
  void Open(QListWidgetItem* item);
  QString directory_;
};

}  // namespace sonarel
