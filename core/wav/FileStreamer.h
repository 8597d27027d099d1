// A ring over a range of the source, read ahead and written behind by an
// I/O thread while the calling thread works on the bytes in between; a
// caller that would wait for it reads or writes the next piece itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

#include "ByteFile.h"

namespace sonarel {

class FileStreamer {
 public:
  // The bytes [from, end) of the source, which stands anywhere, go to the
  // target at its position. Offset from + k * unit lies at ring + (k * unit
  // mod ringBytes): ringBytes is a multiple of unit, so a unit that starts
  // there is never split by the ring's end, and the ring has slack bytes
  // past its end for whatever a user reads or writes past a unit. Reads
  // and writes go in pieces that end on multiples of pieceBytes in the file.
  FileStreamer(ByteFile& source, ByteFile& target, int64_t from, int64_t end, char* ring,
               int64_t ringBytes, int64_t unit, int64_t pieceBytes);
  // Stops the I/O thread; what was not written by then never is.
  ~FileStreamer();
  FileStreamer(const FileStreamer&) = delete;
  FileStreamer& operator=(const FileStreamer&) = delete;

  char* At(int64_t offset) const { return ring_ + (offset - from_) % ringBytes_; }

  // Lets the bytes before writableTo be written (in whole pieces) and makes
  // [offset, offset + need) readable at At(offset), or as much of it as the
  // source has; returns how many bytes from offset are. offset stays at or
  // after writableTo, and offset + need - writableTo within a few pieces.
  // A read that failed ahead is made again here, and its error raised, only
  // when these bytes are needed; a write that failed behind raises here.
  int64_t Ensure(int64_t offset, int64_t need, int64_t writableTo);

  // Writes everything before finished and waits until it is written.
  void Flush(int64_t finished);

 private:
  int64_t PieceEnd() const;
  bool CanRead() const;
  bool CanWrite() const;
  bool Step(std::unique_lock<std::mutex>& lock);
  void Serve();
  // Waits until ready(), for the I/O thread or, without one, doing its work.
  template <class Ready>
  void AwaitIo(std::unique_lock<std::mutex>& lock, Ready ready);
  int64_t ReadInto(int64_t offset, int64_t count);
  void WriteFrom(int64_t offset, int64_t count);
  void RaiseWriteError();

  ByteFile& source_;
  ByteFile& target_;
  const int64_t from_, end_;
  char* const ring_;
  const int64_t ringBytes_, pieceBytes_;
  // What may be read ahead of what is written: one unit less than the ring,
  // so the bytes just past the last unit read never hold any not yet written.
  const int64_t readRoom_;

  std::mutex mutex_;
  std::condition_variable ioWake_, callerWake_;
  int64_t readTo_;          // [from_, readTo_) is in the ring
  bool readDone_ = false;   // the I/O thread reads no more
  bool readsHere_ = false;  // ... because a read failed: the caller reads from there on
  bool reading_ = false, writing_ = false;  // a step under way, on either thread
  int64_t releasedTo_;                      // may be written up to here
  int64_t writtenTo_;
  std::exception_ptr writeError_;
  bool quit_ = false;
  std::thread io_;
};

}  // namespace sonarel
