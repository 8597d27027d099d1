// What the user sees when things go wrong, and that nothing is lost: a
// settings file of garbage, with a line of a megabyte, or one that cannot
// be read; a full disk and a source that is a directory in a run.
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

#include "WindowTest.h"

using namespace sonarel;
using namespace sonarel::test;

namespace {

using Faults = WindowTest;

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

void ExpectDefaults(TfrmMain& w, const std::string& home) {
  EXPECT_TRUE(w.chbT1->isChecked());
  EXPECT_TRUE(w.chbT2->isChecked());
  EXPECT_EQ(w.SpinEdit1->value(), 15000);
  EXPECT_EQ(w.SpinEdit2->value(), 10000);
  EXPECT_EQ(w.DirectoryListBox1->directory(), Q(home));
}

TEST_F(Faults, ASettingsFileOfGarbageGivesTheDefaultsAndSurvivesTheSave) {
  Bytes garbage = Pattern(64 * 1024, 7);
  for (auto& b : garbage)
    if (b == '[') b = '{';  // no section of ours by chance
  WriteFile(iniPath, garbage);
  Open();
  ExpectDefaults(*frm, home);
  frm->close();
  EXPECT_TRUE(StartsWith(ReadIni(), std::string(garbage.begin(), garbage.end())));
  EXPECT_NE(ReadIni().find("[Setup]\nT1Enabled=1\n"), std::string::npos);
}

TEST_F(Faults, ALongLineIsKeptAndALongValueIsCutAndRejected) {
  // Half a megabyte each, so that the file stays within what is read.
  const std::string note = "Note=" + std::string(1 << 19, 'x');
  WriteIni("[Setup]\nT1Enabled=0\n" + note +
           "\nTrashold1=123\nTrashold2=" + std::string((1 << 19) - 100, '1') + "\n");
  Open();
  EXPECT_FALSE(frm->chbT1->isChecked());
  EXPECT_EQ(frm->SpinEdit1->value(), 123);
  EXPECT_EQ(frm->SpinEdit2->value(), 10000);  // its first 1023 digits are out of range
  frm->close();
  const std::string after = ReadIni();
  EXPECT_NE(after.find("\n" + note + "\n"), std::string::npos);
  EXPECT_NE(after.find("\nTrashold2=10000\n"), std::string::npos);
}

TEST_F(Faults, ASettingsFileThatCannotBeReadGivesTheDefaultsAndStays) {
  // Root reads any file, so the settings file is a directory.
  ASSERT_EQ(::mkdir(iniPath.c_str(), 0755), 0);
  Open();
  ExpectDefaults(*frm, home);
  frm->close();
  EXPECT_FALSE(frm->isVisible());
  struct stat st {};
  ASSERT_EQ(::stat(iniPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// None of these may hang the start or fill the memory; each is passed over
// and left as it was.
TEST_F(Faults, ASettingsFileThatIsNoRegularFileOfAtMostAMegabyteIsPassedOverAndKept) {
  const std::string settings = "[Setup]\nT1Enabled=0\nTrashold1=123\n";
  const std::string big = settings + std::string((1 << 20) + 1 - settings.size(), ';');
  struct Row {
    const char* name;
    std::function<void()> make;
    bool read;  // whether the settings in it apply
  };
  const Row rows[] = {
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(iniPath.c_str(), 0644), 0); }, false},
      {"a link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", iniPath.c_str()), 0); },
       false},
      {"a file one byte over a megabyte", [&] { WriteIni(big); }, false},
      {"a file of a megabyte", [&] { WriteIni(big.substr(0, 1 << 20)); }, true},
      {"a link to a settings file",
       [&] {
         WriteFile(scratch.File("real.ini"), Bytes(settings.begin(), settings.end()));
         ASSERT_EQ(::symlink(scratch.File("real.ini").c_str(), iniPath.c_str()), 0);
       },
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    frm.reset();
    ::unlink(iniPath.c_str());
    r.make();
    struct stat before {};
    ASSERT_EQ(::lstat(iniPath.c_str(), &before), 0);
    Open();
    EXPECT_EQ(frm->chbT1->isChecked(), !r.read);
    EXPECT_EQ(frm->SpinEdit1->value(), r.read ? 123 : 15000);
    frm->close();
    struct stat after {};
    ASSERT_EQ(::lstat(iniPath.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    if (!r.read) {
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_size, before.st_size);
    }
  }
}

TEST_F(Faults, ARunShowsTheErrorAndKeepsTheSource) {
  const std::string src = scratch.File("src");
  SmallDisk disk(scratch, 64 << 10);
  if (!disk.Mounted()) GTEST_SKIP() << "no file system of its own can be mounted here";
  const std::string out = disk.Path();
  ::mkdir(src.c_str(), 0755);
  WavLayout l;
  l.samples = Pattern(200000, 3);
  const Bytes wav = MakeWav(l);
  WriteFile(src + "/full.wav", wav);
  ::mkdir((src + "/folder.wav").c_str(), 0755);
  struct Row {
    std::string source, firstLine, path;
  };
  // The system's words may follow the number of an I/O error.
  for (const Row& r : {Row{src + "/full.wav", "Disk full", out + "/fullI.wav"},
                       Row{src + "/folder.wav", "I/O error 21", src + "/folder.wav"}}) {
    SCOPED_TRACE(r.source);
    boxes.clear();
    Reopen();
    frm->DirectoryListBox1->setDirectory(Q(out));
    Add({Q(r.source)});
    frm->bStart->click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Sonarel");
    const QStringList lines = boxes[0].text.split(u'\n');
    ASSERT_EQ(lines.size(), 2) << S(boxes[0].text);
    EXPECT_TRUE(lines[0].startsWith(Q(r.firstLine)) && lines[0].endsWith(u'.')) << S(lines[0]);
    EXPECT_EQ(S(lines[1]), r.path);
    frm->bStart->click();  // back to idle
    EXPECT_EQ(frm->bStart->text(), "&Start");
  }
  EXPECT_EQ(ReadFile(src + "/full.wav"), wav);
}

}  // namespace
