/*
 * Shows the chosen directory as a flat list that looks like a tree: its parents from the root
 * down, then its subdirectories one level deeper. Each entry carries its full path and its depth
 * as item data; the delegate turns the depth into an indent, and Open hands the path to
 * setDirectory. A change of directory rebuilds the whole list through Fill, which deletes the old
 * items.
 */
#include "widgets/DirectoryListBox.h"

#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QStyledItemDelegate>
#include <cerrno>

#include "ByteFile.h"

namespace sonarel {

namespace {

constexpr int kIndent = 10;
constexpr int kItemHeight = 16;

// Indents each entry by its depth below the root.
class IndentDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem indented(option);
    indented.rect.adjust(kIndent * index.data(TDirectoryListBox::LevelRole).toInt(), 0, 0, 0);
    QStyledItemDelegate::paint(painter, indented, index);
  }
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // The width grows by the same indent that paint takes from the left.
    size.rwidth() += kIndent * index.data(TDirectoryListBox::LevelRole).toInt();
    size.setHeight(kItemHeight);
    return size;
  }
};

}  // namespace

TDirectoryListBox::TDirectoryListBox(QWidget* parent) : QListWidget(parent) {
  setItemDelegate(new IndentDelegate(this));
  setIconSize(QSize(12, 12));
  setUniformItemSizes(true);
  directory_ = QDir::cleanPath(QDir::currentPath());
  Fill();
  connect(this, &QListWidget::itemDoubleClicked, this, &TDirectoryListBox::Open);
}

void TDirectoryListBox::setDirectory(const QString& path) {
  // Cleaning makes paths such as "." or "sub/.." equal to directory_, so the next test catches
  // them.
  const QString target = QDir::cleanPath(QDir(directory_).absoluteFilePath(path));
  if (target == directory_) return;
  const QFileInfo info(target);
  if (!info.exists()) RaiseIoError(ENOENT, target.toStdString());
  if (!info.isDir()) RaiseIoError(ENOTDIR, target.toStdString());
  // Listing a directory needs the read permission, entering it the execute permission.
  if (!info.isExecutable() || !info.isReadable()) RaiseIoError(EACCES, target.toStdString());
  directory_ = target;
  Fill();
  // Comes last, so receivers find the new directory and the new list in place.
  emit Change();
}

void TDirectoryListBox::Fill() {
  clear();
  const QStyle* s = style();
  QStringList chain;
  // Walks up until a path is its own parent, putting each one in front so that the root ends up
  // first.
  for (QString p = directory_;; p = QFileInfo(p).path()) {
    chain.prepend(p);
    if (QDir(p).isRoot() || p == QFileInfo(p).path()) break;
  }
  // For /srv/audio the root gets level 0, srv 1, audio 2, and the subdirectories of audio all get
  // 3.
  int level = 0;
  QListWidgetItem* chosen = nullptr;
  for (const QString& p : chain) {
    const QString name = QDir(p).isRoot() ? p : QFileInfo(p).fileName();
    auto* item = new QListWidgetItem(s->standardIcon(QStyle::SP_DirOpenIcon), name, this);
    item->setData(PathRole, p);
    item->setData(LevelRole, level++);
    chosen = item;
  }
  const QStringList subdirectories =
      QDir(directory_)
          .entryList(QDir::Dirs | QDir::NoDotAndDotDot,
                     QDir::Name | QDir::IgnoreCase | QDir::LocaleAware);
  for (const QString& name : subdirectories) {
    auto* item = new QListWidgetItem(s->standardIcon(QStyle::SP_DirClosedIcon), name, this);
    item->setData(PathRole, QDir(directory_).filePath(name));
    item->setData(LevelRole, level);
  }
  setCurrentItem(chosen);
}

void TDirectoryListBox::Open(QListWidgetItem* item) {
  if (!item) return;
  try {
    // The path is passed as a copy of the item's data, because Fill deletes the item while
    // setDirectory runs.
    setDirectory(item->data(PathRole).toString());
  } catch (const EInOutError&) {
    Fill();  // the entry is gone or cannot be entered: show what is there now
  }
}

void TDirectoryListBox::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    Open(currentItem());
    return;
  }
  QListWidget::keyPressEvent(event);
}

}  // namespace sonarel
