/*
 * Synthesises a short melody as 16-bit mono samples and plays it through Qt Multimedia when the
 * build includes it. MakeTune turns each note into a pair of sines with a fade-in and a longer
 * fade-out. TunePlayer converts the samples to bytes once and caches them. Each start wraps those
 * bytes in a buffer that feeds a new audio sink. When the sink goes idle, Stop is queued; it drops
 * the sink and clears playing_.
 */
#include "console/shell/tune.h"

#include <QByteArray>
#include <cmath>
#include <numbers>

#ifdef KORVA_HAVE_MULTIMEDIA
#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QBuffer>
#include <QMediaDevices>
#endif

namespace korva::console::shell {

std::vector<std::int16_t> MakeTune(int sampleRate) {
    // A rising and falling phrase in C major: note (Hz) and length (beats).
    struct Note {
        double hz;
        double beats;
    };
    static constexpr Note kPhrase[] = {
        {523.25, 1}, {659.25, 1}, {783.99, 1}, {1046.50, 2},
        {783.99, 1}, {880.00, 1}, {659.25, 1}, {523.25, 3},
    };
    const double beat = 0.18;  // seconds
    std::vector<std::int16_t> samples;
    for (const Note& n : kPhrase) {
        // At 22050 Hz one beat is 3969 samples, so fade is min(992, 220) = 220. The note then
        // rises over its first 220 samples and falls over its last 880. When fade is 0, neither
        // branch runs, so nothing divides by it.
        const int count = static_cast<int>(n.beats * beat * sampleRate);
        const int fade = std::min(count / 4, sampleRate / 100);
        for (int i = 0; i < count; ++i) {
            const double t = static_cast<double>(i) / sampleRate;
            double env = 1.0;
            if (i < fade) env = static_cast<double>(i) / fade;
            if (count - i < fade * 4) env *= static_cast<double>(count - i) / (fade * 4);
            // A soft bell: the note with a quieter octave above it.
            const double v = std::sin(2 * std::numbers::pi * n.hz * t) * 0.75 +
                             std::sin(4 * std::numbers::pi * n.hz * t) * 0.2;
            // The two partials reach at most 0.95. Scaled by 0.6 this gives about 18700, well
            // inside the int16 range.
            samples.push_back(static_cast<std::int16_t>(v * env * 0.6 * 32767));
        }
    }
    return samples;
}

#ifdef KORVA_HAVE_MULTIMEDIA
struct TunePlayer::Output {
    QByteArray pcm;
    QBuffer buffer;
    std::unique_ptr<QAudioSink> sink;
};
#else
struct TunePlayer::Output {};
#endif

TunePlayer::TunePlayer(QObject* parent) : QObject(parent), out_(std::make_unique<Output>()) {}

TunePlayer::~TunePlayer() { Stop(); }

void TunePlayer::Toggle() {
    if (playing_) {
        Stop();
        return;
    }
    // Set before the device check, so with no usable output Playing stays true until Toggle or
    // Stop is called.
    playing_ = true;
#ifdef KORVA_HAVE_MULTIMEDIA
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    QAudioFormat format;
    format.setSampleRate(kTuneSampleRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    // No device, or one that cannot take the tune as it is: silence.
    if (device.isNull() || !device.isFormatSupported(format)) return;
    // The samples are built and converted only on the first play that finds a device; later plays
    // reuse the cached bytes.
    if (out_->pcm.isEmpty()) {
        const std::vector<std::int16_t> samples = MakeTune(kTuneSampleRate);
        out_->pcm = QByteArray(reinterpret_cast<const char*>(samples.data()),
                               static_cast<qsizetype>(samples.size() * sizeof(std::int16_t)));
    }
    // QBuffer does not take new data while it is open, so it is closed, refilled and reopened for
    // each play.
    out_->buffer.close();
    out_->buffer.setData(out_->pcm);
    out_->buffer.open(QIODevice::ReadOnly);
    out_->sink = std::make_unique<QAudioSink>(device, format);
    connect(out_->sink.get(), &QAudioSink::stateChanged, this, [this](QAudio::State s) {
        // Not from inside the sink's own signal: Stop deletes it.
        if (s == QAudio::IdleState) QMetaObject::invokeMethod(this, &TunePlayer::Stop, Qt::QueuedConnection);
    });
    out_->sink->start(&out_->buffer);
#endif
}

void TunePlayer::Stop() {
    playing_ = false;
#ifdef KORVA_HAVE_MULTIMEDIA
    if (out_ && out_->sink) {
        // Disconnected first: stopping reports a state change of its own.
        out_->sink->disconnect(this);
        out_->sink->stop();
        out_->sink.reset();
    }
#endif
}

}  // namespace korva::console::shell
