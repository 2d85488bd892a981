// The About window's tune: a short melody synthesised here, played on the
// default audio output when there is one and silently skipped when there is
// none (or when the console was built without Qt Multimedia). UI thread only.
#pragma once

#include <QObject>
#include <cstdint>
#include <memory>
#include <vector>

namespace korva::console::shell {

inline constexpr int kTuneSampleRate = 22050;

// Mono 16-bit samples of the melody at `sampleRate`: about two seconds, every
// note faded in and out so that nothing clicks. Pure.
std::vector<std::int16_t> MakeTune(int sampleRate = kTuneSampleRate);

class TunePlayer : public QObject {
    Q_OBJECT
  public:
    explicit TunePlayer(QObject* parent = nullptr);
    ~TunePlayer() override;

    // Starts the tune, or stops it when it plays.
    void Toggle();
    void Stop();
    // From the start until the tune ends or is stopped, sound or no sound.
    bool Playing() const { return playing_; }

  private:
    struct Output;
    std::unique_ptr<Output> out_;
    bool playing_ = false;
};

}  // namespace korva::console::shell
