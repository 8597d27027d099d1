// Sonarel.INI through the window: the defaults without a file, the reading
// rules, the load that ends at its first failing step and what it leaves,
// the save at every close, and lines of others kept.
#include <QDir>
#include <QLineEdit>
#include <QTest>

#include "platform/IniFile.h"
#include "gui/widgets/DriveComboBox.h"
#include "tests/window/WindowTest.h"

using namespace sonarel;
using namespace sonarel::test;

namespace {

using Settings = WindowTest;

TEST(SettingsPath, ARootKeepsItsSingleSlash) {
  EXPECT_EQ(SettingsPathFor("/"), "/Sonarel.INI");
  EXPECT_EQ(SettingsPathFor("/opt/tools"), "/opt/tools/Sonarel.INI");
  EXPECT_EQ(SettingsPathFor("/opt/tools/"), "/opt/tools/Sonarel.INI");
}

TEST_F(Settings, LivesBesideTheExecutable) {
  TfrmMain w;  // not closed: the executable's own settings stay as they are
  EXPECT_EQ(w.IniPath, SettingsPathFor(QCoreApplication::applicationDirPath()));
}

TEST_F(Settings, WithoutAFileTheDefaultsApplyAndTheCloseWritesAllSevenKeys) {
  Open();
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

  frm->close();
  const std::string root = S(TDriveComboBox::DriveOf(h));
  EXPECT_EQ(ReadIni(),
            "[Setup]\nT1Enabled=1\nT2Enabled=1\nTrashold1=15000\nTrashold2=10000\n"
            "[Target]\nDrive=" + root + "\nDirectory=" + home + "\n"
            "[Source]\nDirectory=" + home + "\n");
}

TEST_F(Settings, ReadingRules) {
  struct Row {
    const char* ini;
    std::function<void(TfrmMain&)> check;
  };
  const Row rows[] = {
      {"[Setup]\nTrashold1=abc\n", [](TfrmMain& w) { EXPECT_EQ(w.SpinEdit1->value(), 15000); }},
      {"[Setup]\nTrashold1=0x10\n",
       [](TfrmMain& w) {
         EXPECT_EQ(w.SpinEdit1->text(), "16");
         EXPECT_EQ(w.TrackBar1->position(), 16);
       }},
      {"[Setup]\nTrashold2=-3\n",
       [](TfrmMain& w) {
         EXPECT_EQ(w.SpinEdit2->value(), -3);
         EXPECT_EQ(w.TrackBar2->position(), 0);
       }},
      {"[Setup]\nTrashold1=10000\nTrashold2=40000\n",  // 10000 is the text the window starts with
       [](TfrmMain& w) {
         EXPECT_EQ(w.TrackBar1->position(), 10000);
         EXPECT_EQ(w.TrackBar2->position(), 32767);
       }},
      {"[Setup]\nT1Enabled=0\nT2Enabled=2\n",
       [](TfrmMain& w) {
         EXPECT_FALSE(w.chbT1->isChecked());
         EXPECT_TRUE(w.chbT2->isChecked());
       }},
      {"[Setup]\nT1Enabled=\n", [](TfrmMain& w) { EXPECT_TRUE(w.chbT1->isChecked()); }},
      {"[setup]\ntrashold1=123\nT2ENABLED=0\n",
       [](TfrmMain& w) {
         EXPECT_EQ(w.SpinEdit1->value(), 123);
         EXPECT_FALSE(w.chbT2->isChecked());
       }},
      {"[Source]\nDirectory=\n", [](TfrmMain& w) { EXPECT_EQ(w.OpenDialog1.InitialDir, ""); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ini);
    WriteIni(r.ini);
    Reopen();
    r.check(*frm);
  }
}

// What a load that ends early leaves: the window as it was created.
void ExpectAsCreated(TfrmMain& w) {
  EXPECT_FALSE(w.chbT1->isChecked());
  EXPECT_FALSE(w.chbT2->isChecked());
  EXPECT_EQ(w.SpinEdit1->value(), 10000);
  EXPECT_EQ(w.SpinEdit2->value(), 10000);
  EXPECT_EQ(w.TrackBar1->position(), 0);
  EXPECT_EQ(w.TrackBar2->position(), 0);
  EXPECT_EQ(w.OpenDialog1.InitialDir, "");
}

TEST_F(Settings, ADeletedTargetDirectoryEndsTheLoadAndTheCloseStoresWhatIsLeft) {
  const std::string keys =
      "[Setup]\nT1Enabled=1\nT2Enabled=1\nTrashold1=123\nTrashold2=456\n[Source]\nDirectory=" + home + "\n";
  WriteIni("[Target]\nDirectory=" + scratch.File("deleted") + "\n" + keys);
  Open();
  ExpectAsCreated(*frm);
  EXPECT_EQ(frm->lPath->text(), " ");  // the directory list never moved
  const QString cwd = frm->DirectoryListBox1->directory();
  frm->close();
  const TIniFile ini(Q(iniPath));
  EXPECT_FALSE(ini.ReadBool("Setup", "T1Enabled", true));
  EXPECT_EQ(ini.ReadInteger("Setup", "Trashold1", 0), 10000);
  EXPECT_EQ(ini.ReadInteger("Setup", "Trashold2", 0), 10000);
  EXPECT_EQ(ini.ReadString("Target", "Directory", "absent"), cwd);
  EXPECT_EQ(ini.ReadString("Source", "Directory", "absent"), "");
}

TEST_F(Settings, AnEmptyOrUnmountedDriveEndsTheLoadBeforeAnyDirectory) {
  for (const std::string& drive : {std::string(""), scratch.File("")}) {
    SCOPED_TRACE(drive);
    WriteIni("[Target]\nDrive=" + drive + "\nDirectory=" + home + "\n[Setup]\nT1Enabled=1\n");
    Reopen();
    ExpectAsCreated(*frm);
    EXPECT_NE(frm->DirectoryListBox1->directory(), Q(home));
  }
}

TEST_F(Settings, LinesOfOthersStayThroughTheSave) {
  WriteIni(
      "; kept by hand\n"
      "[Setup]\n"
      "T1Enabled=0\n"
      "Colour = dark\n"
      "\n"
      "[Plugins]\n"
      "Trashold1=not ours\n");
  Open();
  frm->close();
  const std::string root = S(frm->DriveComboBox1->drive());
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
            "[Target]\n"
            "Drive=" + root + "\n"
            "Directory=" + home + "\n"
            "[Source]\n"
            "Directory=" + home + "\n");
}

TEST_F(Settings, AThresholdThatIsNotANumberIsStoredAsZero) {
  Open();
  frm->SpinEdit2->setText("twelve");
  frm->close();
  EXPECT_EQ(TIniFile(Q(iniPath)).ReadInteger("Setup", "Trashold2", -1), 0);
}

TEST_F(Settings, ASettingsFileThatCannotBeWrittenIsSilent) {
  // Root may write anywhere, so the settings directory is a regular file.
  ::rmdir(settingsDir.c_str());
  WriteFile(settingsDir, {});
  Open();
  EXPECT_TRUE(frm->chbT1->isChecked());  // nothing to read: the defaults
  frm->close();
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
  QTest::keyClick(frm->TrackBar1, Qt::Key_PageUp);  // 16000
  auto* clean = frm->DirectoryListBox1->findItems("Clean", Qt::MatchExactly).value(0);
  ASSERT_NE(clean, nullptr);
  frm->DirectoryListBox1->setCurrentItem(clean);
  QTest::keyClick(frm->DirectoryListBox1, Qt::Key_Return);
  Add({Q(home + "/Takes/one.wav")});
  frm->bClose->click();

  Reopen();
  EXPECT_FALSE(frm->chbT1->isChecked());
  EXPECT_TRUE(frm->chbT2->isChecked());
  EXPECT_EQ(frm->SpinEdit1->value(), 16000);
  EXPECT_EQ(frm->SpinEdit2->value(), -250);
  EXPECT_EQ(frm->TrackBar2->position(), 0);
  EXPECT_EQ(frm->DirectoryListBox1->directory(), Q(home + "/Clean"));
  EXPECT_EQ(frm->lPath->text(), Q(home + "/Clean"));
  EXPECT_EQ(frm->OpenDialog1.InitialDir, Q(home + "/Takes"));
}

}  // namespace
