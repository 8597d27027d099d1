// The widget classes on their own: the spin edit's text as authority, the
// track bar's silent clamping, and the directory list linked to the drive
// selector.
#include <QDir>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ByteFile.h"
#include "widgets/DirectoryListBox.h"
#include "widgets/DriveComboBox.h"
#include "widgets/SpinEdit.h"
#include "widgets/TrackBar.h"
#include "WindowTest.h"

using namespace sonarel;
using namespace sonarel::test;

namespace {

QLineEdit* EditOf(TSpinEdit* spin) { return spin->findChild<QLineEdit*>(); }

TEST(SpinEdit, TheTextIsTheAuthorityAndIsNeverRewritten) {
  struct Row {
    const char* typed;
    int32_t value;
  };
  for (Row r :
       {Row{"40000", 40000}, Row{"-5", -5}, Row{"", 0}, Row{"-", 0}, Row{"abc", 0},
        Row{"2147483648", 0}, Row{"-2147483648", INT32_MIN}, Row{"007", 7}, Row{" +12 ", 12},
        Row{"12,000", 0}, Row{"12 000", 0}, Row{"0x10", 0}, Row{"+-1", 0}}) {
    SCOPED_TRACE(r.typed);
    QWidget window;
    auto* spin = new TSpinEdit(&window);
    auto* other = new QLineEdit(&window);
    window.show();
    spin->setFocus();
    EditOf(spin)->selectAll();
    QTest::keyClick(EditOf(spin), Qt::Key_Backspace);
    QTest::keyClicks(EditOf(spin), r.typed);
    other->setFocus();  // leaving the field must not correct it
    QTest::keyClick(spin, Qt::Key_Return);
    EXPECT_EQ(spin->text(), r.typed);
    EXPECT_EQ(spin->value(), r.value);
  }
}

TEST(SpinEdit, ChangeIsRaisedForEveryRealChangeOfTheText) {
  TSpinEdit spin;
  spin.setValue(10000);
  QSignalSpy changes(&spin, &TSpinEdit::Change);
  spin.setValue(10000);
  spin.setText("10000");
  EXPECT_EQ(changes.count(), 0);
  spin.setValue(12);
  QTest::keyClick(EditOf(&spin), Qt::Key_End);
  QTest::keyClick(EditOf(&spin), Qt::Key_3);
  EXPECT_EQ(changes.count(), 2);
  EXPECT_EQ(spin.value(), 123);
}

TEST(SpinEdit, StepsByOneWithoutBoundsUpToTheEndsOfTheRange) {
  TSpinEdit spin;
  spin.setValue(32767);
  QTest::keyClick(&spin, Qt::Key_Up);
  EXPECT_EQ(spin.value(), 32768);
  spin.setValue(0);
  QTest::keyClick(&spin, Qt::Key_Down);
  EXPECT_EQ(spin.value(), -1);
  spin.setValue(INT32_MAX);
  spin.stepBy(1);
  EXPECT_EQ(spin.value(), INT32_MAX);
  spin.setText("abc");
  spin.stepBy(1);
  EXPECT_EQ(spin.text(), "1");
}

// Declick's strength is a spin edit with bounds: keystrokes that would
// leave 1..100 are refused, and a field left empty shows its last number
// again when Enter is pressed or the focus leaves.
using StrengthField = WindowTest;

TEST_F(StrengthField, TakesNothingOutsideItsBounds) {
  struct Row {
    const char* typed;
    const char* shown;  // as typed, less what was refused
    int32_t value;
    const char* left;  // after the focus has left
  };
  Open();
  frm->show();
  frm->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(frm.get()));
  TSpinEdit* spin = frm->SpinEdit3;
  EXPECT_EQ(spin->minimum(), 1);
  EXPECT_EQ(spin->maximum(), 100);
  for (Row r : {Row{"75", "75", 75, "75"}, Row{"150", "15", 15, "15"},
                Row{"100", "100", 100, "100"}, Row{"0", "", 50, "50"}, Row{"-5", "5", 5, "5"},
                Row{"abc", "", 50, "50"}, Row{"", "", 50, "50"}, Row{"1000", "100", 100, "100"}}) {
    SCOPED_TRACE(r.typed);
    spin->setValue(50);
    spin->setFocus();
    EditOf(spin)->selectAll();
    QTest::keyClick(EditOf(spin), Qt::Key_Backspace);
    QTest::keyClicks(EditOf(spin), r.typed);
    EXPECT_EQ(spin->text(), r.shown);
    EXPECT_EQ(spin->value(), r.value);
    EXPECT_EQ(frm->TrackBar3->position(), r.value);
    EXPECT_TRUE(spin->toolTip().isEmpty());  // never flagged: it mends itself
    frm->bClose->setFocus();
    EXPECT_EQ(spin->text(), r.left);
  }
  spin->setValue(64);
  spin->setFocus();
  EditOf(spin)->clear();
  QTest::keyClick(EditOf(spin), Qt::Key_Return);
  EXPECT_EQ(spin->text(), "64");

  spin->setValue(500);
  EXPECT_EQ(spin->text(), "100");
  QTest::keyClick(spin, Qt::Key_Up);
  EXPECT_EQ(spin->value(), 100);
  spin->setValue(-3);
  EXPECT_EQ(spin->text(), "1");
  QTest::keyClick(spin, Qt::Key_Down);
  EXPECT_EQ(spin->value(), 1);
  QTest::keyClick(spin, Qt::Key_PageUp);
  EXPECT_EQ(spin->value(), 11);
}

TEST(TrackBar, CodeClampsSilentlyAndUserMovesRaiseChange) {
  TTrackBar bar;
  QSignalSpy changes(&bar, &TTrackBar::Change);
  bar.setPosition(40000);
  EXPECT_EQ(bar.position(), 32767);
  bar.setPosition(-5);
  EXPECT_EQ(bar.position(), 0);
  EXPECT_EQ(changes.count(), 0);
  QTest::keyClick(&bar, Qt::Key_Right);
  EXPECT_EQ(bar.position(), 1000);
  QTest::keyClick(&bar, Qt::Key_PageUp);
  EXPECT_EQ(bar.position(), 2000);
  bar.setSliderPosition(12345);  // what a drag does
  EXPECT_EQ(changes.count(), 3);
  EXPECT_EQ(bar.tickInterval(), 1000);
  EXPECT_EQ(bar.tickPosition(), QSlider::TicksBelow);
}

class DirectoryList : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"rec", "rec/b-side", "rec/A-side", "rec/A-side/deep"})
      ASSERT_EQ(::mkdir(scratch.File(d).c_str(), 0755), 0);
    list.setDirectory(Q(scratch.File("rec")));
  }
  QStringList Entries() const {
    QStringList texts;
    for (int i = 0; i < list.count(); ++i)
      texts << QString(list.item(i)->data(TDirectoryListBox::LevelRole).toInt(), u' ') +
                   list.item(i)->text();
    return texts;
  }
  QListWidgetItem* Entry(const QString& text) const {
    return list.findItems(text, Qt::MatchExactly).value(0);
  }
  ScratchDir scratch;
  TDirectoryListBox list;
};

TEST_F(DirectoryList, ShowsTheParentsAndTheSubdirectoriesIndented) {
  QStringList expected;
  int depth = 0;
  for (const QString& part : Q(scratch.File("rec")).split(u'/', Qt::SkipEmptyParts)) {
    if (depth == 0) expected << "/";
    expected << QString(++depth, u' ') + part;
  }
  expected << QString(depth + 1, u' ') + "A-side" << QString(depth + 1, u' ') + "b-side";
  EXPECT_EQ(Entries(), expected);
  EXPECT_EQ(list.currentItem()->text(), "rec");
}

TEST_F(DirectoryList, DoubleClickOrEnterChoosesAnEntry) {
  QSignalSpy changes(&list, &TDirectoryListBox::Change);
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  QListWidgetItem* aSide = Entry("A-side");
  const QPoint at = list.visualItemRect(aSide).center();
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, at);
  EXPECT_EQ(list.directory(), Q(scratch.File("rec")));  // one click only moves the highlight
  QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, at);
  EXPECT_EQ(list.directory(), Q(scratch.File("rec/A-side")));
  list.setCurrentItem(Entry("rec"));
  QTest::keyClick(&list, Qt::Key_Return);
  EXPECT_EQ(list.directory(), Q(scratch.File("rec")));
  list.setCurrentItem(Entry("b-side"));  // moving the highlight chooses nothing
  EXPECT_EQ(changes.count(), 2);
}

TEST_F(DirectoryList, ADirectoryThatCannotBeEnteredChangesNothing) {
  QSignalSpy changes(&list, &TDirectoryListBox::Change);
  WriteFile(scratch.File("rec/file.wav"), {});
  EXPECT_THROW(list.setDirectory(Q(scratch.File("gone"))), EInOutError);
  EXPECT_THROW(list.setDirectory(Q(scratch.File("rec/file.wav"))), EInOutError);
  list.setDirectory(Q(scratch.File("rec") + "/"));  // the chosen one, spelled differently
  list.setDirectory(QString());
  EXPECT_EQ(changes.count(), 0);
  EXPECT_EQ(list.directory(), Q(scratch.File("rec")));
  // An entry deleted behind the list's back: choosing it shows what is there now.
  QListWidgetItem* bSide = Entry("b-side");
  ASSERT_EQ(::rmdir(scratch.File("rec/b-side").c_str()), 0);
  list.setCurrentItem(bSide);
  QTest::keyClick(&list, Qt::Key_Return);
  EXPECT_EQ(list.directory(), Q(scratch.File("rec")));
  EXPECT_EQ(Entry("b-side"), nullptr);
}

TEST_F(DirectoryList, TheLinkedDriveSelectorFollowsAndLeads) {
  TDriveComboBox drives;
  drives.setDirList(&list);
  const QString root = TDriveComboBox::DriveOf(Q(scratch.File("rec")));
  EXPECT_EQ(drives.drive(), root);
  EXPECT_GE(drives.findData(QDir::rootPath()), 0);  // every machine has "/"
  // Choosing the drive that is selected moves nothing; a root that is not
  // mounted, or none, raises and changes nothing.
  QSignalSpy changes(&list, &TDirectoryListBox::Change);
  drives.setDrive(root);
  EXPECT_THROW(drives.setDrive(Q(scratch.File("rec"))), EInOutError);
  EXPECT_THROW(drives.setDrive(QString()), EInOutError);
  EXPECT_EQ(changes.count(), 0);
  EXPECT_EQ(list.directory(), Q(scratch.File("rec")));
  EXPECT_EQ(drives.drive(), root);
}

}  // namespace

namespace {

// Two drives of the test's own: the machine's root and a scratch directory
// standing for a second mounted file system.
class TwoDrives : public DirectoryList {
 protected:
  void SetUp() override {
    DirectoryList::SetUp();
    saved = TDriveComboBox::System;
    second = Q(scratch.File("rec/A-side"));
    TDriveComboBox::System = {
        [this] {
          return QStringList{"/", second};
        },
        [this](const QString& path) {
          return path == second || path.startsWith(second + "/") ? second : QString("/");
        },
    };
  }
  void TearDown() override { TDriveComboBox::System = saved; }
  TDriveComboBox::Volumes saved;
  QString second;
};

TEST_F(TwoDrives, ADriveOpensAtItsRootFirstAndThenWhereItWasLeft) {
  TDriveComboBox drives;
  drives.setDirList(&list);
  EXPECT_EQ(drives.drive(), "/");
  ASSERT_EQ(drives.count(), 2);

  // The user picks the second drive with the keyboard: its root, the first time.
  QTest::keyClick(&drives, Qt::Key_Down);
  EXPECT_EQ(drives.drive(), second);
  EXPECT_EQ(list.directory(), second);
  // A directory chosen on it becomes its current directory.
  list.setDirectory(second + "/deep");
  EXPECT_EQ(drives.drive(), second);

  // Back on the first drive, the list returns to where it was left there;
  // then the second drive opens at its own current directory.
  drives.setDrive("/");
  EXPECT_EQ(list.directory(), Q(scratch.File("rec")));
  drives.setDrive(second);
  EXPECT_EQ(list.directory(), second + "/deep");

  // A directory on the other drive moves the selection to that drive.
  list.setDirectory(Q(scratch.File("rec/b-side")));
  EXPECT_EQ(drives.drive(), "/");
}

}  // namespace
