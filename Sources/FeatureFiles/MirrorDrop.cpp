/*
 * Sends dropped local files to the phone one at a time. An upload first sizes the paths on the
 * blocking pool, then finds or makes the target folder, lists it once, and picks each file's name
 * against that listing and the names already given out in this drop. Folder lookups and the name
 * check both rest on complete listings, gathered page by page. The client is held by reference
 * across every suspension, so it must outlive the coroutine.
 */
#include "FeatureFiles/MirrorDrop.h"

#include "FeatureFiles/FolderPaging.h"

#include <sys/stat.h>

namespace velmora {

namespace {

/// What the local file system says of one dropped entry. An entry that cannot be inspected counts
/// as a file of 0 bytes: its upload then succeeds or fails on its own.
struct LocalEntry {
    bool isFolder = false;
    std::uint64_t size = 0;
};

LocalEntry inspect(const std::filesystem::path& path) {
    struct stat attributes {};
    // stat follows symbolic links, so a link to a folder is skipped as a folder and a link to a
    // file counts with its target's size.
    if (::stat(path.c_str(), &attributes) != 0) return {};
    if (S_ISDIR(attributes.st_mode)) return {true, 0};
    return {false, static_cast<std::uint64_t>(attributes.st_size)};
}

} // namespace

std::string MirrorDrop::uniqueName(const std::string& name, const std::set<std::string>& taken) {
    if (!taken.contains(name)) return name;
    std::string base = name;
    std::string suffix;
    const auto dot = name.rfind('.');
    // Splits at the last dot, so "a.tar.gz" becomes "a.tar 2.gz". The bounds leave ".profile" and
    // "notes." whole.
    if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) {
        base = name.substr(0, dot);
        suffix = name.substr(dot);
    }
    // Ends because `taken` is finite: with "photo.jpg" and "photo 2.jpg" taken, the result is
    // "photo 3.jpg".
    for (std::uint64_t n = 2;; ++n) {
        auto candidate = base + " " + std::to_string(n) + suffix;
        if (!taken.contains(candidate)) return candidate;
    }
}

Awaitable<std::vector<VLItem>> MirrorDrop::items(std::string folderID, FilesClient& client) {
    std::vector<VLItem> all;
    FolderPaging paging;
    std::string token;
    for (;;) {
        auto page = co_await client.list(folderID, token, filesPageSize);
        const auto count = page.items.size();
        std::ranges::move(page.items, std::back_inserter(all));
        // Throws rather than returning a partial list: a name missing from it could lead to a
        // folder being made again or a taken name being chosen.
        if (!paging.accept(token, page.nextPageToken, count))
            throw FilesError::other("folder paging did not end");
        if (page.nextPageToken.empty()) co_return all;
        token = std::move(page.nextPageToken);
    }
}

// Returns the id of the first folder with exactly this name under the parent, making one if there
// is none. A plain file of that name does not count as a match.
Awaitable<std::string> MirrorDrop::folder(std::string name, std::string parentID, FilesClient& client) {
    const auto found = co_await items(parentID, client);
    for (const auto& item : found)
        if (item.is_dir() && item.name() == name) co_return item.item_id();
    auto made = co_await client.mkdir(std::move(parentID), std::move(name));
    co_return made.item_id();
}

Awaitable<std::pair<std::string, std::string>> MirrorDrop::destination(FilesClient& client) {
    const auto found = co_await client.roots();
    const auto& roots = found.roots;
    // Points into `found`, which lives in the coroutine's frame and so outlasts the awaits below.
    const VLRoot* root = nullptr;
    for (const auto& candidate : roots)
        if (candidate.kind() == VLRoot::INTERNAL) {
            root = &candidate;
            break;
        }
    // Without internal storage the first root is used. A granted tree gets the drop folder at its
    // top; any other kind goes through "Download" like internal storage.
    if (!root) {
        if (roots.empty()) throw FilesError::notFound();
        root = &roots.front();
        if (root->kind() == VLRoot::SAF_TREE) {
            auto dest = co_await folder(folderName, root->item_id(), client);
            co_return std::pair{std::move(dest), root->display_name() + "/" + folderName};
        }
    }
    auto download = co_await folder("Download", root->item_id(), client);
    auto dest = co_await folder(folderName, std::move(download), client);
    co_return std::pair{std::move(dest), std::string("Download/") + folderName};
}

// GCC 12 with the sanitizers takes Asio's coroutine frame release (its own operator delete, which
// frees with std::free what its operator new took from std::aligned_alloc) for a mismatched pair in
// this function: a false positive of the inlined frame code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
Awaitable<DropResult> MirrorDrop::upload(std::vector<std::filesystem::path> paths, FilesClient& client,
                                         std::function<void(const DropProgress&)> progress) {
    // Copies the paths, as they are needed again after the pool has run. Results keep their order,
    // so entries[i] belongs to paths[i].
    auto look = [paths]() {
        std::vector<LocalEntry> entries;
        for (const auto& path : paths)
            entries.push_back(inspect(path));
        return entries;
    };
    const auto entries = co_await client.pool()->run(std::move(look));

    std::vector<std::pair<std::filesystem::path, std::uint64_t>> files;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (entries[i].isFolder) continue;
        files.emplace_back(paths[i], entries[i].size);
        total += entries[i].size;
    }

    DropResult result;
    result.skippedFolders = static_cast<int>(paths.size() - files.size());
    // Runs even when no files remain, so dropping only folders still finds or makes the drop
    // folder and reports its path.
    const auto destination = co_await MirrorDrop::destination(client);
    const auto& destID = destination.first;
    result.folderPath = destination.second;
    const auto present = co_await items(destID, client);
    std::set<std::string> taken;
    for (const auto& item : present)
        taken.insert(item.name());

    const int count = static_cast<int>(files.size());
    std::uint64_t sent = 0;
    for (int i = 0; i < count; ++i) {
        const auto& [path, size] = files[static_cast<std::size_t>(i)];
        const auto name = uniqueName(path.filename().string(), taken);
        // Two dropped files called "a.txt" from different folders thus become "a.txt" and "a
        // 2.txt".
        taken.insert(name);
        DropProgress before{name, i, count, sent, total};
        if (progress) progress(before);
        // Captures copies, with `sent` fixed at the file's start, so `bytes` counts within this
        // file: after a first file of 100 bytes, 50 bytes into one of 300 reports 150 of 400.
        auto during = [progress, name, i, count, sent, total](std::uint64_t bytes) {
            if (!progress) return;
            const DropProgress now{name, i, count, sent + bytes, total};
            progress(now);
        };
        auto uploaded = co_await client.upload(path, destID, name, std::nullopt, std::move(during));
        result.uploaded.push_back(std::move(uploaded.item));
        // Adds the size seen at inspection, not the bytes reported during the upload, so the last
        // value equals `total` even if a file changed meanwhile.
        sent += size;
        DropProgress after{name, i, count, sent, total};
        if (progress) progress(after);
    }
    co_return result;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

} // namespace velmora
