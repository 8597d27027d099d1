/*
 * Plays one buffer through the default output: the sink pulls its bytes from a LoopDevice, which
 * hands them out in a ring or once. A start turns floats into 16-bit samples when the device
 * refuses floats, then swaps the bytes under the running sink or builds a new one. The ring must
 * be filled and open before a sink starts on it.
 */
#include "AudioOut.h"

#include <QAudioDevice>
#include <QAudioSink>
#include <QIODevice>
#include <QMediaDevices>
#include <algorithm>
#include <cstring>

namespace sonarel {

namespace {

// A buffer read in a ring, or once.
class LoopDevice : public QIODevice {
 public:
  void Set(const QByteArray& data, bool loop, bool keepPlace) {
    // The place survives only between buffers of one length, so at_ never lies past the end of
    // data_.
    if (!keepPlace || data.size() != data_.size()) at_ = 0;
    data_ = data;
    loop_ = loop;
  }
  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override {
    return (loop_ ? data_.size() : data_.size() - at_) + QIODevice::bytesAvailable();
  }

 protected:
  qint64 readData(char* out, qint64 max) override {
    qint64 given = 0;
    // Without the empty test a looping empty buffer would spin here forever. With 10 bytes, at_ at
    // 8 and max 5, it copies 2, wraps, copies 3 and leaves at_ at 3.
    while (given < max && !data_.isEmpty()) {
      if (at_ == data_.size()) {
        if (!loop_) break;
        at_ = 0;
      }
      const qint64 n = std::min(max - given, qint64(data_.size()) - at_);
      std::memcpy(out + given, data_.constData() + at_, size_t(n));
      at_ += n;
      given += n;
    }
    return given;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QByteArray data_;
  qint64 at_ = 0;
  bool loop_ = false;
};

// Float frames as 16-bit ones, for a device that takes no floats.
QByteArray ToInt16(const QByteArray& floats) {
  const qsizetype n = floats.size() / qsizetype(sizeof(float));
  QByteArray out(n * qsizetype(sizeof(int16_t)), Qt::Uninitialized);
  const auto* in = reinterpret_cast<const float*>(floats.constData());
  auto* to = reinterpret_cast<int16_t*>(out.data());
  // 1.0 scales to 32768, which int16_t cannot hold, so it is clamped to 32767.
  for (qsizetype i = 0; i < n; ++i)
    to[i] = int16_t(std::clamp(in[i] * 32768.0f, -32768.0f, 32767.0f));
  return out;
}

class DeviceAudioOut : public AudioOut {
 public:
  DeviceAudioOut() : device_(QMediaDevices::defaultAudioOutput()) {}
  ~DeviceAudioOut() override { stop(); }

  bool available() const override { return !device_.isNull(); }
  QString Reason() const override {
    return available() ? QString() : QStringLiteral("No audio output device was found.");
  }

  void start(const QByteArray& buffer, const QAudioFormat& format, bool loop) override {
    if (!available()) return;
    QAudioFormat played = format;
    QByteArray data = buffer;
    if (format.sampleFormat() == QAudioFormat::Float && !device_.isFormatSupported(format)) {
      played.setSampleFormat(QAudioFormat::Int16);
      data = ToInt16(buffer);
    }
    // Compares the format after the fallback, since playing_ holds what the sink was opened with.
    const bool same = sink_ && played == playing_;
    if (!same) stop();
    ring_.Set(data, loop, same);
    if (same) return;
    playing_ = played;
    ring_.open(QIODevice::ReadOnly);
    sink_ = std::make_unique<QAudioSink>(device_, played);
    sink_->start(&ring_);
  }

  void stop() override {
    // The sink goes before the ring closes, because it reads from it.
    if (sink_) sink_->stop();
    sink_.reset();
    ring_.close();
  }

 private:
  QAudioDevice device_;
  QAudioFormat playing_;
  LoopDevice ring_;
  std::unique_ptr<QAudioSink> sink_;
};

}  // namespace

std::unique_ptr<AudioOut> MakeDeviceAudioOut() { return std::make_unique<DeviceAudioOut>(); }

}  // namespace sonarel
