#pragma once

#include "FeatureFiles/FilesMacFeature.h"
#include "VelmoraDesktop/FeatureWiring.h"

#include <filesystem>

namespace velmora {

/// The phone's files as a folder of the computer: builds each connection's files feature over its
/// session manager with the platform's folder factory (and volume source, when it gives one).
class FilesWiring final : public WiringOf<FilesMacFeature> {
public:
    explicit FilesWiring(std::shared_ptr<const WiringServices> services);

    std::shared_ptr<PhoneFeature> attach(ConnectionContext& context) override;

    /// Throws `DesktopError::notConnected` without a connection (or when it went while the mount was
    /// made), `DesktopError::noFolders` without a folder factory, or the factory's error.
    Awaitable<void> mount(std::filesystem::path folder);
    Awaitable<void> unmount();
    Awaitable<bool> mounted();
};

} // namespace velmora
