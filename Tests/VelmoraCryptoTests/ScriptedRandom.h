#pragma once

#include "VelmoraCore/RandomSource.h"

#include <deque>
#include <stdexcept>

namespace velmora::testing {

/// Hands out the bytes it was given, in order, so a test decides every random draw; drawing more than
/// was scripted fails the test's call with an exception.
class ScriptedRandom final : public RandomSource {
public:
    void add(ByteView bytes) { script_.insert(script_.end(), bytes.begin(), bytes.end()); }
    void add(std::size_t count, std::uint8_t byte) { script_.insert(script_.end(), count, byte); }

    Bytes bytes(std::size_t count) override {
        if (count > script_.size()) throw std::runtime_error("random script exhausted");
        Bytes out(script_.begin(), script_.begin() + static_cast<std::ptrdiff_t>(count));
        script_.erase(script_.begin(), script_.begin() + static_cast<std::ptrdiff_t>(count));
        return out;
    }
    double unit() override { return 0.0; }
    std::size_t left() const { return script_.size(); }

private:
    std::deque<std::uint8_t> script_;
};

} // namespace velmora::testing
