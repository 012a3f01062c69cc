#pragma once

// Files the user drops onto the phone: uploaded into one fixed folder, "Velmora" in the phone's
// "Download" folder (or at the top of a folder tree the user granted, when that is the phone's only
// kind of storage), under names that do not clash with what the folder holds.

#include "FeatureFiles/FilesClient.h"
#include "VelmoraCore/Async.h"
#include "VelmoraProtocol/FilesMessages.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

/// Where a drop stands: the file being uploaded (its name on the phone, its index among the files,
/// how many files there are) and the bytes sent of all of them.
struct DropProgress {
    std::string fileName;
    int fileIndex = 0;
    int fileCount = 0;
    std::uint64_t sentBytes = 0;
    std::uint64_t totalBytes = 0;

    /// The share sent, from 0 to 1; 1 when there is nothing to send.
    double fraction() const {
        return totalBytes == 0 ? 1.0 : static_cast<double>(sentBytes) / static_cast<double>(totalBytes);
    }

    friend bool operator==(const DropProgress&, const DropProgress&) = default;
};

/// What a drop did: the phone's item of each uploaded file in upload order, the dropped folders
/// skipped, and the drop folder's path as the user would find it on the phone.
struct DropResult {
    std::vector<VLItem> uploaded;
    int skippedFolders = 0;
    std::string folderPath;
};

/// Uploads dropped files. Keeps no state between calls.
struct MirrorDrop {
    static constexpr const char* folderName = "Velmora";

    /// Uploads the files among `paths` (folders are skipped and counted) one after another into the
    /// drop folder, which is found or made first, each under a name the folder does not hold yet.
    /// `progress` hears one value before each file, the values of its upload, and one after it; it
    /// may be called from any thread. The first failure is thrown at once (a `FilesError`, or the
    /// local file's `std::system_error`): files uploaded before it stay on the phone, the rest are
    /// not tried. Local file inspection runs on the client's blocking pool.
    static Awaitable<DropResult> upload(std::vector<std::filesystem::path> paths, FilesClient& client,
                                        std::function<void(const DropProgress&)> progress);

    /// `name` when `taken` does not hold it, else the first of "stem 2.ext", "stem 3.ext", … that it
    /// does not hold. The extension is the text after the last "."; a name without one, ending in
    /// ".", or whose only "." is its first character is numbered as a whole ("notes 2", ".profile
    /// 2"). Exact, case-sensitive comparison.
    static std::string uniqueName(const std::string& name, const std::set<std::string>& taken);

private:
    static Awaitable<std::pair<std::string, std::string>> destination(FilesClient& client);
    static Awaitable<std::string> folder(std::string name, std::string parentID, FilesClient& client);
    static Awaitable<std::vector<VLItem>> items(std::string folderID, FilesClient& client);
};

} // namespace velmora
