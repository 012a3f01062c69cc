/*
 * Ties a connection's files feature to the client's mount operations. Attaching creates the
 * feature on the shared environment, and the operations then work on whichever feature the
 * connection holds at that moment. Without a connection, mounting throws, while unmounting does
 * nothing and the mounted query answers false.
 */
#include "VelmoraDesktop/FilesWiring.h"

namespace velmora {

FilesWiring::FilesWiring(std::shared_ptr<const WiringServices> services)
    : WiringOf(std::move(services), "files") {}

std::shared_ptr<PhoneFeature> FilesWiring::attach(ConnectionContext& context) {
    return attached(FilesMacFeature::create(env().executor, {.manager = context.manager,
                                                             .mountFolder = services().platform.folders,
                                                             .makeSource = services().platform.phoneVolume,
                                                             .sleeper = env().sleeper,
                                                             .clock = env().clock,
                                                             .pool = env().pool,
                                                             .log = log_}));
}

Awaitable<void> FilesWiring::mount(std::filesystem::path folder) {
    // The local copy keeps the feature alive across the wait below, during which a detach may
    // reset feature_.
    auto files = feature_;
    if (!files) throw DesktopError::notConnected();
    if (!files->canMount()) throw DesktopError::noFolders();
    const bool mounted = co_await files->mount(std::move(folder));
    // A disconnect that ran while the mount was made took the connection this mount serves.
    if (!mounted) throw DesktopError::notConnected();
}

Awaitable<void> FilesWiring::unmount() {
    if (auto files = feature_) co_await files->unmount();
}

Awaitable<bool> FilesWiring::mounted() {
    auto files = feature_;
    if (!files) co_return false;
    co_return co_await files->isMounted();
}

} // namespace velmora
