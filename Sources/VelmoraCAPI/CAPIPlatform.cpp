/*
 * Adapts FUSEVolume to the FolderMount interface through a factory that builds and mounts a new
 * volume on each call.
 */
#include "VelmoraCAPI/CAPIPlatform.h"

#include "VelmoraFUSE/FUSEVolume.h"

namespace velmora {

namespace {

class FUSEFolder final : public FolderMount {
public:
    FUSEFolder(const Executor& executor, std::shared_ptr<NFSFileSource> source, const RedactingLogger& log)
        : volume_(executor, std::move(source), "velmora", log) {}
    void mount(const std::filesystem::path& folder) { volume_.mount(folder); }
    void unmount() override { volume_.unmount(); }

private:
    FUSEVolume volume_;
};

} // namespace

FolderMountFactory fuseFolders(Executor executor, RedactingLogger log) {
    // The captures are only read, never moved from, so the factory can be called repeatedly.
    return [executor = std::move(executor), log = std::move(log)](std::shared_ptr<NFSFileSource> source,
                                                                  std::filesystem::path folder) {
        auto mounted = std::make_unique<FUSEFolder>(executor, std::move(source), log);
        // If this throws, `mounted` destroys the new volume and the caller receives no folder.
        mounted->mount(folder);
        return std::unique_ptr<FolderMount>(std::move(mounted));
    };
}

} // namespace velmora
