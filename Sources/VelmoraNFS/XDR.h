#pragma once

// XDR (RFC 4506) over one contiguous byte buffer, and the record marking of ONC RPC over a stream
// (RFC 5531). Plain C++ over bytes: no I/O here. The record assembler returns its failure as a
// value; `XDRReader` is a cursor that throws `XDRError`, for code that reads many items inside one
// catch (the server's procedures, `RPCCall::decode`). Nothing is ever allocated from a length the
// peer announced before the bytes it counts have arrived.

#include "VelmoraCore/Bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

/// A failure to decode XDR or a record stream; compared by its text.
class XDRError : public std::exception {
public:
    explicit XDRError(std::string reason) : reason_(std::move(reason)) {}
    const std::string& reason() const { return reason_; }
    const char* what() const noexcept override { return reason_.c_str(); }
    friend bool operator==(const XDRError& a, const XDRError& b) { return a.reason_ == b.reason_; }

private:
    std::string reason_;
};

/// Appends XDR items to a growing buffer. Writing cannot fail.
class XDRWriter {
public:
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    void boolean(bool v) { u32(v ? 1 : 0); }
    /// Variable-length opaque: length word, bytes, zero padding to a multiple of 4.
    void opaque(ByteView bytes);
    /// Fixed-length opaque: the bytes and zero padding, no length word.
    void fixed(ByteView bytes);
    void string(std::string_view s) { opaque(asBytes(s)); }
    void append(const XDRWriter& other) { append(ByteView(other.data_)); }
    void append(ByteView bytes) { data_.insert(data_.end(), bytes.begin(), bytes.end()); }

    const Bytes& data() const { return data_; }
    Bytes take() { return std::move(data_); }
    std::size_t size() const { return data_.size(); }
    void reserve(std::size_t n) { data_.reserve(n); }
    void clear() { data_.clear(); }
    /// Drops everything written after the first `n` bytes.
    void truncate(std::size_t n) {
        if (n < data_.size()) data_.resize(n);
    }

private:
    Bytes data_;
};

/// Reads XDR items from bytes it does not own (the caller keeps them alive). Every read fails with
/// `XDRError` when the bytes run out or a length exceeds its limit; after a failure the position is
/// unspecified and the reader is abandoned.
class XDRReader {
public:
    explicit XDRReader(ByteView data) : data_(data) {}

    std::size_t remaining() const { return data_.size() - pos_; }
    std::size_t position() const { return pos_; }

    std::uint32_t u32();
    std::uint64_t u64();
    bool boolean() { return u32() != 0; }
    /// `n` bytes and their padding; a view into the reader's bytes.
    ByteView fixedView(std::size_t n);
    Bytes fixed(std::size_t n) {
        auto v = fixedView(n);
        return {v.begin(), v.end()};
    }
    /// A length word of at most `max`, then that many bytes and their padding.
    ByteView opaqueView(std::size_t max);
    Bytes opaque(std::size_t max) {
        auto v = opaqueView(max);
        return {v.begin(), v.end()};
    }
    /// `opaque(max)` as UTF-8; ill-formed sequences become U+FFFD.
    std::string string(std::size_t max);

private:
    ByteView data_;
    std::size_t pos_ = 0;
};

namespace RecordMarking {
/// The 4-byte header of a record sent as one last fragment. `size` must be below 2^31.
std::array<std::uint8_t, 4> header(std::size_t size);
/// The header followed by the record.
Bytes frame(ByteView record);
} // namespace RecordMarking

/// Reassembles records from the bytes of a stream. A record (all its fragments) longer than
/// `maxRecord` fails as soon as the header that would exceed it arrives, before its bytes, and
/// the assembler stays failed: its owner closes the stream. Memory held is bounded by `maxRecord`
/// plus what one `feed` brings.
class RecordAssembler {
public:
    explicit RecordAssembler(std::size_t maxRecord) : maxRecord_(maxRecord) {}

    /// Takes the next bytes of the stream; the records they complete, in order (often none), or
    /// the error "record longer than <maxRecord>".
    std::expected<std::vector<Bytes>, XDRError> feed(ByteView bytes);

    std::size_t maxRecord() const { return maxRecord_; }
    /// Bytes received and not yet part of a finished record.
    std::size_t pending() const { return buffer_.size() - consumed_ + record_.size(); }

private:
    std::size_t maxRecord_;
    Bytes buffer_;
    std::size_t consumed_ = 0;
    Bytes record_;
};

} // namespace velmora
