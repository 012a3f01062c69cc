#pragma once

// The narrow interface through which the phone volume source reaches the phone's files, and the
// upload it writes a file through. The files client implements both.

#include "VelmoraCore/Async.h"
#include "VelmoraCore/Bytes.h"
#include "VelmoraProtocol/FilesMessages.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

/// An existing phone item that an upload replaces: its id and the content version the desktop last
/// received for it.
struct ReplacedItem {
    std::string itemID;
    Bytes base;
};

/// One page of a phone folder: its items in the phone's order and the token of the next page (empty
/// on the last page).
struct PhoneFolderPage {
    std::vector<VLItem> items;
    std::string nextPage;
};

/// A file being written to the phone piece by piece. One operation at a time: each is awaited
/// before the next starts (an implementation may also serialise them itself).
class PhoneUpload {
public:
    virtual ~PhoneUpload() = default;
    /// Sends the next bytes of the file.
    virtual Awaitable<void> write(Bytes bytes) = 0;
    /// Ends the file and has the phone store it; the phone's record of the stored file.
    virtual Awaitable<VLItem> commit() = 0;
    /// Gives the upload up. Never fails.
    virtual Awaitable<void> abort() = 0;
};

/// The phone's files as the phone volume source uses them. Every operation fails with `FilesError`
/// (cancellation excepted) and completes on the caller's executor.
class PhoneFiles {
public:
    virtual ~PhoneFiles() = default;

    /// The phone's storage roots, in the phone's order.
    virtual Awaitable<std::vector<VLRoot>> volumeRoots() = 0;
    /// One page of a folder; page "" asks for the first.
    virtual Awaitable<PhoneFolderPage> volumeList(std::string itemID, std::string page) = 0;
    virtual Awaitable<VLItem> stat(std::string itemID) = 0;
    /// The bytes [offset, offset + length) of a file.
    virtual Awaitable<Bytes> read(std::string itemID, std::uint64_t offset, std::uint64_t length) = 0;
    virtual Awaitable<std::shared_ptr<PhoneUpload>> beginUpload(std::string parentID, std::string name,
                                                                std::optional<ReplacedItem> replacing) = 0;
    virtual Awaitable<VLItem> makeFolder(std::string parentID, std::string name) = 0;
    virtual Awaitable<void> deleteItem(std::string itemID) = 0;
    virtual Awaitable<VLItem> renameItem(std::string itemID, std::string name, Bytes base) = 0;
    virtual Awaitable<VLItem> moveItem(std::string itemID, std::string parentID, std::string name,
                                       Bytes base) = 0;
    /// The item called `name` in the folder, no such item, or a phone that cannot look names up.
    /// The default cannot.
    virtual Awaitable<PhoneLookup> lookupItem(std::string parentID, std::string name);
};

} // namespace velmora
