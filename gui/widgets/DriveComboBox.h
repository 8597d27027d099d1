// The drive selector. Linux has no drive letters: a drive is a mounted file
// system that is ready, shown and named by its root path. Linked to a
// directory list, choosing a drive moves the list to that drive's current
// directory (the last one chosen on it in this run, its root at first),
// and a directory chosen in the list selects the drive that holds it.
#pragma once

#include <QComboBox>
#include <QHash>
#include <QStringList>
#include <functional>

namespace sonarel {

class TDirectoryListBox;

class TDriveComboBox : public QComboBox {
  Q_OBJECT

 public:
  explicit TDriveComboBox(QWidget* parent = nullptr);

  void setDirList(TDirectoryListBox* list);

  // The root path of the selected drive.
  QString drive() const;
  // Selects the drive with this root path and moves the linked list to its
  // current directory. A root that is no ready mounted file system raises
  // EInOutError and changes nothing; the selected drive changes nothing.
  void setDrive(const QString& root);

  // The root path of the mounted file system that holds path.
  static QString DriveOf(const QString& path);

  // What the machine has mounted: the root paths of the ready file systems,
  // and the root of the one that holds a path (empty for none). Tests put
  // drives of their own here.
  struct Volumes {
    std::function<QStringList()> readyRoots;
    std::function<QString(const QString&)> rootOf;
  };
  static Volumes System;

  // File systems come and go: the list is read anew each time it opens.
  void showPopup() override;

 private:
  void Refresh();
  void SelectDriveOf(const QString& directory);
  void MoveListTo(const QString& root);
  TDirectoryListBox* dirList_ = nullptr;
  QHash<QString, QString> current_;  // root path -> that drive's current directory
};

}  // namespace sonarel
