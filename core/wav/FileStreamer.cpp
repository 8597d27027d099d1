#include "FileStreamer.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sonarel {

namespace {

// A piece is read or written soon, so each side spins for a while before
// it sleeps: waking a sleeping thread takes long against that, more so on
// a busy machine.
constexpr auto kSpin = std::chrono::microseconds(300);

template <class Ready>
void Await(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, Ready ready) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) {
      wake.wait(lock, ready);
      return;
    }
    lock.unlock();
    for (int k = 0; k < 64; ++k) {
#if defined(__x86_64__)
      _mm_pause();
#endif
    }
    lock.lock();
  }
}

}  // namespace

FileStreamer::FileStreamer(ByteFile& source, ByteFile& target, int64_t from, int64_t end,
                           char* ring, int64_t ringBytes, int64_t unit, int64_t pieceBytes)
    : source_(source),
      target_(target),
      from_(from),
      end_(end),
      ring_(ring),
      ringBytes_(ringBytes),
      pieceBytes_(pieceBytes),
      readRoom_(ringBytes - unit),
      readTo_(from),
      releasedTo_(from),
      writtenTo_(from) {
  readDone_ = from_ >= end_;
  // Samples that fit in one piece leave nothing to overlap, and without a
  // thread to spare the caller reads and writes itself when it waits.
  if (end_ - from_ > pieceBytes_) {
    try {
      io_ = std::thread([this] { Serve(); });
    } catch (const std::system_error&) {
    }
  }
}

FileStreamer::~FileStreamer() {
  if (!io_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  ioWake_.notify_one();
  io_.join();
}

// Reads into the ring, in two calls where the ring's end cuts the range;
// returns how many bytes came, fewer only at the end of the file.
int64_t FileStreamer::ReadInto(int64_t offset, int64_t count) {
  const int64_t first = std::min(count, ringBytes_ - (offset - from_) % ringBytes_);
  int64_t got = source_.ReadAt(offset, At(offset), first);
  if (got == first && count > first)
    got += source_.ReadAt(offset + first, At(offset + first), count - first);
  return got;
}

void FileStreamer::WriteFrom(int64_t offset, int64_t count) {
  const int64_t first = std::min(count, ringBytes_ - (offset - from_) % ringBytes_);
  target_.Write(At(offset), first);
  if (count > first) target_.Write(At(offset + first), count - first);
}

int64_t FileStreamer::PieceEnd() const {
  return std::min(end_, (readTo_ / pieceBytes_ + 1) * pieceBytes_);
}
bool FileStreamer::CanRead() const {
  return !reading_ && !readDone_ && PieceEnd() - writtenTo_ <= readRoom_;
}
bool FileStreamer::CanWrite() const {
  return !writing_ && releasedTo_ > writtenTo_ && !writeError_;
}

// Reads or writes one piece, the lock held on entry and on return; false
// when there is neither. Reading comes first while the ring has room, so
// the caller never waits for bytes while ones it could write later go out.
// Either thread may take a step, one read and one write at a time.
bool FileStreamer::Step(std::unique_lock<std::mutex>& lock) {
  if (CanRead()) {
    const int64_t at = readTo_, to = PieceEnd();
    reading_ = true;
    lock.unlock();
    int64_t got = 0;
    bool failed = false;
    try {
      got = ReadInto(at, to - at);
    } catch (...) {
      // Whether it matters depends on where the loop stops: the caller
      // reads these bytes again itself if it needs them.
      failed = true;
    }
    lock.lock();
    reading_ = false;
    readTo_ = at + got;
    readDone_ = readDone_ || failed || got < to - at || readTo_ == end_;
    readsHere_ = failed;
    return true;
  }
  if (!CanWrite()) return false;
  const int64_t at = writtenTo_;
  const int64_t upTo = std::min(releasedTo_, (at / pieceBytes_ + 1) * pieceBytes_);
  writing_ = true;
  lock.unlock();
  std::exception_ptr error;
  try {
    WriteFrom(at, upTo - at);
  } catch (...) {
    error = std::current_exception();
  }
  lock.lock();
  writing_ = false;
  if (error)
    writeError_ = error;
  else
    writtenTo_ = upTo;
  return true;
}

void FileStreamer::Serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    Await(lock, ioWake_, [&] { return quit_ || CanRead() || CanWrite(); });
    if (quit_) return;
    Step(lock);
    callerWake_.notify_one();
  }
}

// Where the filters are quick the caller would mostly wait for the I/O
// thread: it takes the step itself instead, so a read and a write go on
// at once.
template <class Ready>
void FileStreamer::AwaitIo(std::unique_lock<std::mutex>& lock, Ready ready) {
  while (!ready()) {
    if (Step(lock)) {
      ioWake_.notify_one();
      continue;
    }
    if (!io_.joinable()) return;
    Await(lock, callerWake_, [&] { return ready() || CanRead() || CanWrite(); });
  }
}

void FileStreamer::RaiseWriteError() {
  // Nothing more is written after a failed write: the target keeps what
  // the file system took, as when each block is written in turn.
  std::rethrow_exception(writeError_);
}

int64_t FileStreamer::Ensure(int64_t offset, int64_t need, int64_t writableTo) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (writeError_) RaiseWriteError();
  const int64_t release = std::max(releasedTo_, writableTo / pieceBytes_ * pieceBytes_);
  if (release > releasedTo_) {
    releasedTo_ = release;
    ioWake_.notify_one();
  }
  const int64_t want = std::min(end_, offset + need);
  AwaitIo(lock, [&] { return readTo_ >= want || readDone_ || writeError_; });
  if (writeError_) RaiseWriteError();
  if (readTo_ < want && readsHere_) {
    // Read here what the I/O thread could not, the bytes needed now and no
    // more, so an error leaves the loop where the bytes were first needed.
    AwaitIo(lock, [&] { return want - writtenTo_ <= readRoom_ || writeError_; });
    if (writeError_) RaiseWriteError();
    const int64_t at = readTo_;
    lock.unlock();
    const int64_t got = ReadInto(at, want - at);
    lock.lock();
    reading_ = false;
    readTo_ = at + got;
    if (got < want - at) readsHere_ = false;  // the end of the file
  }
  return std::max<int64_t>(0, std::min(need, readTo_ - offset));
}

void FileStreamer::Flush(int64_t finished) {
  std::unique_lock<std::mutex> lock(mutex_);
  readDone_ = true;  // nothing further is needed
  if (finished > releasedTo_) {
    releasedTo_ = finished;
    ioWake_.notify_one();
  }
  AwaitIo(lock, [&] { return writtenTo_ >= releasedTo_ || writeError_; });
  if (writeError_) RaiseWriteError();
}

}  // namespace sonarel
