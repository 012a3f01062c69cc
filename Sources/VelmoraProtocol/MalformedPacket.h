#pragma once

#include <exception>
#include <string>
#include <utility>

namespace velmora {

/// Why a realtime payload (outer header, video header, audio frame, input batch or control body)
/// was refused: one short, fixed English reason text.
class MalformedPacket : public std::exception {
public:
    explicit MalformedPacket(std::string reason) : reason_(std::move(reason)) {}
    const std::string& reason() const { return reason_; }
    const char* what() const noexcept override { return reason_.c_str(); }
    friend bool operator==(const MalformedPacket& a, const MalformedPacket& b) {
        return a.reason_ == b.reason_;
    }

private:
    std::string reason_;
};

} // namespace velmora
