#pragma once

#include "VelmoraCore/Bytes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace velmora {

/// Bytes that never change once made, shared by every copy: copying one costs a reference count,
/// not the bytes. For large payloads that many holders keep at once (a clipboard image in the
/// pasteboard, the recent clips, published states). Made from a `Bytes` by moving it in; read like
/// one. Equality compares the bytes. Any thread.
class SharedBytes {
public:
    SharedBytes() = default;
    /// Takes the buffer over without copying it.
    SharedBytes(Bytes bytes) // NOLINT(google-explicit-constructor): reads like the Bytes it replaces
        : bytes_(bytes.empty() ? nullptr : std::make_shared<const Bytes>(std::move(bytes))) {}

    const std::uint8_t* data() const { return bytes_ ? bytes_->data() : nullptr; }
    std::size_t size() const { return bytes_ ? bytes_->size() : 0; }
    bool empty() const { return size() == 0; }
    const std::uint8_t* begin() const { return data(); }
    const std::uint8_t* end() const { return data() + size(); }
    ByteView view() const { return {data(), size()}; }
    operator ByteView() const { return view(); } // NOLINT(google-explicit-constructor)

    /// The buffer itself, for consumers that share it further (a bulk send); null when empty.
    const std::shared_ptr<const Bytes>& buffer() const { return bytes_; }
    /// Whether both hold the very same buffer (not merely equal bytes).
    bool sharesBufferWith(const SharedBytes& other) const { return bytes_ && bytes_ == other.bytes_; }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
        return a.bytes_ == b.bytes_ || std::ranges::equal(a.view(), b.view());
    }
    friend bool operator==(const SharedBytes& a, const Bytes& b) {
        return std::ranges::equal(a.view(), ByteView(b));
    }

private:
    std::shared_ptr<const Bytes> bytes_;
};

} // namespace velmora
