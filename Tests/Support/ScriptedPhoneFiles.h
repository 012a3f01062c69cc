#pragma once

// The phone's files as the phone volume source sees them (`PhoneFiles`), in process and scripted
// by the test: an in-memory tree of roots, folders and files; pages of a chosen size (or pages the
// test writes itself); error replies, calls held until the test lets them go, delays on an injected
// sleeper; and a record of every call. For unit tests on one thread with a ManualClock:
//
//     ScriptedPhoneFiles phone;
//     auto root = phone.addRoot("Internal", 64 << 30, 10 << 30);
//     auto file = phone.addFile(root, "a.txt", toBytes("hello"));
//     phone.failNext(ScriptedPhoneFiles::Call::stat, FilesError::notFound());
//     phone.hold(ScriptedPhoneFiles::Call::list);     // lists wait until release(Call::list)
//     ... run the source ...
//     EXPECT_EQ(phone.calls(ScriptedPhoneFiles::Call::list), 1u);
//
// Every call is recorded (and counted) when it arrives, before it waits at a hold or a delay; an
// injected failure is taken when the call goes on. Uploads record every write and end as committed
// (the file appears in the tree, or replaces the one it names) or aborted. Thread-safe: one mutex,
// never held across a suspension.

#include "FeatureFiles/PhoneFiles.h"
#include "VelmoraCore/AsyncSignal.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraProtocol/FilesError.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

class ScriptedPhoneFiles final : public PhoneFiles, public std::enable_shared_from_this<ScriptedPhoneFiles> {
public:
    enum class Call {
        roots,
        list,
        stat,
        read,
        begin,
        write,
        commit,
        abort,
        mkdir,
        remove,
        rename,
        move,
        lookup,
    };

    /// One call as it arrived.
    struct Record {
        Call call = Call::roots;
        std::string id;     ///< the item (or folder) it names
        std::string parent; ///< the folder of mkdir, begin, move and lookup
        std::string name;   ///< the name of mkdir, begin, rename, move and lookup
        std::string page;   ///< the page token of list
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        Bytes base;           ///< the version sent as the base of rename, move and a replacing begin
        std::string replaced; ///< the item a begin replaces
    };

    /// One upload as the phone received it.
    struct Upload {
        std::string parent;
        std::string name;
        std::optional<ReplacedItem> replacing;
        Bytes data;
        std::vector<std::size_t> writes; ///< the length of each write, in order
        bool committed = false;
        bool aborted = false;
    };

    /// Makes a page of a folder for the token asked for; used instead of the tree for that folder.
    using PageScript = std::function<PhoneFolderPage(const std::string& token)>;

    ScriptedPhoneFiles() = default;

    // --- The tree --------------------------------------------------------------------------------

    /// A root; its id is "r1", "r2", … unless given.
    std::string addRoot(const std::string& displayName, std::uint64_t total = 0, std::uint64_t free = 0,
                        std::optional<std::string> id = std::nullopt);
    /// A folder or file under `parent`; ids "i1", "i2", …; files have content version "c<n>" and
    /// metadata version "m<n>", modified at 1,700,000,000,000 ms unless given.
    std::string addFolder(const std::string& parent, const std::string& name);
    std::string addFile(const std::string& parent, const std::string& name, Bytes contents,
                        std::int64_t mtimeMs = 1'700'000'000'000);
    /// Adds a record as it is (any id, any fields) under its parent_id.
    void putItem(VLItem item, Bytes contents = {});
    /// Changes a file on the phone: new contents, size and content version.
    void setContents(const std::string& id, Bytes contents);
    /// The item disappears on the phone (not recorded as a call).
    void erase(const std::string& id);
    std::optional<VLItem> item(const std::string& id) const;
    std::optional<Bytes> contents(const std::string& id) const;
    std::optional<std::string> childNamed(const std::string& parent, const std::string& name) const;
    /// The ids of a folder's children in listing order.
    std::vector<std::string> children(const std::string& parent) const;

    // --- Behaviour ---------------------------------------------------------------------------------

    /// Items per folder page (the page size asked for is 500; the phone decides).
    void setPageSize(std::size_t items);
    /// The pages of one folder come from `script`.
    void scriptPages(const std::string& folder, PageScript script);
    /// Whether the phone looks names up (the "files.lookup" capability).
    void setSupportsLookup(bool supported);
    /// A replacing upload's commit gives the file a new id (the old item goes) instead of keeping it.
    void setReplaceMakesNewID(bool newID);
    /// The next `count` calls of this kind fail with `error`.
    void failNext(Call call, std::exception_ptr error, int count = 1);
    void failNext(Call call, const FilesError& error, int count = 1) {
        failNext(call, std::make_exception_ptr(error), count);
    }
    /// Calls of this kind wait until released (every waiting one at once).
    void hold(Call call);
    void release(Call call);
    /// Calls of this kind that are waiting at a hold now.
    std::size_t waiting(Call call) const;
    /// Calls of this kind take `delay` on `sleeper` before they go on.
    void delay(Call call, Nanoseconds delay, Sleeper& sleeper);

    // --- Observation -------------------------------------------------------------------------------

    std::size_t calls(Call call) const;
    std::vector<Record> log() const;
    std::vector<Record> log(Call call) const;
    std::vector<std::shared_ptr<Upload>> uploads() const;
    void resetCounts();
    /// Whether calls are kept in `log()` (the default) or only counted: a test that measures the
    /// computer's memory over thousands of calls keeps the phone's own record of them out of it.
    void keepLog(bool keep);

    // --- PhoneFiles --------------------------------------------------------------------------------

    Awaitable<std::vector<VLRoot>> volumeRoots() override;
    Awaitable<PhoneFolderPage> volumeList(std::string itemID, std::string page) override;
    Awaitable<VLItem> stat(std::string itemID) override;
    Awaitable<Bytes> read(std::string itemID, std::uint64_t offset, std::uint64_t length) override;
    Awaitable<std::shared_ptr<PhoneUpload>> beginUpload(std::string parentID, std::string name,
                                                        std::optional<ReplacedItem> replacing) override;
    Awaitable<VLItem> makeFolder(std::string parentID, std::string name) override;
    Awaitable<void> deleteItem(std::string itemID) override;
    Awaitable<VLItem> renameItem(std::string itemID, std::string name, Bytes base) override;
    Awaitable<VLItem> moveItem(std::string itemID, std::string parentID, std::string name,
                               Bytes base) override;
    Awaitable<PhoneLookup> lookupItem(std::string parentID, std::string name) override;

private:
    class ScriptedUpload;
    struct Node {
        VLItem record;
        Bytes data;
        std::vector<std::string> children;
    };
    struct Gate {
        bool held = false;
        std::size_t waiting = 0;
        std::shared_ptr<AsyncSignal> opened = std::make_shared<AsyncSignal>();
        Nanoseconds delay{0};
        Sleeper* sleeper = nullptr;
        std::vector<std::exception_ptr> failures;
    };

    /// Records the call, waits at its hold and delay, then throws an injected failure if one is due.
    Awaitable<void> arrive(Record record, bool mayFail = true);
    std::string insertLocked(const std::string& parent, const std::string& name, bool isDir, Bytes data,
                             std::int64_t mtimeMs);
    void unlinkLocked(const std::string& id);
    std::optional<std::string> childLocked(const std::string& parent, const std::string& name) const;
    VLItem commitLocked(const Upload& upload);

    mutable std::mutex mutex_;
    std::map<std::string, Node> nodes_;
    std::vector<VLRoot> roots_;
    std::uint64_t nextID_ = 1;
    std::uint64_t nextVersion_ = 1;
    std::size_t pageSize_ = 500;
    std::map<std::string, PageScript> pageScripts_;
    bool supportsLookup_ = true;
    bool replaceMakesNewID_ = false;
    std::map<Call, Gate> gates_;
    std::map<Call, std::size_t> counts_;
    std::vector<Record> log_;
    bool keepLog_ = true;
    std::vector<std::shared_ptr<Upload>> uploads_;
};

} // namespace velmora::test
