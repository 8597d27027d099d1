/*
 * Draws one progress line on standard error for files processed in parallel. Each slot stores the
 * bytes of its current file, and a finished file moves from its slot into a shared done total. One
 * mutex covers these counts and the drawing, so worker threads can report while another thread
 * clears the line before printing.
 */
#include "RunProgress.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace sonarel {

namespace {

// DrawLocked cuts the bar from a literal of this many # signs; change both together.
constexpr int kWidth = 30;
// A terminal redrawn more often than this only flickers.
constexpr auto kRedraw = std::chrono::milliseconds(100);

std::string Amount(int64_t bytes) {
  char text[32];
  if (bytes >= (int64_t(1) << 30))
    std::snprintf(text, sizeof text, "%.1f GiB", double(bytes) / double(int64_t(1) << 30));
  else
    std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / double(1 << 20));
  return text;
}

}  // namespace

// A total of at least 1 keeps the divisions in DrawLocked defined when the sources are empty.
RunProgress::RunProgress(bool show, int64_t totalBytes, int files, int slots)
    : show_(show), total_(std::max<int64_t>(1, totalBytes)), files_(files), inProgress_(slots) {}

void RunProgress::Position(int slot, int64_t bytes) {
  if (!show_) return;
  std::lock_guard lock(mutex_);
  inProgress_[size_t(slot)] = bytes;
  DrawLocked(false);
}

void RunProgress::Finished(int slot, int64_t bytes) {
  if (!show_) return;
  std::lock_guard lock(mutex_);
  // Emptied before the file's size joins doneBytes_, or its bytes would count twice.
  inProgress_[size_t(slot)] = 0;
  doneBytes_ += bytes;
  ++doneFiles_;
  DrawLocked(true);
}

void RunProgress::Clear() {
  if (!show_) return;
  std::lock_guard lock(mutex_);
  // Blanks the line with spaces; with drawn_ false, the next Position redraws without waiting for
  // kRedraw.
  if (drawn_) std::fprintf(stderr, "\r%*s\r", kWidth + 60, "");
  drawn_ = false;
  last_ = {};
}

void RunProgress::DrawLocked(bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && drawn_ && now - last_ < kRedraw) return;
  last_ = now;
  int64_t bytes = doneBytes_;
  for (int64_t b : inProgress_) bytes += b;
  // Capped so that kWidth - cells cannot go negative.
  bytes = std::min(bytes, total_);
  const int cells = int(bytes * kWidth / total_);
  std::string left;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  if (bytes > 0 && elapsed >= 1) {
    // Assumes the average rate so far: 50 of 200 MiB in 10 s leaves 30 s, shown as 0:30.
    const int64_t seconds = int64_t(elapsed * double(total_ - bytes) / double(bytes));
    char text[40];
    std::snprintf(text, sizeof text, "  %lld:%02lld left", (long long)(seconds / 60),
                  (long long)(seconds % 60));
    left = text;
  }
  std::fprintf(stderr, "\r[%.*s%*s] %3d%%  %d of %d files  %s of %s%s   ", cells,
               "##############################", kWidth - cells, "", int(bytes * 100 / total_),
               doneFiles_, files_, Amount(bytes).c_str(), Amount(total_).c_str(), left.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

}  // namespace sonarel
