#pragma once

// The two value types an NFS server over a file source works with: the export it offers and the
// events it reports to its owner.

#include "VelmoraCore/Bytes.h"

#include <cstdint>
#include <string>
#include <variant>

namespace velmora {

/// One NFS export of a file source.
struct NFSExport {
    /// The directory path a MOUNT request must name exactly.
    std::string path;
    /// Owner user id reported in attributes, and the only AUTH_SYS user id accepted.
    std::uint32_t uid = 0;
    /// Owner group id reported in attributes.
    std::uint32_t gid = 0;
    /// The secret prefix of every file handle (at least 16 bytes).
    Bytes key;

    friend bool operator==(const NFSExport&, const NFSExport&) = default;
};

/// What an NFS server reports, one value per occurrence. `proc` is the NFS or MOUNT procedure
/// number, `status` the numeric NFS status.
struct NFSEvent {
    struct Refused {
        std::uint32_t proc = 0;
        std::uint32_t status = 0;
        friend bool operator==(const Refused&, const Refused&) = default;
    };
    struct Read {
        std::int64_t bytes = 0;
        friend bool operator==(const Read&, const Read&) = default;
    };
    struct ChangeFailed {
        std::uint32_t proc = 0;
        std::uint32_t status = 0;
        friend bool operator==(const ChangeFailed&, const ChangeFailed&) = default;
    };
    struct Slow {
        std::uint32_t proc = 0;
        std::int64_t ms = 0;
        friend bool operator==(const Slow&, const Slow&) = default;
    };
    struct Mounted {
        friend bool operator==(const Mounted&, const Mounted&) = default;
    };
    struct MountRefused {
        friend bool operator==(const MountRefused&, const MountRefused&) = default;
    };
    struct Malformed {
        friend bool operator==(const Malformed&, const Malformed&) = default;
    };

    std::variant<Refused, Read, ChangeFailed, Slow, Mounted, MountRefused, Malformed> value;

    friend bool operator==(const NFSEvent&, const NFSEvent&) = default;
};

} // namespace velmora
