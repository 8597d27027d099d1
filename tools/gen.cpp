// sonarel-gen: writes a 16-bit stereo WAV file of tones and noise with
// clicks in it, for the example, the benchmarks and the tests. The loud
// kinds are the hard cases for the filters: loud tones whose channels are
// unrelated (the level filter compares each sample with the other
// channel's), and full-scale white noise.
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

int main(int argc, char** argv) {
  CLI::App app{"Writes a 16-bit stereo 44.1 kHz WAV file of tones with clicks in it.",
               "sonarel-gen"};
  double seconds = 5;
  int64_t bytes = 0;
  double clicksPerSecond = 4;
  uint32_t seed = 1;
  std::string out;
  std::string kind = "tones";
  app.add_option("--seconds", seconds, "Length in seconds (default 5)");
  app.add_option("--bytes", bytes, "Length of the sample data in bytes, instead of --seconds");
  app.add_option("--clicks", clicksPerSecond, "Clicks per second in each channel (default 4)");
  app.add_option("--seed", seed, "Seed of the noise and the clicks");
  app.add_option("--kind", kind,
                 "tones (quiet tones, default), loud (two loud unrelated tones) or noise "
                 "(full-scale white noise)")
      ->check(CLI::IsMember({"tones", "loud", "noise"}));
  app.add_option("OUT", out, "The file to write")->required();
  // Returns from main on a bad option or on --help, so the output file is not touched then.
  CLI11_PARSE(app, argc, argv);

  constexpr uint32_t kRate = 44100;
  // A frame is two 16-bit samples, 4 bytes. Bytes are rounded down to whole frames: --bytes 10
  // gives 2 frames, 8 bytes. The default 5 seconds give 220500 frames.
  const int64_t frames = bytes > 0 ? bytes / 4 : int64_t(seconds * kRate);
  const int64_t dataBytes = frames * 4;
  std::FILE* f = std::fopen(out.c_str(), "wb");
  if (!f) {
    std::perror(out.c_str());
    return 1;
  }
  // Stores the lowest byte first whatever the machine's own order: 44100, 0xAC44, becomes 44 AC 00
  // 00.
  auto le = [](uint8_t* p, uint32_t v, int width) {
    for (int k = 0; k < width; ++k) p[k] = uint8_t(v >> (8 * k));
  };
  uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
  // The size fields have 32 bits. For longer data they stay at the maximum instead of wrapping
  // round to a small number.
  const uint32_t riff = uint32_t(std::min<int64_t>(0xFFFFFFFF, 36 + dataBytes));
  le(h + 4, riff, 4);
  le(h + 16, 16, 4);
  le(h + 20, 1, 2);
  le(h + 22, 2, 2);
  le(h + 24, kRate, 4);
  le(h + 28, kRate * 4, 4);
  le(h + 32, 4, 2);
  le(h + 34, 16, 2);
  std::memcpy(h + 36, "data", 4);
  le(h + 40, uint32_t(std::min<int64_t>(0xFFFFFFFF, dataBytes)), 4);
  std::fwrite(h, 1, sizeof h, f);

  // One generator serves noise and clicks in a fixed order of draws, so adding a draw changes the
  // output for a given seed.
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 60.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> fullScale(-32768, 32767);
  // The chance holds for each sample of each channel, so the option sets an average and not an
  // exact count.
  const double clickChance = clicksPerSecond / kRate;
  std::vector<int16_t> buf;
  buf.reserve(2 * 65536);
  const double pi = 3.14159265358979323846;
  for (int64_t fr = 0; fr < frames;) {
    buf.clear();
    // Writing in blocks of 65536 frames keeps memory use the same for any length. The inner loop
    // also advances fr, so the time runs on across blocks.
    for (int k = 0; k < 65536 && fr < frames; ++k, ++fr) {
      const double t = double(fr) / kRate;
      for (int ch = 0; ch < 2; ++ch) {
        if (kind == "noise") {
          buf.push_back(int16_t(fullScale(rng)));
          continue;
        }
        double v = kind == "loud"
                       ? 26000 * std::sin(2 * pi * (ch ? 617.3 : 440) * t + 1.7 * ch) +
                             4000 * std::sin(2 * pi * (ch ? 91.1 : 1303) * t) + noise(rng)
                       : 6000 * std::sin(2 * pi * (220 + 110 * ch) * t) +
                             3000 * std::sin(2 * pi * 554.37 * t + ch) + noise(rng);
        // A click lasts one sample and adds 12000 to 26000 in either direction.
        if (unit(rng) < clickChance) v += (unit(rng) < 0.5 ? -1 : 1) * (12000 + 14000 * unit(rng));
        // Limited before the conversion: a loud tone and a click can add up to about 56000, which
        // 16 bits cannot hold.
        buf.push_back(int16_t(std::lround(std::clamp(v, -32768.0, 32767.0))));
      }
    }
    std::fwrite(buf.data(), sizeof(int16_t), buf.size(), f);
  }
  // Closing writes out what is still buffered, so an error such as a full disk may first appear
  // here.
  if (std::fclose(f) != 0) {
    std::perror(out.c_str());
    return 1;
  }
  return 0;
}
