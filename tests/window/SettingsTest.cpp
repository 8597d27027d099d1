// Sonarel.INI through the window: the defaults without a file, the reading
// rules, the load that ends at its first failing step and what it leaves,
// the save at every close, and lines of others kept.
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QTest>
#include <sys/inotify.h>
#include <unistd.h>

#include "IniFile.h"
#include "widgets/DriveComboBox.h"
#include "WindowTest.h"

using namespace sonarel;
using namespace sonarel::test;

namespace {

using Settings = WindowTest;

// How often a file was renamed onto `name` in `dir` while fn ran.
int RenamesOnto(const std::string& dir, const char* name, const std::function<void()>& fn) {
  // Non-blocking, so that the read loop below ends with -1 once the queue is empty instead of
  // waiting for a further event.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Moves away too: alone, like moves onto one name would merge into one event.
  EXPECT_GE(::inotify_add_watch(fd, dir.c_str(), IN_MOVED_FROM | IN_MOVED_TO), 0);
  // The kernel queues the events while fn runs, so it is enough to read them afterwards. The watch
  // has to stand before this call, or the renames would be missed.
  fn();
  int count = 0;
  // The buffer is read through inotify_event pointers, so it needs that type's alignment.
  alignas(inotify_event) char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    // One read can return several records of different lengths, so the position moves by each
    // record's own size and not by a fixed step.
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // The name is padded with null bytes up to len, and building the string from the pointer
      // stops at the first of them. A record for the name moved away carries IN_MOVED_FROM and is
      // not counted.
      if ((event->mask & IN_MOVED_TO) && event->len > 0 && std::string(event->name) == name)
        ++count;
      at += ssize_t(sizeof(inotify_event) + event->len);
    }
  }
  ::close(fd);
  return count;
}

// A plain join with a slash would turn the root into "//Sonarel.INI", and a trailing slash would
// be doubled in the same way.
TEST(SettingsPath, ARootKeepsItsSingleSlash) {
  EXPECT_EQ(SettingsPathFor("/"), "/Sonarel.INI");
  EXPECT_EQ(SettingsPathFor("/opt/tools"), "/opt/tools/Sonarel.INI");
  EXPECT_EQ(SettingsPathFor("/opt/tools/"), "/opt/tools/Sonarel.INI");
}

TEST_F(Settings, LivesBesideTheExecutable) {
  TfrmMain w;  // not closed: the executable's own settings stay as they are
  // The build's bin directory, as the system names the running program's.
  EXPECT_EQ(w.IniPath, QFileInfo(SONAREL_BIN_DIR).canonicalFilePath() + "/Sonarel.INI");
}

TEST_F(Settings, WithoutAFileTheDefaultsApplyAndTheCloseWritesEveryKey) {
  Open();
  // SetUp points HOME at this scratch directory, so the default places can be compared with a
  // known path.
  const QString h = Q(home);
  EXPECT_EQ(frm->DriveComboBox1->drive(), TDriveComboBox::DriveOf(h));
  EXPECT_EQ(frm->DirectoryListBox1->directory(), h);
  EXPECT_EQ(frm->lPath->text(), h);
  EXPECT_EQ(frm->OpenDialog1.InitialDir, h);
  EXPECT_TRUE(frm->chbT1->isChecked());
  EXPECT_TRUE(frm->chbT2->isChecked());
  EXPECT_EQ(frm->SpinEdit1->value(), 15000);
  EXPECT_EQ(frm->TrackBar1->position(), 15000);
  EXPECT_EQ(frm->SpinEdit2->value(), 10000);
  EXPECT_EQ(frm->TrackBar2->position(), 10000);
  EXPECT_FALSE(frm->chbT3->isChecked());
  EXPECT_EQ(frm->SpinEdit3->value(), kDeclickDefaultStrength);
  EXPECT_EQ(frm->TrackBar3->position(), kDeclickDefaultStrength);

  frm->close();
  const std::string root = S(TDriveComboBox::DriveOf(h));
  // The whole text is compared, which fixes the order of sections and keys and their spelling as
  // well as the values. A key added to the save has to be added here too.
  EXPECT_EQ(ReadIni(),
            "[Setup]\nT1Enabled=1\nT2Enabled=1\nTrashold1=15000\nTrashold2=10000\n"
            "[Target]\nDrive=" +
                root + "\nDirectory=" + home +
                "\n"
                "[Source]\nDirectory=" +
                home +
                "\n"
                "[Declick]\nEnabled=0\nStrength=" +
                std::to_string(kDeclickDefaultStrength) +
                "\n"
                "[Decrackle]\nEnabled=0\nStrength=" +
                std::to_string(kDecrackleDefaultStrength) + "\n");
}

TEST_F(Settings, ReadingRules) {
  struct Row {
    const char* ini;
    std::function<void(TfrmMain&)> check;
  };
  // An empty value does not mean the same for each key: an empty T1Enabled falls back to its
  // default, on, while an empty source Directory, bare or as a pair of quotes, is taken as the
  // empty text and does not become the home directory.
  const Row rows[] = {
      {"[Setup]\nTrashold1=abc\n", [](TfrmMain& w) { EXPECT_EQ(w.SpinEdit1->value(), 15000); }},
      {"[Setup]\nTrashold1=0x10\n",
       [](TfrmMain& w) {
         // The hexadecimal 0x10 is taken as a number and shown again in decimal, so the text is
         // compared here and not just the value.
         EXPECT_EQ(w.SpinEdit1->text(), "16");
         EXPECT_EQ(w.TrackBar1->position(), 16);
       }},
      {"[Setup]\nTrashold2=-3\n",
       [](TfrmMain& w) {
         // The edit keeps a negative number as it is, while its track bar stops at its lower end,
         // 0. The two may therefore differ after a load.
         EXPECT_EQ(w.SpinEdit2->value(), -3);
         EXPECT_EQ(w.TrackBar2->position(), 0);
       }},
      {"[Setup]\nTrashold1=10000\nTrashold2=40000\n",  // 10000 is the text the window starts with
       [](TfrmMain& w) {
         // The bar has to be placed even when the stored number equals the text already in the
         // edit, as 10000 does here. The other bar stops at its upper end, 32767, for a stored
         // 40000.
         EXPECT_EQ(w.TrackBar1->position(), 10000);
         EXPECT_EQ(w.TrackBar2->position(), 32767);
       }},
      {"[Setup]\nT1Enabled=0\nT2Enabled=2\n",
       [](TfrmMain& w) {
         // Flags are read as numbers: 0 is off, and 2 counts as on just as 1 does.
         EXPECT_FALSE(w.chbT1->isChecked());
         EXPECT_TRUE(w.chbT2->isChecked());
       }},
      {"[Setup]\nT1Enabled=\n", [](TfrmMain& w) { EXPECT_TRUE(w.chbT1->isChecked()); }},
      {"[setup]\ntrashold1=123\nT2ENABLED=0\n",
       [](TfrmMain& w) {
         // Section and key names match without regard to case.
         EXPECT_EQ(w.SpinEdit1->value(), 123);
         EXPECT_FALSE(w.chbT2->isChecked());
       }},
      {"[Source]\nDirectory=\n", [](TfrmMain& w) { EXPECT_EQ(w.OpenDialog1.InitialDir, ""); }},
      {"[Source]\nDirectory=\"\"\n", [](TfrmMain& w) { EXPECT_EQ(w.OpenDialog1.InitialDir, ""); }},
      {"[declick]\nENABLED=1\nstrength=0x10\n",
       [](TfrmMain& w) {
         EXPECT_TRUE(w.chbT3->isChecked());
         EXPECT_EQ(w.SpinEdit3->value(), 16);
         EXPECT_EQ(w.TrackBar3->position(), 16);
       }},
      {"[Declick]\nEnabled=2\nStrength=100\n",
       [](TfrmMain& w) {
         EXPECT_TRUE(w.chbT3->isChecked());
         // 100 is the highest strength taken as stored; 101, in a row below, is refused.
         EXPECT_EQ(w.SpinEdit3->value(), 100);
       }},
      {"[Declick]\nEnabled=abc\nStrength=1\n",  // not a number: the default, off
       [](TfrmMain& w) {
         EXPECT_FALSE(w.chbT3->isChecked());
         // 1 is the lowest strength accepted, as the rows with 0 and -7 show.
         EXPECT_EQ(w.SpinEdit3->value(), 1);
       }},
      {"[Declick]\nEnabled=0\nStrength=101\n",
       [](TfrmMain& w) {
         // A strength out of range is replaced by the default and not moved to the nearest limit:
         // 101 does not become 100. The flag beside it is read on its own and still applies.
         EXPECT_FALSE(w.chbT3->isChecked());
         EXPECT_EQ(w.SpinEdit3->value(), kDeclickDefaultStrength);
         EXPECT_EQ(w.TrackBar3->position(), kDeclickDefaultStrength);
       }},
      {"[Declick]\nStrength=0\n",
       [](TfrmMain& w) { EXPECT_EQ(w.SpinEdit3->value(), kDeclickDefaultStrength); }},
      {"[Declick]\nStrength=-7\n",
       [](TfrmMain& w) { EXPECT_EQ(w.SpinEdit3->value(), kDeclickDefaultStrength); }},
      {"[Declick]\nStrength=strong\n",
       [](TfrmMain& w) { EXPECT_EQ(w.SpinEdit3->value(), kDeclickDefaultStrength); }},
      {"[decrackle]\nENABLED=1\nstrength=70\n",
       [](TfrmMain& w) {
         // Declick and Decrackle have sections of their own, so switching one on leaves the other
         // at its default, off.
         EXPECT_TRUE(w.chbT4->isChecked());
         EXPECT_FALSE(w.chbT3->isChecked());
         EXPECT_EQ(w.SpinEdit4->value(), 70);
         EXPECT_EQ(w.TrackBar4->position(), 70);
       }},
      {"[Decrackle]\nEnabled=0\nStrength=101\n",
       [](TfrmMain& w) {
         EXPECT_FALSE(w.chbT4->isChecked());
         EXPECT_EQ(w.SpinEdit4->value(), kDecrackleDefaultStrength);
         EXPECT_EQ(w.TrackBar4->position(), kDecrackleDefaultStrength);
       }},
  };
  // The row is written while the window of the row before still exists, and Reopen destroys that
  // window without close(). This works because the save belongs to the close; a save on
  // destruction would overwrite the row's text.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ini);
    WriteIni(r.ini);
    Reopen();
    r.check(*frm);
  }
}

// An unplugged disk: its drive, a target directory on it and a source
// directory on it cannot be entered. Each is read as absent, every other key
// is applied, and an unchanged close stores the three texts as they were.
TEST_F(Settings, PlacesThatCannotBeEnteredKeepTheOtherKeysAndTheirOwnText) {
  const std::string disk = scratch.File("usb");  // no mounted file system's root
  // Each key is present, in the order the save uses, and the numbers differ from the defaults. The
  // text can so be compared byte for byte after the close, and a value that fell back to its
  // default would show.
  const std::string stored =
      "[Setup]\nT1Enabled=0\nT2Enabled=0\nTrashold1=123\nTrashold2=456\n"
      "[Target]\nDrive=" +
      disk + "\nDirectory=" + disk +
      "/Clean\n"
      "[Source]\nDirectory=" +
      disk +
      "/Takes\n"
      "[Declick]\nEnabled=1\nStrength=77\n"
      "[Decrackle]\nEnabled=1\nStrength=33\n";
  WriteIni(stored);
  Open();
  EXPECT_FALSE(frm->chbT1->isChecked());
  EXPECT_FALSE(frm->chbT2->isChecked());
  EXPECT_EQ(frm->SpinEdit1->value(), 123);
  EXPECT_EQ(frm->TrackBar1->position(), 123);
  EXPECT_EQ(frm->SpinEdit2->value(), 456);
  // With the drive and both directories out of reach, the window shows the same places as it does
  // without a file.
  EXPECT_EQ(frm->DriveComboBox1->drive(), TDriveComboBox::DriveOf(Q(home)));
  EXPECT_EQ(frm->DirectoryListBox1->directory(), Q(home));
  EXPECT_EQ(frm->lPath->text(), Q(home));
  EXPECT_EQ(frm->OpenDialog1.InitialDir, Q(home));
  frm->close();
  // The window showed the home directory, yet the file keeps the paths on the missing disk, so
  // they apply again once the disk is back.
  EXPECT_EQ(ReadIni(), stored);

  // Each key on its own: a present drive does not save a missing directory.
  WriteIni("[Target]\nDrive=/\nDirectory=" + scratch.File("deleted") + "\n[Setup]\nTrashold1=77\n");
  // The first window was closed before the new text was written, so its save cannot overwrite this
  // file.
  Reopen();
  EXPECT_EQ(frm->DirectoryListBox1->directory(), Q(home));
  EXPECT_EQ(frm->SpinEdit1->value(), 77);
  // T1Enabled is absent from this second file, so it is back at its default and takes nothing from
  // the first one.
  EXPECT_TRUE(frm->chbT1->isChecked());
}

TEST_F(Settings, ChoosingAnewReplacesTheTextsOfPlacesThatCouldNotBeEntered) {
  // Both directories are made before the window opens, so that the directory list finds Clean when
  // it is filled.
  QDir(Q(home)).mkpath("Clean");
  QDir(Q(home)).mkpath("Takes");
  const std::string disk = scratch.File("usb");
  WriteIni("[Target]\nDrive=" + disk + "\nDirectory=" + disk +
           "/Clean\n[Source]\nDirectory=" + disk + "/Takes\n");
  Open();
  frm->show();
  // The stored target cannot be entered, so the list stands at the home directory and shows its
  // subdirectories.
  auto* clean = frm->DirectoryListBox1->findItems("Clean", Qt::MatchExactly).value(0);
  ASSERT_NE(clean, nullptr);
  frm->DirectoryListBox1->setCurrentItem(clean);
  QTest::keyClick(frm->DirectoryListBox1, Qt::Key_Return);
  // No one.wav is created: the directory of the name chosen in the dialog is enough to set the
  // source directory.
  Add({Q(home + "/Takes/one.wav")});
  frm->close();
  const TIniFile ini(Q(iniPath));
  // Only a directory was chosen, but the drive's stored text is replaced along with it, since the
  // drive now belongs to a chosen place.
  EXPECT_EQ(ini.ReadString("Target", "Drive", ""), TDriveComboBox::DriveOf(Q(home)));
  EXPECT_EQ(ini.ReadString("Target", "Directory", ""), Q(home + "/Clean"));
  EXPECT_EQ(ini.ReadString("Source", "Directory", ""), Q(home + "/Takes"));
}

TEST_F(Settings, AnEmptyDriveReadsAsAbsent) {
  WriteIni("[Target]\nDrive=\nDirectory=" + home + "\n[Setup]\nT1Enabled=0\n");
  Open();
  EXPECT_EQ(frm->DirectoryListBox1->directory(), Q(home));
  // The flag comes after the empty drive in the file and differs from its default, so it shows
  // that the load went on.
  EXPECT_FALSE(frm->chbT1->isChecked());
  EXPECT_EQ(frm->SpinEdit1->value(), 15000);
}

// Three things are at stake: foreign lines, the spelling and place of keys already there, and the
// places where missing keys go.
TEST_F(Settings, LinesOfOthersStayThroughTheSave) {
  WriteIni(
      "; kept by hand\n"
      "[Setup]\n"
      "T1Enabled=0\n"
      "Colour = dark\n"
      "\n"
      "[Plugins]\n"
      "Trashold1=not ours\n"
      "[DECLICK]\n"
      "strength=30\n"
      "Colour = red\n");
  Open();
  frm->close();
  const std::string root = S(frm->DriveComboBox1->drive());
  // Missing keys join the end of their section, ahead of a blank line that closes it: T2Enabled
  // follows "Colour = dark". Missing sections go to the end of the file. [DECLICK] is recognised
  // as Declick and keeps its spelling, and the key of the same name under [Plugins] is left alone.
  EXPECT_EQ(ReadIni(),
            "; kept by hand\n"
            "[Setup]\n"
            "T1Enabled=0\n"
            "Colour = dark\n"
            "T2Enabled=1\n"
            "Trashold1=15000\n"
            "Trashold2=10000\n"
            "\n"
            "[Plugins]\n"
            "Trashold1=not ours\n"
            "[DECLICK]\n"
            "strength=30\n"
            "Colour = red\n"
            "Enabled=0\n"
            "[Target]\n"
            "Drive=" +
                root +
                "\n"
                "Directory=" +
                home +
                "\n"
                "[Source]\n"
                "Directory=" +
                home +
                "\n"
                "[Decrackle]\n"
                "Enabled=0\n"
                "Strength=" +
                std::to_string(kDecrackleDefaultStrength) + "\n");
}

TEST_F(Settings, AThresholdThatIsNotANumberIsStoredAsTheLastNumberItHeld) {
  Open();
  frm->show();
  auto* edit = frm->SpinEdit2->findChild<QLineEdit*>();
  // With the old text selected, the first key typed replaces it; otherwise the digits would be
  // added to 10000.
  edit->selectAll();
  QTest::keyClicks(edit, "12");
  // The text passes through "12" on its way to "12,000". The comma ends its being a number, so 12
  // is the last one held.
  QTest::keyClicks(edit, ",000");
  frm->SpinEdit1->setText("");
  frm->close();
  const TIniFile ini(Q(iniPath));
  // The fallback of -1 differs from each expected value, so a key that is missing or holds no
  // number fails the test.
  EXPECT_EQ(ini.ReadInteger("Setup", "Trashold2", -1), 12);
  EXPECT_EQ(ini.ReadInteger("Setup", "Trashold1", -1), 15000);
}

TEST_F(Settings, TheSaveReplacesTheFileOnceWithEveryKey) {
  WriteIni("[Setup]\nT1Enabled=0\n; kept\n");
  Open();
  frm->chbT1->click();  // on
  // One rename means that all changed keys reach the file together. A save that replaced the file
  // key by key would count several.
  EXPECT_EQ(RenamesOnto(settingsDir, "Sonarel.INI", [&] { frm->close(); }), 1);
  const TIniFile ini(Q(iniPath));
  EXPECT_TRUE(ini.ReadBool("Setup", "T1Enabled", false));
  // This key was not in the file before, so the single replacement has to have brought it.
  EXPECT_EQ(ini.ReadInteger("Declick", "Strength", -1), kDeclickDefaultStrength);
}

// A directory whose name has a line break has no form in the file: its key
// keeps what was stored, and the keys after it are saved all the same.
TEST_F(Settings, APlaceTheFileCannotHoldKeepsItsKeyAndTheOthersAreSaved) {
  // Values take one line each, so the text after the break would be read as a line of its own.
  const std::string odd = "Take\nTwo";
  QDir(Q(home)).mkpath("Clean");
  QDir(Q(home)).mkpath(Q(odd));
  WriteFile(home + "/" + odd + "/one.wav", {});
  const std::string root = S(TDriveComboBox::DriveOf(Q(home)));
  const std::string stored =
      "[Setup]\nT1Enabled=1\nT2Enabled=1\nTrashold1=15000\nTrashold2=10000\n"
      "[Target]\nDrive=" +
      root + "\nDirectory=" + home +
      "/Clean\n"
      "[Source]\nDirectory=" +
      home +
      "/Clean\n"
      "[Declick]\nEnabled=1\nStrength=80\n"
      "[Decrackle]\nEnabled=0\nStrength=50\n";
  WriteIni(stored);
  Open();
  frm->show();
  // The window starts in Clean, and the list also holds the directories above it. Entering the one
  // named like the home directory goes up a level, where the odd name is listed.
  auto* up =
      frm->DirectoryListBox1->findItems(QFileInfo(Q(home)).fileName(), Qt::MatchExactly).value(0);
  ASSERT_NE(up, nullptr);
  frm->DirectoryListBox1->setCurrentItem(up);
  QTest::keyClick(frm->DirectoryListBox1, Qt::Key_Return);
  auto* takes = frm->DirectoryListBox1->findItems(Q(odd), Qt::MatchExactly).value(0);
  ASSERT_NE(takes, nullptr);
  frm->DirectoryListBox1->setCurrentItem(takes);
  QTest::keyClick(frm->DirectoryListBox1, Qt::Key_Return);
  // Without this check, a failed move would leave the target at Clean, and the comparison after
  // the close would pass for the wrong reason.
  ASSERT_EQ(frm->DirectoryListBox1->directory(), Q(home + "/" + odd));
  Add({Q(home + "/" + odd + "/one.wav")});
  // This flag is stored after the two directories and the level filter's before them, so the two
  // clicks test the save on both sides of the keys it has to leave out.
  frm->chbT3->click();  // Declick off
  frm->chbT1->click();  // level filter off
  frm->close();
  // Just the two flags differ from the stored text. Both directories still read Clean, though the
  // window stood in the odd one at the close.
  EXPECT_EQ(ReadIni(),
            "[Setup]\nT1Enabled=0\nT2Enabled=1\nTrashold1=15000\nTrashold2=10000\n"
            "[Target]\nDrive=" +
                root + "\nDirectory=" + home +
                "/Clean\n"
                "[Source]\nDirectory=" +
                home +
                "/Clean\n"
                "[Declick]\nEnabled=0\nStrength=80\n"
                "[Decrackle]\nEnabled=0\nStrength=50\n");

  Reopen();
  EXPECT_FALSE(frm->chbT3->isChecked());
  EXPECT_FALSE(frm->chbT1->isChecked());
  EXPECT_EQ(frm->DirectoryListBox1->directory(), Q(home + "/Clean"));
}

TEST_F(Settings, ASettingsFileThatCannotBeWrittenIsSilent) {
  // Root may write anywhere, so the settings directory is a regular file.
  ::rmdir(settingsDir.c_str());
  // With a regular file in the directory's place, no path below it can be opened or created,
  // whatever the user's rights.
  WriteFile(settingsDir, {});
  Open();
  EXPECT_TRUE(frm->chbT1->isChecked());  // nothing to read: the defaults
  frm->close();
  // The failed save does not hold the window open.
  EXPECT_FALSE(frm->isVisible());
  EXPECT_TRUE(ReadFile(settingsDir).empty());
}

TEST_F(Settings, WhatTheUserLeftIsThereAtTheNextStart) {
  QDir(Q(home)).mkpath("Clean");
  QDir(Q(home)).mkpath("Takes");
  Open();
  frm->show();
  frm->chbT1->click();  // off
  auto* edit = frm->SpinEdit2->findChild<QLineEdit*>();
  edit->selectAll();
  QTest::keyClicks(edit, "-250");
  // One page is 1000, so the bar goes from the default 15000 to 16000. The edit is not touched,
  // but has to follow the bar, as its value after the restart shows.
  QTest::keyClick(frm->TrackBar1, Qt::Key_PageUp);  // 16000
  auto* clean = frm->DirectoryListBox1->findItems("Clean", Qt::MatchExactly).value(0);
  ASSERT_NE(clean, nullptr);
  frm->DirectoryListBox1->setCurrentItem(clean);
  QTest::keyClick(frm->DirectoryListBox1, Qt::Key_Return);
  Add({Q(home + "/Takes/one.wav")});
  // Leaves by the window's own button, where the other tests call close(); both ways have to save.
  frm->bClose->click();

  Reopen();
  EXPECT_FALSE(frm->chbT1->isChecked());
  EXPECT_TRUE(frm->chbT2->isChecked());
  EXPECT_EQ(frm->SpinEdit1->value(), 16000);
  EXPECT_EQ(frm->SpinEdit2->value(), -250);
  // The bar cannot show -250 and rests at 0, but the edit's number is the one that was stored.
  EXPECT_EQ(frm->TrackBar2->position(), 0);
  EXPECT_EQ(frm->DirectoryListBox1->directory(), Q(home + "/Clean"));
  EXPECT_EQ(frm->lPath->text(), Q(home + "/Clean"));
  EXPECT_EQ(frm->OpenDialog1.InitialDir, Q(home + "/Takes"));
}

}  // namespace
