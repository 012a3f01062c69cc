#pragma once

#include "VelmoraSession/SecureStore.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {

/// A complete secure store that keeps its secrets in memory only: the reference behaviour of the
/// seam without a keyring, and the store of tests. Every operation holds one mutex for its whole
/// duration; values handed out are copies. Nothing here ever fails.
class InMemorySecureStore final : public SecureStore {
public:
    InMemorySecureStore() = default;
    ~InMemorySecureStore() override;
    InMemorySecureStore(const InMemorySecureStore&) = delete;
    InMemorySecureStore& operator=(const InMemorySecureStore&) = delete;

    std::optional<Bytes> data(std::string_view key) override;
    void set(ByteView value, std::string_view key) override;
    void remove(std::string_view key) override;

    /// Every stored key once, in no particular order.
    std::vector<std::string> keys() const;

private:
    mutable std::mutex lock_;
    std::map<std::string, Bytes, std::less<>> items_;
};

} // namespace velmora
