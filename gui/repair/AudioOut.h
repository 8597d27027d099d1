// Where the repair view's before and after go: the sound device, or in the
// tests a double that keeps what it was given. One buffer plays at a time.
#pragma once

#include <QAudioFormat>
#include <QByteArray>
#include <QString>
#include <memory>

namespace sonarel {

class AudioOut {
 public:
  virtual ~AudioOut() = default;
  // False when nothing can play; Reason() then says why, for the user.
  virtual bool available() const = 0;
  virtual QString Reason() const = 0;
  // Plays buffer (frames of format, interleaved), from its start, over and
  // over while loop is set, until stop or the next start.
  virtual void start(const QByteArray& buffer, const QAudioFormat& format, bool loop) = 0;
  virtual void stop() = 0;
};

// The system's default output through Qt Multimedia. A start with the
// format and length of the buffer playing goes on at the same place, so
// before and after can be compared without a jump back.
std::unique_ptr<AudioOut> MakeDeviceAudioOut();

}  // namespace sonarel
