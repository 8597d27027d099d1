// The settings file class: the reading rules, writes that touch one line
// and keep the rest byte for byte, and the atomic replace.
#include <gtest/gtest.h>

#include <QDir>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include "IniFile.h"
#include "TestFiles.h"
#include "WindowTest.h"  // QString printing

using namespace sonarel;
using namespace sonarel::test;

namespace {

// Each test puts exact text into a scratch settings file or starts without one, works on it
// through a TIniFile, then compares the value read or the whole file. The shared TIniFile is built
// before the file exists and kept while Put rewrites the file beneath it, so reads have to reflect
// what is on disk now. Comparing the complete text after a write also shows that unrelated lines,
// their order and their line breaks survived.
class IniFile : public ::testing::Test {
 protected:
  void Put(const std::string& text) { WriteFile(path, Bytes(text.begin(), text.end())); }
  std::string Get() const {
    const Bytes b = ReadFile(path);
    return std::string(b.begin(), b.end());
  }
  // The declaration order matters: path is built from dir, and ini from path, so moving one up
  // would use a member not yet constructed.
  ScratchDir dir;
  std::string path = dir.File("Sonarel.INI");
  TIniFile ini{QString::fromStdString(path)};
};

TEST_F(IniFile, MissingFileReadsAsAllKeysAbsent) {
  EXPECT_EQ(ini.ReadString("Target", "Drive", "/x"), "/x");
  EXPECT_EQ(ini.ReadInteger("Setup", "Trashold1", 15000), 15000);
  EXPECT_TRUE(ini.ReadBool("Setup", "T1Enabled", true));
  // Reading must not create the file as a side effect.
  EXPECT_FALSE(Exists(path));
}

TEST_F(IniFile, IntegerReadingRules) {
  struct Row {
    const char* text;
    int32_t expected;  // 77 is the default
  };
  // The whole text has to be a number: "12x" gives the default 77, not 12. Hexadecimal takes 0x or
  // $ and may follow a sign, so "-$10" is -16. "$FFFFFFFF" is 4294967295, above INT32_MAX, and
  // gives 77 rather than wrapping to -1.
  const Row rows[] = {
      {"abc", 77},
      {"0x10", 16},
      {"0X1f", 31},
      {"$10", 16},
      {"-3", -3},
      {"+7", 7},
      {"0", 0},
      {"", 77},
      {"-", 77},
      {"0x", 77},
      {"$", 77},
      {"12x", 77},
      {"1 2", 77},
      {"2147483647", 2147483647},
      {"2147483648", 77},
      {"-2147483648", INT32_MIN},
      {"-2147483649", 77},
      {"$FFFFFFFF", 77},
      {"-$10", -16},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    Put(std::string("[Setup]\nTrashold1=") + r.text + "\n");
    EXPECT_EQ(ini.ReadInteger("Setup", "Trashold1", 77), r.expected);
  }
}

TEST_F(IniFile, BooleansAreIntegersWithTrueAsDefault) {
  struct Row {
    const char* text;
    bool expected;
  };
  // The integer rules apply first: "0x0" is zero and so false, 2 and -1 are nonzero and so true,
  // while "" and "no" are not numbers and fall back to the default.
  for (Row r : {Row{"0", false}, Row{"1", true}, Row{"2", true}, Row{"-1", true}, Row{"", true},
                Row{"no", true}, Row{"0x0", false}}) {
    SCOPED_TRACE(r.text);
    Put(std::string("[Setup]\nT1Enabled=") + r.text + "\n");
    EXPECT_EQ(ini.ReadBool("Setup", "T1Enabled", true), r.expected);
  }
}

TEST_F(IniFile, NamesMatchWithoutRegardToCase) {
  Put("[setup]\ntrashold1=123\n[TARGET]\nDIRECTORY=/srv/Audio\n");
  EXPECT_EQ(ini.ReadInteger("Setup", "Trashold1", 0), 123);
  EXPECT_EQ(ini.ReadString("Target", "Directory", ""), "/srv/Audio");
  // The differently cased names must find the existing line: only its value changes, the file's
  // own spelling stays, and no second key is added.
  ini.WriteInteger("SETUP", "TRASHOLD1", 5);
  EXPECT_EQ(Get(), "[setup]\ntrashold1=5\n[TARGET]\nDIRECTORY=/srv/Audio\n");
}

TEST_F(IniFile, ValuesAreTrimmedUnquotedAndCutAt1023Characters) {
  const std::string longValue(1500, 'a');
  // Trimming comes before unquoting, so the spaces inside the quotes of "  z " are kept. A lone
  // quote has no partner and stays as it is.
  Put("[S]\nblank=   \npadded =  x y  \nquoted=\"  z \"\nlong=" + longValue +
      "\nnothing=\"\"\nnothing2=''\nlone=\"\n");
  // A key that is present but blank reads as empty, not as the default; ReadInteger differs and
  // gives its default for empty text.
  EXPECT_EQ(ini.ReadString("S", "blank", "default"), "");
  EXPECT_EQ(ini.ReadString("S", "nothing", "default"), "");
  EXPECT_EQ(ini.ReadString("S", "nothing2", "default"), "");
  EXPECT_EQ(ini.ReadString("S", "lone", "default"), "\"");
  EXPECT_EQ(ini.ReadString("S", "padded", ""), "x y");
  EXPECT_EQ(ini.ReadString("S", "quoted", ""), "  z ");
  EXPECT_EQ(ini.ReadString("S", "long", "").size(), 1023);
}

TEST_F(IniFile, WrittenValuesReadBackAsTheyWere) {
  for (const char* v :
       {"", "/home/alex/My Recordings", "  padded  ", "\"quoted\"", "'x'", "a=b;c"}) {
    SCOPED_TRACE(v);
    // Plain reading would trim "  padded  " and strip the quotes of "'x'", so the write has to
    // protect such values. Only the round trip is checked, not the form on disk.
    ini.WriteString("Target", "Directory", v);
    EXPECT_EQ(ini.ReadString("Target", "Directory", "default"), v);
  }
  // A byte-order mark is the file's own only at its very start.
  const QString marked = QChar(0xFEFF) + QStringLiteral("/x");
  ini.WriteString("Target", "Directory", marked);
  EXPECT_EQ(ini.ReadString("Target", "Directory", "default"), marked);
}

TEST_F(IniFile, AWriteChangesItsOwnLineAndNothingElse) {
  const std::string before =
      "; Sonarel settings\r\n"
      "[Setup]\r\n"
      "T1Enabled = 1\r\n"
      "Colour=blue\r\n"
      "\r\n"
      "[Other]\r\n"
      "Trashold1=9\r\n";
  Put(before);
  // What stands up to the equals sign is kept and everything after it replaced, so "T1Enabled = 1"
  // becomes "T1Enabled =0".
  ini.WriteString("Setup", "T1Enabled", "0");
  // The new line goes before the blank line that closes the section and takes the file's \r\n
  // ending.
  ini.WriteString("Setup", "Trashold2", "300");   // a new key: at the end of its section
  ini.WriteString("Source", "Directory", "/in");  // a new section: at the end of the file
  EXPECT_EQ(Get(),
            "; Sonarel settings\r\n"
            "[Setup]\r\n"
            "T1Enabled =0\r\n"
            "Colour=blue\r\n"
            "Trashold2=300\r\n"
            "\r\n"
            "[Other]\r\n"
            "Trashold1=9\r\n"
            "[Source]\r\n"
            "Directory=/in\r\n");
}

TEST_F(IniFile, ALastLineWithoutLineBreakGetsOneBeforeWhatFollows) {
  Put("[Setup]\nT1Enabled=1");
  // Without the added break the two entries would run together as "T1Enabled=1T2Enabled=0".
  ini.WriteBool("Setup", "T2Enabled", false);
  EXPECT_EQ(Get(), "[Setup]\nT1Enabled=1\nT2Enabled=0\n");
}

TEST_F(IniFile, AValueWithALineBreakIsRefusedAndTheFileKept) {
  Put("[Setup]\nT1Enabled=1\n");
  // Written as it stands, this value would add a second [Setup] section with a T1Enabled of its
  // own.
  EXPECT_THROW(ini.WriteString("Target", "Directory", "/a\n[Setup]\nT1Enabled=0"), EIniFileError);
  EXPECT_THROW(ini.WriteString("Target", "Directory", "/a\rb"), EIniFileError);
  EXPECT_EQ(Get(), "[Setup]\nT1Enabled=1\n");
}

TEST_F(IniFile, ManyWritesGoInOrderAndAValueWithALineBreakLeavesOnlyItsKey) {
  Put("[Setup]\nT1Enabled=1\n[Target]\nDirectory=/old\n");
  // The result holds the zero-based positions of the refused entries; here 1, the Directory value.
  // Unlike WriteString, nothing is thrown for them, and the other entries are still written.
  const std::vector<size_t> refused = ini.WriteValues({
      {"Setup", "T1Enabled", "0"},
      {"Target", "Directory", "/new\nline"},
      {"Setup", "Trashold1", "5"},
      {"Declick", "Enabled", "0"},
      {"setup", "TRASHOLD1", "6"},  // the same key again: the later write wins
  });
  EXPECT_EQ(refused, std::vector<size_t>{1});
  EXPECT_EQ(Get(),
            "[Setup]\nT1Enabled=0\nTrashold1=6\n[Target]\nDirectory=/old\n[Declick]\nEnabled=0\n");
  EXPECT_EQ(ini.WriteValues({{"Target", "Directory", "/a\rb"}}), std::vector<size_t>{0});
  EXPECT_EQ(Get(),
            "[Setup]\nT1Enabled=0\nTrashold1=6\n[Target]\nDirectory=/old\n[Declick]\nEnabled=0\n");
}

// A limit on the size of files makes writing the new file fail, also for root.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Ignored before the limit drops, because the default action of SIGXFSZ ends the process.
    handler_ = std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead
    // Only the soft limit is lowered; keeping the hard one lets the destructor raise it again
    // without privileges.
    const rlimit small{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  // Undone in reverse: the limit is lifted before the old signal handler returns.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, handler_);
  }

 private:
  rlimit saved_{};
  void (*handler_)(int) = nullptr;
};

TEST_F(IniFile, AFailedReplaceLeavesTheOldFileWholeAndNoTrace) {
  const std::string before = "[Setup]\nT1Enabled=1\nTrashold1=15000\n";
  Put(before);
  {
    // The old file is 36 bytes and the new text would need 72, so the write fails partway. The
    // block ends the limit before the checks below.
    const FileSizeLimit limit(before.size());
    EXPECT_THROW(
        ini.WriteValues({{"Setup", "T1Enabled", "0"}, {"Target", "Directory", "/srv/Audio/Clean"}}),
        EIniFileError);
  }
  EXPECT_EQ(Get(), before);
  // Hidden entries are listed too, so a leftover temporary file would show up under any name.
  EXPECT_EQ(QDir(Q(dir.Path())).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{"Sonarel.INI"});
}

TEST_F(IniFile, TheReplaceKeepsTheFilesPermissions) {
  Put("[Setup]\n");
  // A replacement file starts with a mode of its own, so 0640 survives only if it is carried over.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ini.WriteBool("Setup", "T1Enabled", true);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(IniFile, AFileThatCannotBeReplacedRaisesAndLeavesNoTrace) {
  // Root may write anywhere, so the directory is a regular file instead.
  const std::string blocker = dir.File("not-a-directory");
  WriteFile(blocker, {});
  TIniFile under(QString::fromStdString(blocker + "/Sonarel.INI"));
  // A path that runs through a regular file cannot be opened, whoever the user is.
  EXPECT_THROW(under.WriteBool("Setup", "T1Enabled", true), EIniFileError);
  EXPECT_TRUE(under.ReadBool("Setup", "T1Enabled", true));
  EXPECT_TRUE(ReadFile(blocker).empty());
}

}  // namespace
