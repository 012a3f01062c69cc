#pragma once

#include "FeatureFiles/NFSFileSource.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace velmora {

class SessionManager;

/// The phone's files mounted as a folder, as the platform's folder factory made it.
class FolderMount {
public:
    virtual ~FolderMount() = default;
    /// Takes the folder down: uploads still waiting out their quiet period are committed first.
    /// Blocks until it is done; callers on an actor's strand run it through the BlockingPool.
    virtual void unmount() = 0;
};

/// Mounts a file source at a folder; throws when the mount fails. Callable from any thread; it
/// blocks while the mount is made.
using FolderMountFactory = std::function<std::unique_ptr<FolderMount>(std::shared_ptr<NFSFileSource> source,
                                                                      std::filesystem::path folder)>;

/// Builds the file source that presents the phone's files over a connection's session manager (every
/// files operation runs on whichever phone session is current). Called on the client's actor; must
/// not block.
using PhoneVolumeFactory =
    std::function<std::shared_ptr<NFSFileSource>(std::shared_ptr<SessionManager> manager)>;

} // namespace velmora
