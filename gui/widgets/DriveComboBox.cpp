#include "widgets/DriveComboBox.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>
#include <algorithm>
#include <cerrno>

#include "ByteFile.h"
#include "widgets/DirectoryListBox.h"

namespace sonarel {

TDriveComboBox::Volumes TDriveComboBox::System = {
    [] {
      QStringList roots;
      for (const QStorageInfo& v : QStorageInfo::mountedVolumes())
        if (v.isValid() && v.isReady() && QFileInfo(v.rootPath()).isDir()) roots << v.rootPath();
      // The root is always there, even where the mount table does not show
      // it (in a chroot, say).
      if (!roots.contains(QDir::rootPath())) roots << QDir::rootPath();
      return roots;
    },
    [](const QString& path) { return QStorageInfo(path).rootPath(); },
};

TDriveComboBox::TDriveComboBox(QWidget* parent) : QComboBox(parent) {
  Refresh();
  const QString cwd = QDir::cleanPath(QDir::currentPath());
  current_.insert(DriveOf(cwd), cwd);
  SelectDriveOf(cwd);
  connect(this, &QComboBox::activated, this,
          [this](int index) { MoveListTo(itemData(index).toString()); });
}

QString TDriveComboBox::DriveOf(const QString& path) {
  const QString root = System.rootOf(path);
  return root.isEmpty() ? QDir::rootPath() : root;
}

void TDriveComboBox::Refresh() {
  const QString selected = drive();
  QStringList roots = System.readyRoots();
  roots.sort();
  roots.removeDuplicates();
  // A file system the list holds a directory of stays selectable.
  if (!selected.isEmpty() && !roots.contains(selected)) roots << selected;
  clear();
  for (const QString& r : roots) addItem(r, r);
  setCurrentIndex(findData(selected));
}

void TDriveComboBox::showPopup() {
  Refresh();
  QComboBox::showPopup();
}

QString TDriveComboBox::drive() const { return currentData().toString(); }

void TDriveComboBox::SelectDriveOf(const QString& directory) {
  const QString root = DriveOf(directory);
  if (findData(root) < 0) addItem(root, root);
  setCurrentIndex(findData(root));
}

void TDriveComboBox::setDirList(TDirectoryListBox* list) {
  dirList_ = list;
  if (!list) return;
  const auto follow = [this] {
    const QString dir = dirList_->directory();
    current_.insert(DriveOf(dir), dir);
    SelectDriveOf(dir);
  };
  follow();
  connect(list, &TDirectoryListBox::Change, this, follow);
}

void TDriveComboBox::setDrive(const QString& root) {
  Refresh();
  const int index = root.isEmpty() ? -1 : findData(QDir::cleanPath(root));
  const QString found = index < 0 ? QString() : itemData(index).toString();
  if (index < 0 || !System.readyRoots().contains(found)) RaiseIoError(ENODEV, root.toStdString());
  if (found == drive()) return;
  if (!dirList_) {
    setCurrentIndex(index);
    return;
  }
  const QString remembered = current_.value(found, found);
  try {
    dirList_->setDirectory(remembered);
  } catch (const EInOutError&) {
    if (remembered == found) throw;
    dirList_->setDirectory(found);
  }
}

// A user's choice: the list moves, or, if it cannot, the selection returns
// to the drive the list is on. The combo box has already selected the
// chosen entry by now; the list's drive is the one to compare with.
void TDriveComboBox::MoveListTo(const QString& root) {
  if (!dirList_) return;
  SelectDriveOf(dirList_->directory());
  try {
    setDrive(root);
  } catch (const EInOutError&) {
    SelectDriveOf(dirList_->directory());
  }
}

}  // namespace sonarel
