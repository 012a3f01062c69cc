#pragma once

#include "VelmoraCore/Bytes.h"

#include <cstdint>
#include <exception>

namespace velmora {

/// The receiver of one bulk transfer. A bulk channel calls it on the channel's executor, one call at
/// a time: a `write` per chunk, `finish` with the digest of the final chunk, and `fail` when the
/// transfer breaks. Refusals are thrown (normally as BulkIntegrityError); the channel then fails the
/// sink with that error and considers the transfer over.
class TransferSink {
public:
    virtual ~TransferSink() = default;

    /// The chunk at `offset`; the sink may keep the bytes.
    virtual void write(std::uint64_t offset, Bytes data) = 0;
    /// The transfer is complete; `sha256` is the digest its final chunk carried.
    virtual void finish(ByteView sha256) = 0;
    /// The transfer failed with `error`.
    virtual void fail(std::exception_ptr error) noexcept = 0;
};

} // namespace velmora
