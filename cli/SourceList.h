// The files of one sonarel-batch run: the operands as given, the names read
// from a --files-from list, and with --recursive the WAV and FLAC files
// below the operands that are directories, each with the directory its
// target goes to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sonarel {

// The names in a list's bytes, in order. A name ends at '\n', or with
// nulSeparated at NUL only; what lies between is the name byte for byte,
// spaces, tabs and a '\r' included, since a file name may hold any of them
// (a list written with CRLF shows in the messages as names ending in $'\r').
// Empty names are skipped; the last name needs no separator after it.
std::vector<std::string> SplitNameList(const std::string& bytes, bool nulSeparated);

// The names in the list file at listPath, "-" being standard input (read to
// its end, not closed). Raises EInOutError naming listPath ("standard
// input" for "-") when the file cannot be opened or read.
std::vector<std::string> ReadNameList(const std::string& listPath, bool nulSeparated);

// Whether a file name ends in .wav, .wave, .bwf, .rf64 or .flac, in any case.
bool HasAudioExtension(const std::string& name);

struct SourceEntry {
  std::string source;           // the path to open: an operand, or one below it
  std::string targetDirectory;  // the output directory, or the mirror of source's place in it
  // An operand that is a directory, without recursive: kept in its place so
  // that the run can say so, but it is no file to open.
  bool isDirectory = false;
};

// A directory (or a name in one) below an operand that could not be read,
// with the system's words for it; a name with an audio extension that is no
// regular file (a fifo, a dangling link); an operand that is the output
// directory.
struct SourceProblem {
  std::string path;
  std::string message;
  std::string targetDirectory;  // where its target would go, as for an entry there
  size_t before = 0;            // its place in the run: the entries collected before it
};

struct SourceList {
  std::vector<SourceEntry> entries;
  // Files below the walked directories passed over for their extension
  // (links to directories are not counted).
  int64_t passedOver = 0;
  std::vector<SourceProblem> problems;
};

// The run's entries, the operands in their order. An operand that is not a
// directory, or any operand without recursive, is one entry whatever its
// name, with targetDirectory = outputDir. With recursive, an operand that is
// a directory (or a link to one: it was named) is walked: each directory's
// names are sorted by their bytes and taken in that order, subdirectories
// walked where they fall; a regular file, or a link to one, with an audio
// extension becomes an entry whose targetDirectory is outputDir joined with
// its directory's path below the operand (rec/a/x.wav walking rec gives
// outputDir/a). Links to directories are not followed, and the output
// directory (the same device and inode) is never entered, not even as an
// operand, which is then a problem: its files would be earlier targets.
SourceList CollectSources(const std::vector<std::string>& operands, const std::string& outputDir,
                          bool recursive);

// Creates targetDirectory and the directories above it up to outputDir,
// which must exist, as `mkdir -p` does (mode 0777 less the umask); the
// directories already there are kept. targetDirectory is outputDir or below
// it as CollectSources joins them. Raises EInOutError naming the directory
// that could not be made, such as one where a file is in the way.
void MakeTargetDirectory(const std::string& outputDir, const std::string& targetDirectory);

}  // namespace sonarel
