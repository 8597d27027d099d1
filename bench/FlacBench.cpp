// Copies one FLAC file through FlacReader and FlacWriter in blocks of the
// block loop's size, the samples unchanged: the container's own cost, to
// set beside `flac -d` and `flac` of the same file (bench/flac_bench.sh).
//
//   sonarel-flac-copy [--level N] [--frames N] SOURCE TARGET
#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "ByteFile.h"
#include "FlacFile.h"
#include "TargetPath.h"
#include "WavFile.h"

int main(int argc, char** argv) {
  CLI::App app{"Copies a FLAC file through FlacReader and FlacWriter"};
  int level = 5;
  int64_t frames = 15000;
  std::string source, target;
  app.add_option("--level", level, "Compression level, 0 to 8 (default 5)")
      ->check(CLI::Range(0, 8));
  app.add_option("--frames", frames, "Frames per read and write (default 15000)")
      ->check(CLI::PositiveNumber);
  app.add_option("SOURCE", source)->required();
  app.add_option("TARGET", target)->required();
  CLI11_PARSE(app, argc, argv);
  try {
    // Creating the target would empty the source before it is read.
    if (sonarel::IsSameFile(source, target))
      throw std::runtime_error(target + ": " + sonarel::kTargetIsSourceMessage);
    sonarel::ByteFile in, out;
    in.OpenForReading(source);
    sonarel::FlacReader reader(in);
    out.CreateOrReplace(target);
    sonarel::FlacWriter writer(out, reader.Format(), reader.Metadata(), level);
    std::vector<int32_t> samples(size_t(frames) * reader.Format().channels);
    while (const int64_t got = reader.Read(samples.data(), frames))
      writer.Write(samples.data(), got);
    writer.Finish();
    out.Close();
  } catch (const sonarel::EInOutError& e) {
    fprintf(stderr, "%s: %s\n", e.Path.c_str(), e.what());
    return 1;
  } catch (const std::exception& e) {
    fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
