#pragma once

#include <span>
#include <vector>

namespace velmora {

/// Normalises every decoded frame to exactly one frame of samples and conceals a missing frame by
/// repeating the last good one at falling gain (0.5, 0.25, 0.125, … until the next frame or reset).
/// Used by both microphone decoders. Its storage is reserved at construction: appending and
/// concealing never allocate (the caller's output must have room).
class RepeatConcealer {
public:
    /// `count` = frameSamples * channels samples per frame.
    RepeatConcealer(int frameSamples, int channels);

    int count() const { return static_cast<int>(count_); }
    /// The last frame handed out (possibly at reduced gain); empty after construction or reset.
    std::span<const float> last() const { return last_; }

    /// Appends exactly `count` samples to `out`: a shorter frame gets zeros in front, a longer one
    /// keeps its last `count` samples. Remembers what it appended.
    void append(std::span<const float> frame, std::vector<float>& out);
    /// Appends one frame of concealment: zeros when nothing is remembered, otherwise the remembered
    /// frame at half the gain of its previous use.
    void conceal(std::vector<float>& out);
    /// Forgets the last frame; the next concealment is silence.
    void reset() { last_.clear(); }

private:
    std::size_t count_;
    std::vector<float> last_;
};

} // namespace velmora
