/*
 * Plays the phone's file service for tests: it answers the computer's requests from an in-memory
 * tree and moves file bytes over bulk channels, with faults a test can queue beforehand. Requests
 * reach the shared State through handlers set on the server; they are recorded and answered under
 * one mutex, either by a returned PhoneAction or by a spawned coroutine that sends its reply
 * later. A read spawns a sender that needs an attached bulk channel. An upload goes from begin,
 * through a sink that collects pieces, to a commit that checks them and changes the tree.
 * Handlers, sinks and coroutines co-own State, so it can outlive the public object, whose
 * destructor shuts it down.
 */
#include "Support/SimulatedPhoneFiles.h"

#include "VelmoraCore/Task.h"
#include "VelmoraProtocol/ControlFraming.h"
#include "VelmoraProtocol/StreamingSha256.h"
#include "VelmoraTransport/BulkIntegrityError.h"

#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <set>

namespace velmora::test {

namespace {

/// A stream that first gives back bytes already read from `inner`, then reads on.
class PrefixedStream final : public ByteStream {
public:
    PrefixedStream(std::shared_ptr<ByteStream> inner, Bytes prefix)
        : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
    // The exchange empties prefix_, so the saved bytes are given back once and the next call reads
    // from `inner`. An empty prefix is skipped rather than returned as an empty buffer.
    Awaitable<std::optional<Bytes>> read() override {
        if (!prefix_.empty()) co_return std::exchange(prefix_, {});
        co_return co_await inner_->read();
    }
    Awaitable<void> write(Bytes bytes) override { co_await inner_->write(std::move(bytes)); }
    void close() override { inner_->close(); }
    std::optional<Fingerprint> peerFingerprint() const override { return std::nullopt; }

private:
    std::shared_ptr<ByteStream> inner_;
    Bytes prefix_;
};

// A zero or negative duration returns without suspending, so the default pauses of 0 cost no
// timer. The timer runs on the awaiting coroutine's own executor, and a cancelled wait leaves by
// an exception.
Awaitable<void> sleepFor(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable_t<Executor>{});
}

// Gives a well-formed envelope whose body is never the expected one: a file operation reply where
// a stat reply is due, and a stat reply in all other cases.
VLEnvelope wrongCaseFor(VLEnvelope::BodyCase expected) {
    VLEnvelope envelope;
    if (expected == VLEnvelope::kStatReply) {
        envelope.mutable_file_op_reply();
    } else {
        envelope.mutable_stat_reply();
    }
    return envelope;
}

// Used to pick a reply that is wrong for the request. A lookup is answered with a stat reply, so
// kLookup gives kStatReply here and wrongCaseFor then turns that into a file operation reply. The
// default covers the requests answered with a file operation reply, such as mkdir and rename.
VLEnvelope::BodyCase replyCaseOf(VLEnvelope::BodyCase request) {
    switch (request) {
    case VLEnvelope::kListRoots:
        return VLEnvelope::kListRootsReply;
    case VLEnvelope::kListDir:
        return VLEnvelope::kListDirReply;
    case VLEnvelope::kStat:
    case VLEnvelope::kLookup:
        return VLEnvelope::kStatReply;
    case VLEnvelope::kChanges:
        return VLEnvelope::kChangesReply;
    case VLEnvelope::kReadRequest:
        return VLEnvelope::kTransferStarted;
    default:
        return VLEnvelope::kFileOpReply;
    }
}

} // namespace

// Must be owned by a shared_ptr, because read, the upload methods and attach call shared_from_this
// to keep it alive in their coroutines. Members below the mutex are reached under it, also from
// the sinks and the test's thread.
struct SimulatedPhoneFiles::State : std::enable_shared_from_this<State> {
    // One file or folder. `children` holds ids in the order they were added, which is also the
    // listing order, and each of those ids must have an entry in `items`.
    struct Item {
        VLItem record;
        Bytes data;
        std::vector<std::string> children;
        // The SHA-256 of each range of `data` read so far, by offset and length, so that a range read
        // again costs the phone no second pass (a phone's hashing is not the computer's to measure).
        // Dropped whenever `data` changes.
        std::map<std::pair<std::uint64_t, std::uint64_t>, Bytes> readDigests;

        // The digests are keyed by range alone, so they would pass for the new bytes if they
        // stayed. The record's size and content version are left to the caller, finishUpload.
        void replaceData(Bytes bytes) {
            data = std::move(bytes);
            readDigests.clear();
        }
    };
    // What a root listing reports. The folder itself is an Item with the same id, so that children
    // can be added under it.
    struct Root {
        std::string id;
        std::string displayName;
        std::uint64_t total = 0;
        std::uint64_t free = 0;
        VLRoot::Kind kind = VLRoot::INTERNAL;
    };
    // An upload from its begin until a commit succeeds. A resume keeps the id, the pieces and the
    // size, and takes a new transfer number.
    struct Upload {
        std::string id;
        std::string parent;
        std::string name;
        std::string replaceID;
        // The current attempt's number. A sink made for an earlier attempt sees that it no longer
        // matches and refuses further bytes.
        std::uint64_t transfer = 0;
        // The bytes as they came, joined only at the commit: a large upload never grows one buffer
        // (copying it again and again) while it streams in.
        std::vector<Bytes> pieces;
        // The sum of the piece lengths, and so also the offset the next chunk must have and the
        // offset a resume starts from.
        std::uint64_t size = 0;
        bool finished = false;

        // Reserving `size` up front avoids regrowth, and each piece's memory is released as soon
        // as it is copied. The pieces are gone afterwards while `size` keeps its value, so this
        // serves one call, after the digest was checked.
        Bytes joined() {
            Bytes all;
            all.reserve(size);
            for (auto& piece : pieces) {
                all.insert(all.end(), piece.begin(), piece.end());
                Bytes().swap(piece);
            }
            pieces.clear();
            return all;
        }

        bool broken = false; // its connection was dropped: it cannot finish until resumed
    };

    /// Receives an upload's bytes on the phone's end of the bulk channel.
    class UploadSink final : public TransferSink {
    public:
        UploadSink(std::shared_ptr<State> state, std::shared_ptr<Upload> upload, std::uint64_t transfer)
            : state_(std::move(state)), upload_(std::move(upload)), transfer_(transfer) {}
        // Accepts only bytes that continue exactly where the upload stands: with 300 bytes held,
        // offset 300 is taken, while 200 or 400 throws. The bytes are moved into `pieces`, so the
        // size has to be added first.
        void write(std::uint64_t offset, Bytes data) override {
            std::shared_ptr<BulkChannel> drop;
            {
                std::lock_guard lock(state_->mutex);
                // Bytes that had already arrived when the connection was dropped (early chunks
                // replayed into this sink) are lost with it, as they would be on a real phone.
                if (dropped_) throw BulkIntegrityError("connection dropped");
                if (upload_->transfer != transfer_) throw BulkIntegrityError("transfer replaced");
                if (offset != upload_->size) throw BulkIntegrityError("out of order");
                upload_->size += data.size();
                upload_->pieces.push_back(std::move(data));
                // The chunk that reaches the limit is still kept. With a limit of 1000 and chunks
                // of 400 the sizes are 400, 800 and 1200, so the drop comes after the third chunk
                // and a resume starts at 1200.
                if (state_->dropAfter && upload_->size >= *state_->dropAfter) {
                    // Disarmed at once, so that the resumed upload, which is already past the
                    // limit, is not dropped again.
                    state_->dropAfter.reset();
                    dropped_ = true;
                    // Lets a waiting commit give up now instead of polling until its time runs
                    // out.
                    upload_->broken = true;
                    drop = state_->channel;
                }
            }
            // Closed only after the lock is released, so nothing that closing sets off runs while
            // this thread holds the mutex.
            if (drop) drop->close();
        }
        // The digest passed in is not looked at; the commit hashes the pieces itself. An end
        // reported for a replaced or dropped transfer is ignored, so an old attempt cannot mark
        // the upload complete.
        void finish(ByteView) override {
            std::lock_guard lock(state_->mutex);
            if (upload_->transfer == transfer_ && !dropped_) upload_->finished = true;
        }
        // Nothing to undo: the pieces received so far stay with the upload for a later resume.
        void fail(std::exception_ptr) noexcept override {}

    private:
        std::shared_ptr<State> state_;
        std::shared_ptr<Upload> upload_;
        std::uint64_t transfer_;
        bool dropped_ = false; // under the state's mutex
    };

    // The work guard keeps io.run() from returning while there is nothing to do. The thread is
    // started in the body, when all members are already constructed.
    explicit State(SimulatedPhoneServer& phoneServer)
        : server(phoneServer), work(asio::make_work_guard(io)),
          tasks(std::make_unique<TaskGroup>(io.get_executor())) {
        thread = std::thread([this] { io.run(); });
    }

    /// Stops everything while the server still runs: some tasks live on its thread. The scripts the
    /// server holds keep this object, which answers nothing from then on.
    void shutDown() {
        {
            // Set before anything is torn down: from here on handle ignores requests and attach
            // closes new streams, so no new task can appear behind the cancellation.
            std::lock_guard lock(mutex);
            closed = true;
        }
        // Posted so that the cancellation runs on the thread that runs `io`, the context the task
        // group was built on.
        asio::post(io, [this] {
            tasks->cancelAll();
            std::lock_guard lock(mutex);
            if (channel) channel->close();
            for (auto& old : oldChannels)
                old->close();
        });
        // Without the guard, run() returns once the cancelled tasks have finished.
        work.reset();
        // Waits at most 200 times 10 ms, about 2 s, for that. The stop() after it makes run()
        // return even if work is left, so the join does not hang on a task that will not end.
        for (int i = 0; i < 200 && !io.stopped(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        io.stop();
        thread.join();
        std::lock_guard lock(mutex);
        tasks.reset(); // every spawn happens under the mutex, and none after `closed`
        // Sinks handed to a channel co-own this State, and State owns the channels. Letting go
        // here keeps the two from holding each other alive.
        channel.reset();
        oldChannels.clear();
        uploads.clear();
    }

    SimulatedPhoneServer& server;
    // Declared before `work` and `tasks`, which are built from it, so it is constructed first and
    // destroyed after them.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::unique_ptr<TaskGroup> tasks;
    std::thread thread;
    bool closed = false; // guarded by mutex

    mutable std::mutex mutex;
    std::map<std::string, Item> items;
    std::vector<Root> roots;
    // One counter for items, uploads and version strings, so an id is not reused between kinds.
    std::uint64_t nextID = 1;
    // Shared by reads and uploads, so a transfer number stands for one transfer in either
    // direction.
    std::uint64_t nextTransfer = 100;
    // Keyed by request kind and used up first in, first out, one entry for each request.
    std::map<int, std::deque<std::pair<VLErrorCode, std::string>>> failures;
    std::map<int, int> silences;
    std::map<int, int> wrongCases;
    // Unlike the queued faults, a delay stays in force until it is set again.
    std::map<int, Milliseconds> delays;
    std::deque<ReadFault> readFaults;
    std::size_t chunkBytes = BulkFraming::chunkBytes;
    Milliseconds chunkPause{0};
    Milliseconds earlyLead{0};
    std::size_t pageLimit = 1000;
    // Compared with an upload's whole size, including what it held before a resume. Cleared when
    // it takes effect.
    std::optional<std::uint64_t> dropAfter;
    bool conflictNext = false;
    // Each request handled before the shutdown, by kind, including those then failed, ignored or
    // answered wrongly.
    std::map<int, std::vector<VLEnvelope>> requests;
    std::vector<std::uint64_t> cancelledTransfers;
    // Reads whose sender has not ended yet. A read enters before its sender is spawned and leaves
    // when the sender is done.
    std::set<std::uint64_t> activeReads;
    std::vector<int> purposes;
    // The newest attached channel, used for new reads and uploads. The one it replaces moves to
    // `oldChannels` without being closed, and is closed at shutdown.
    std::shared_ptr<BulkChannel> channel;
    std::vector<std::shared_ptr<BulkChannel>> oldChannels;
    std::map<std::string, std::shared_ptr<Upload>> uploads;

    // --- The tree (under mutex) ---------------------------------------------------------------------

    std::string newID(const char* prefix) { return prefix + std::to_string(nextID++); }

    // The parent must already be in the tree, as at() throws otherwise. Duplicate names are not
    // checked here; mkdir and the commit look with child() first. With nextID at 7, a file gets
    // the id f7 and the versions v8 and m8, since newID has already stepped the counter.
    std::string insert(const std::string& parent, const std::string& name, bool isDir, Bytes data) {
        auto id = newID(isDir ? "d" : "f");
        Item item;
        item.record.set_item_id(id);
        item.record.set_parent_id(parent);
        item.record.set_name(name);
        item.record.set_is_dir(isDir);
        item.record.set_size(data.size());
        item.record.set_mtime_ms(1'700'000'000'000);
        item.record.set_content_version("v" + std::to_string(nextID));
        item.record.set_metadata_version("m" + std::to_string(nextID));
        item.data = std::move(data);
        items.emplace(id, std::move(item));
        items.at(parent).children.push_back(id);
        return id;
    }

    // Compares names exactly and returns the first match in the order of adding. An unknown parent
    // gives the same empty result as an unknown name.
    std::optional<std::string> child(const std::string& parent, const std::string& name) const {
        const auto it = items.find(parent);
        if (it == items.end()) return std::nullopt;
        for (const auto& id : it->second.children)
            if (items.at(id).record.name() == name) return id;
        return std::nullopt;
    }

    // Takes the id out of its parent's list only; the item and its parent_id stay for the caller
    // to change or erase. A root has no parent in the tree, so nothing happens for it.
    void unlink(const std::string& id) {
        auto& item = items.at(id);
        if (const auto parent = items.find(item.record.parent_id()); parent != items.end())
            std::erase(parent->second.children, id);
    }

    // --- Answers -----------------------------------------------------------------------------------

    static PhoneAction reply(VLEnvelope envelope) { return PhoneAction::reply(std::move(envelope)); }
    static PhoneAction notFound() { return PhoneAction::replyError(v1::NOT_FOUND, "no such item"); }

    // Records the request, then takes the first that applies: a queued failure, a silence, a wrong
    // case, the real answer. With one failure and one silence queued for kStat, the first stat
    // gets the error, the second nothing and the third the item. A request caught by a fault never
    // reaches answer, so it leaves the tree as it was.
    PhoneAction handle(const VLEnvelope& request) {
        const auto bodyCase = request.body_case();
        PhoneAction action;
        Milliseconds delay{0};
        {
            std::lock_guard lock(mutex);
            if (closed) return PhoneAction::ignore();
            requests[bodyCase].push_back(request);
            if (const auto it = delays.find(bodyCase); it != delays.end()) delay = it->second;
            if (auto& queue = failures[bodyCase]; !queue.empty()) {
                // The pair is copied out, so the code and detail stay valid after the pop.
                auto [code, detail] = queue.front();
                queue.pop_front();
                return PhoneAction::replyError(code, detail).after(delay);
            }
            if (auto& count = silences[bodyCase]; count > 0) {
                --count;
                return PhoneAction::ignore();
            }
            if (auto& count = wrongCases[bodyCase]; count > 0) {
                --count;
                return reply(wrongCaseFor(replyCaseOf(bodyCase))).after(delay);
            }
            action = answer(request);
        }
        // An ignored request has no reply to hold back. An upload's begin comes through here as
        // ignored too, and applies its delay in replyOnceExpected.
        return action.kind == PhoneAction::Kind::ignore ? action : action.after(delay);
    }

    // Called under mutex.
    PhoneAction answer(const VLEnvelope& request) {
        VLEnvelope out;
        switch (request.body_case()) {
        case VLEnvelope::kListRoots: {
            auto* reply = out.mutable_list_roots_reply();
            for (const auto& root : roots) {
                auto* r = reply->add_roots();
                r->set_item_id(root.id);
                r->set_display_name(root.displayName);
                r->set_kind(root.kind);
                r->set_total_bytes(root.total);
                r->set_free_bytes(root.free);
            }
            reply->mutable_anchor()->set_epoch(1);
            return State::reply(std::move(out));
        }
        case VLEnvelope::kListDir: {
            const auto& ask = request.list_dir();
            const auto it = items.find(ask.item_id());
            if (it == items.end()) return notFound();
            if (!it->second.record.is_dir())
                return PhoneAction::replyError(v1::INVALID_ARGUMENT, "not a folder");
            std::size_t from = 0;
            // The token is the index of the next child, written in decimal. An index at or past
            // the end gives an empty page without a token.
            if (!ask.page_token().empty()) from = std::stoul(ask.page_token());
            const auto& children = it->second.children;
            // A page size of 0 means 500, and pageLimit caps either. With 1200 children, no page
            // size and the default limit, the pages start at 0, 500 and 1000; the last has 200
            // items and no token, which ends the listing.
            const auto want = std::min<std::size_t>(ask.page_size() == 0 ? 500 : ask.page_size(), pageLimit);
            auto* reply = out.mutable_list_dir_reply();
            std::size_t i = from;
            for (; i < children.size() && i < from + want; ++i)
                *reply->add_items() = items.at(children[i]).record;
            if (i < children.size()) reply->set_next_page_token(std::to_string(i));
            return State::reply(std::move(out));
        }
        case VLEnvelope::kStat: {
            const auto it = items.find(request.stat().item_id());
            if (it == items.end()) return notFound();
            *out.mutable_stat_reply()->mutable_item() = it->second.record;
            return State::reply(std::move(out));
        }
        case VLEnvelope::kLookup: {
            const auto found = child(request.lookup().parent_id(), request.lookup().name());
            if (!found) return notFound();
            *out.mutable_stat_reply()->mutable_item() = items.at(*found).record;
            return State::reply(std::move(out));
        }
        case VLEnvelope::kChanges: {
            // Reports no changes whatever happened to the tree, under the same epoch 1 that the
            // root listing gives.
            out.mutable_changes_reply()->mutable_anchor()->set_epoch(1);
            return State::reply(std::move(out));
        }
        case VLEnvelope::kReadRequest:
            return read(request);
        case VLEnvelope::kUploadBegin:
            return beginUpload(request);
        case VLEnvelope::kUploadCommit:
            // The reply comes from a task, because the upload's last bytes may still be on their
            // way and this thread must not wait for them.
            commitLater(request);
            return PhoneAction::ignore();
        case VLEnvelope::kMkdir: {
            const auto& ask = request.mkdir();
            if (!items.contains(ask.parent_id())) return notFound();
            if (child(ask.parent_id(), ask.name()))
                return PhoneAction::replyError(v1::CONFLICT, "name taken");
            const auto id = insert(ask.parent_id(), ask.name(), true, {});
            *out.mutable_file_op_reply()->mutable_item() = items.at(id).record;
            return State::reply(std::move(out));
        }
        case VLEnvelope::kRename:
        case VLEnvelope::kMove: {
            // A rename is handled as a move within the present parent, so both share the checks
            // and the relinking.
            const bool move = request.has_move();
            const auto& id = move ? request.move().item_id() : request.rename().item_id();
            const auto it = items.find(id);
            if (it == items.end()) return notFound();
            // A copy, not a reference: for a rename the text comes from the very record that is
            // written to below.
            const auto parent = move ? request.move().new_parent_id() : it->second.record.parent_id();
            const auto& name = move ? request.move().new_name() : request.rename().new_name();
            // The item's own present name counts as taken too, so renaming to the same name in the
            // same folder is a conflict.
            if (child(parent, name)) return PhoneAction::replyError(v1::CONFLICT, "name taken");
            // Has to come before set_parent_id, because unlink finds the old parent through the
            // record.
            unlink(id);
            it->second.record.set_parent_id(parent);
            it->second.record.set_name(name);
            items.at(parent).children.push_back(id);
            *out.mutable_file_op_reply()->mutable_item() = it->second.record;
            return State::reply(std::move(out));
        }
        case VLEnvelope::kDelete: {
            const auto it = items.find(request.delete_().item_id());
            if (it == items.end()) return notFound();
            if (!it->second.children.empty() && !request.delete_().recursive())
                return PhoneAction::replyError(v1::CONFLICT, "folder not empty");
            // Before the erase, since unlink reads the item's record to find its parent.
            unlink(it->first);
            items.erase(it);
            // Merely touching the field selects it as the envelope's body, so the reply is a file
            // operation reply without an item.
            out.mutable_file_op_reply();
            return State::reply(std::move(out));
        }
        case VLEnvelope::kThumbnailRequest: {
            // The same bytes for whatever item is asked for; the id is not looked up.
            out.mutable_file_op_reply()->set_thumbnail_jpeg("\xFF\xD8thumb");
            return State::reply(std::move(out));
        }
        case VLEnvelope::kCancelTransfer:
            // Only noted, without a reply. A read's sender looks in this list before each chunk
            // and stops there.
            cancelledTransfers.push_back(request.cancel_transfer().transfer_id());
            return PhoneAction::ignore();
        default:
            return PhoneAction::ignore();
        }
    }

    // Called under the mutex through answer. It prepares the bytes and digest, spawns the sender
    // and returns the announcement; the bytes go by the bulk channel, so they may arrive before
    // the reply.
    PhoneAction read(const VLEnvelope& request) {
        const auto& ask = request.read_request();
        const auto it = items.find(ask.item_id());
        if (it == items.end()) return notFound();
        if (it->second.record.is_dir()) return PhoneAction::replyError(v1::INVALID_ARGUMENT, "a folder");
        auto& item = it->second;
        const auto& data = item.data;
        // Both ends are clamped to the file. For 100 bytes, offset 90 with length 50 gives 10
        // bytes, and offset 200 gives an empty range at 100.
        const auto offset = std::min<std::uint64_t>(ask.offset(), data.size());
        const auto total = std::min<std::uint64_t>(ask.length(), data.size() - offset);
        Bytes bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
                    data.begin() + static_cast<std::ptrdiff_t>(offset + total));
        // Indexing creates an empty entry for a new range; a SHA-256 digest is never empty, so
        // empty means not computed yet. The digest covers the range sent, not the whole file.
        auto& known = item.readDigests[{offset, total}];
        if (known.empty()) known = StreamingSha256::digest(bytes);
        Bytes digest = known;
        auto fault = ReadFault::none;
        // Each read that gets this far uses up one entry. A missing item or a folder was refused
        // above and leaves the queue alone.
        if (!readFaults.empty()) {
            fault = readFaults.front();
            readFaults.pop_front();
        }
        // Returns before a transfer number is taken, so no bytes follow this reply.
        if (fault == ReadFault::wrongReplyCase) {
            VLEnvelope wrong;
            wrong.mutable_stat_reply();
            return reply(std::move(wrong));
        }
        const auto transfer = nextTransfer++;
        activeReads.insert(transfer);
        auto self = shared_from_this();
        // The chunk size and pause are copied now, under the mutex, so changing them later affects
        // only reads requested after that.
        auto send = [self, transfer, bytes = std::move(bytes), digest = std::move(digest), fault,
                     pause = chunkPause, piece = chunkBytes]() mutable -> Awaitable<void> {
            co_await self->sendRead(transfer, std::move(bytes), std::move(digest), fault, pause, piece);
        };
        tasks->spawn(std::move(send));
        VLEnvelope out;
        out.mutable_transfer_started()->set_transfer_id(transfer);
        // With announceMore a range of 100 bytes is announced as 110, while the sender still sends
        // 100 with their true digest.
        out.mutable_transfer_started()->set_total(total + (fault == ReadFault::announceMore ? 10 : 0));
        return reply(std::move(out)).after(earlyLead);
    }

    // Looks 1000 times, 5 ms apart, so it waits about 5 s for an open channel and then returns
    // null. The lock is released before each sleep, as a mutex held across a suspension would
    // block the handlers.
    Awaitable<std::shared_ptr<BulkChannel>> currentChannel() {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard lock(mutex);
                if (channel && channel->isOpen()) co_return channel;
            }
            co_await sleepFor(Milliseconds(5));
        }
        co_return nullptr;
    }

    // Takes the mutex itself, which is not recursive, so it must not be called with the mutex
    // held.
    bool isCancelled(std::uint64_t transfer) {
        std::lock_guard lock(mutex);
        return std::ranges::find(cancelledTransfers, transfer) != cancelledTransfers.end();
    }

    // Sends the range in chunks of `piece` bytes, with the digest on the last one. For 250 bytes
    // and pieces of 100 these are offsets 0, 100 and 200 with lengths 100, 100 and 50. Runs
    // without the mutex, taking it only for the short lookups.
    Awaitable<void> sendRead(std::uint64_t transfer, Bytes bytes, Bytes digest, ReadFault fault,
                             Milliseconds pause, std::size_t piece) {
        auto bulk = co_await currentChannel();
        // Flips one bit, so the digest keeps its length but no longer matches.
        if (fault == ReadFault::wrongDigest) digest[0] ^= 1;
        const bool halfway = fault == ReadFault::stopHalfway || fault == ReadFault::closeHalfway;
        // The halfway faults end at half the bytes and never mark a chunk as final: 250 bytes in
        // pieces of 100 go as 100 and 25, without a digest.
        const std::size_t end = halfway ? bytes.size() / 2 : bytes.size();
        std::size_t position = 0;
        try {
            // The body runs at least once, so an empty range still sends one empty final chunk
            // that carries the digest.
            do {
                if (isCancelled(transfer) || !bulk) break;
                const auto length = std::min(piece, end - position);
                const bool final = !halfway && position + length >= end;
                // With outOfOrder the first chunk claims offset 5 though it holds the bytes from
                // 0; later chunks state their true positions.
                const auto offset = fault == ReadFault::outOfOrder && position == 0 ? 5 : position;
                // A read sent in one piece goes as its own buffer.
                Bytes chunk = position == 0 && length == bytes.size()
                                  ? std::move(bytes)
                                  : Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(position),
                                          bytes.begin() + static_cast<std::ptrdiff_t>(position + length));
                Bytes sent = final ? digest : Bytes();
                co_await bulk->sendChunk(transfer, offset, std::move(chunk), final, std::move(sent));
                position += length;
                if (final) break;
                co_await sleepFor(pause);
            } while (position < end);
            // This is what sets closeHalfway apart from stopHalfway, which leaves the channel open
            // and simply sends no more.
            if (fault == ReadFault::closeHalfway && bulk) bulk->close();
        } catch (...) {
            // The computer's side went away; the transfer simply ends.
        }
        // Reached after a full send, a cancellation, a missing channel or an exception while
        // sending, so transfersInFlight drops in each of these cases.
        std::lock_guard lock(mutex);
        activeReads.erase(transfer);
    }

    // Starts an upload or resumes one by its id. A resume keeps the name, parent and replacement
    // target of the first begin; from the new request it checks only that the parent exists.
    PhoneAction beginUpload(const VLEnvelope& request) {
        const auto& ask = request.upload_begin();
        if (!items.contains(ask.parent_id())) return notFound();
        std::shared_ptr<Upload> upload;
        std::uint64_t resumeOffset = 0;
        if (!ask.resume_upload_id().empty()) {
            const auto it = uploads.find(ask.resume_upload_id());
            if (it == uploads.end()) return PhoneAction::replyError(v1::NOT_FOUND, "no such upload");
            upload = it->second;
            // The bytes already held are not asked for again: an upload cut off at 1200 bytes
            // resumes at 1200, the only offset the new sink will accept first.
            resumeOffset = upload->size;
        } else {
            upload = std::make_shared<Upload>();
            upload->id = newID("u");
            upload->parent = ask.parent_id();
            upload->name = ask.name();
            upload->replaceID = ask.replace_item_id();
            uploads.emplace(upload->id, upload);
        }
        // A fresh number on each begin, so a sink of the previous attempt can neither add bytes
        // nor finish the upload.
        upload->transfer = nextTransfer++;
        upload->finished = false;
        upload->broken = false;
        VLEnvelope out;
        auto* reply = out.mutable_file_op_reply();
        reply->set_upload_id(upload->id);
        reply->set_bulk_transfer_id(upload->transfer);
        reply->set_resume_offset(resumeOffset);
        // Set by hand, because this reply is sent by a task and not returned as the handler's
        // action.
        out.set_reply_to(request.id());
        replyOnceExpected(upload, std::move(out));
        return PhoneAction::ignore();
    }

    // Under mutex. The computer sends an upload's bytes as soon as it has the reply, and a bulk
    // channel keeps bytes that nobody expects yet only when they start at offset 0, so the first chunk
    // of a resumed upload would be refused if it came before the expectation. The reply therefore
    // goes out once the transfer is expected on an open channel, after waiting a moment for one to
    // attach (the computer opens a new one before it resumes on it).
    void replyOnceExpected(const std::shared_ptr<Upload>& upload, VLEnvelope reply) {
        Milliseconds delay{0};
        if (const auto it = delays.find(VLEnvelope::kUploadBegin); it != delays.end()) delay = it->second;
        auto answer = [self = shared_from_this(), upload, reply = std::move(reply),
                       delay]() mutable -> Awaitable<void> {
            std::shared_ptr<BulkChannel> bulk;
            // Tries for about 1 s (200 times 5 ms). If no channel is open by then the reply goes
            // out anyway, and attach registers the unfinished upload when a channel comes.
            for (int i = 0; i < 200 && !bulk; ++i) {
                {
                    std::lock_guard lock(self->mutex);
                    if (self->channel && self->channel->isOpen()) bulk = self->channel;
                }
                if (!bulk) co_await sleepFor(Milliseconds(5));
            }
            if (bulk) {
                // Taken from the reply, which belongs to this task. The upload's own number could
                // change under a later resume and would need the mutex.
                const auto transfer = reply.file_op_reply().bulk_transfer_id();
                auto sink = std::make_shared<UploadSink>(self, upload, transfer);
                co_await bulk->expect(transfer, std::move(sink));
            }
            co_await sleepFor(delay);
            if (auto phone = self->server.phone()) co_await phone->send(std::move(reply));
        };
        tasks->spawn(std::move(answer));
    }

    // Under mutex: registers the upload's current transfer on `bulk` (from the service's thread).
    void expectUpload(const std::shared_ptr<BulkChannel>& bulk, const std::shared_ptr<Upload>& upload) {
        // The sink and the expectation both use the transfer number as it is now, under the mutex,
        // so they agree even if a resume changes it before the task runs.
        auto sink = std::make_shared<UploadSink>(shared_from_this(), upload, upload->transfer);
        auto expect = [bulk, transfer = upload->transfer, sink]() -> Awaitable<void> {
            co_await bulk->expect(transfer, sink);
        };
        tasks->spawn(std::move(expect));
    }

    // Waits in a task until the upload is finished, broken or unknown, for about 10 s at most
    // (2000 times 5 ms), and then lets finishUpload judge whatever state it finds. The request is
    // copied into the task, since the handler's reference does not last that long.
    void commitLater(const VLEnvelope& request) {
        auto self = shared_from_this();
        auto commit = [self, request]() -> Awaitable<void> {
            VLEnvelope out;
            const auto& ask = request.upload_commit();
            // The bytes travel on another connection: give them time to arrive (a loaded machine may
            // need seconds), unless that connection was dropped under them.
            for (int i = 0; i < 2000; ++i) {
                {
                    std::lock_guard lock(self->mutex);
                    const auto it = self->uploads.find(ask.upload_id());
                    if (it == self->uploads.end() || it->second->finished || it->second->broken) break;
                }
                co_await sleepFor(Milliseconds(5));
            }
            {
                // The reply is built under the lock and sent after its release, so the mutex is
                // not held while the send is awaited.
                std::lock_guard lock(self->mutex);
                out = self->finishUpload(ask);
            }
            out.set_reply_to(request.id());
            if (auto phone = self->server.phone()) co_await phone->send(std::move(out));
        };
        tasks->spawn(std::move(commit));
    }

    // Under mutex.
    VLEnvelope finishUpload(const VLUploadCommit& ask) {
        // All checks come before the first change to the tree. A refused commit leaves the upload
        // registered with its pieces, so it can still be resumed.
        VLEnvelope out;
        auto fail = [&out](VLErrorCode code, const char* detail) {
            out.mutable_error()->set_code(code);
            out.mutable_error()->set_detail(detail);
            return out;
        };
        const auto it = uploads.find(ask.upload_id());
        if (it == uploads.end()) return fail(v1::NOT_FOUND, "no such upload");
        const auto upload = it->second;
        // The bulk connection broke before all bytes came: the computer may resume the upload.
        if (!upload->finished) return fail(v1::UNAVAILABLE, "upload incomplete");
        // Hashes piece by piece in the order of arrival, so nothing is joined for an upload that
        // is then refused.
        StreamingSha256 hasher;
        for (const auto& piece : upload->pieces)
            hasher.update(piece);
        if (asText(hasher.finish()) != ask.sha256()) return fail(v1::INVALID_ARGUMENT, "digest mismatch");
        // A size of 0 in the request skips this check.
        if (ask.size() != 0 && ask.size() != upload->size) return fail(v1::INVALID_ARGUMENT, "size mismatch");
        const auto size = upload->size;
        std::string id;
        // The target is the item named for replacement if it still exists, then a child with the
        // upload's name, and a new file if neither is there. Replacing keeps the item's id, so the
        // computer sees new content in the same file.
        if (!upload->replaceID.empty() && items.contains(upload->replaceID)) {
            id = upload->replaceID;
            items.at(id).replaceData(upload->joined());
        } else if (const auto existing = child(upload->parent, upload->name)) {
            id = *existing;
            items.at(id).replaceData(upload->joined());
        } else {
            id = insert(upload->parent, upload->name, false, upload->joined());
        }
        auto& record = items.at(id).record;
        record.set_size(size);
        // Stepping the counter gives the content a new version. A file added as f7 with v8 and
        // then replaced by upload u8 comes out as v9.
        record.set_content_version("v" + std::to_string(nextID++));
        uploads.erase(it);
        auto* reply = out.mutable_file_op_reply();
        *reply->mutable_item() = record;
        // The flag serves one successful commit. It only marks the reply; no second item is added
        // to the tree.
        reply->set_conflict_copy_created(std::exchange(conflictNext, false));
        return out;
    }

    // --- Bulk connections --------------------------------------------------------------------------

    void attach(std::shared_ptr<ByteStream> stream, Executor streamExecutor) {
        // The first frame of a bulk connection must be a control envelope with a bulk attach. The
        // task reads until that frame is whole, then hands the stream to a BulkChannel, which
        // becomes the current one.
        auto self = shared_from_this();
        auto body = [self, stream, streamExecutor]() -> Awaitable<void> {
            Bytes buffered;
            std::optional<VLEnvelope> attachEnvelope;
            while (!attachEnvelope) {
                std::optional<Bytes> more;
                try {
                    more = co_await stream->read();
                } catch (...) {
                    more.reset();
                }
                // The stream ended or failed before the frame was whole, so no channel is made.
                if (!more) co_return;
                buffered.insert(buffered.end(), more->begin(), more->end());
                // A read may return any part of the frame, so both the header and the body are
                // waited for, and what has come so far stays in `buffered`.
                if (buffered.size() < ControlFraming::headerBytes) continue;
                const auto length = ControlFraming::readLength(buffered);
                if (!length) co_return;
                const auto frameEnd = ControlFraming::headerBytes + static_cast<std::size_t>(*length);
                if (buffered.size() < frameEnd) continue;
                auto decoded =
                    decodeEnvelope(ByteView(buffered).subspan(ControlFraming::headerBytes, *length));
                if (!decoded || !decoded->has_bulk_attach()) {
                    stream->close();
                    co_return;
                }
                attachEnvelope = std::move(*decoded);
                // What remains arrived in the same reads but belongs to the channel, so
                // PrefixedStream gives it back first. Without that the channel would miss its
                // first bytes.
                buffered.erase(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(frameEnd));
            }
            auto prefixed = std::make_shared<PrefixedStream>(stream, std::move(buffered));
            // The phone's end of the connection belongs to the server's thread: the channel runs there.
            auto bulk = BulkChannel::make(streamExecutor, prefixed, 64u << 20, 0, RedactingLogger::none());
            std::lock_guard lock(self->mutex);
            // The shutdown may have come while this task was reading. A channel stored now would
            // be missed by its closing pass, so it is closed here.
            if (self->closed) {
                bulk->close();
                co_return;
            }
            self->purposes.push_back(attachEnvelope->bulk_attach().purpose());
            if (self->channel) self->oldChannels.push_back(self->channel);
            self->channel = bulk;
            // Uploads begun or cut off earlier are expected on the new channel too, under their
            // current transfer numbers.
            for (auto& [id, upload] : self->uploads)
                if (!upload->finished) self->expectUpload(bulk, upload);
        };
        std::lock_guard lock(mutex);
        if (closed) {
            stream->close();
            return;
        }
        // Runs on a strand of the stream's executor and not on this object's thread. The coroutine
        // uses the captures of its lambda, which live in the lambda and not in the coroutine's
        // frame, so the lambda itself is handed over.
        tasks->spawnOn(asio::make_strand(streamExecutor), Task::keepAlive(std::move(body)));
    }
};

SimulatedPhoneFiles::SimulatedPhoneFiles(SimulatedPhoneServer& server)
    : state_(std::make_shared<State>(server)) {
    // The handlers capture the shared state and not `this`, so the server can keep calling them
    // after this object is gone.
    auto state = state_;
    bulkPort_ = server.listenForBulk([state](std::shared_ptr<ByteStream> stream, Executor executor) {
        state->attach(std::move(stream), std::move(executor));
    });
    // A request kind must be listed here to reach handle; a case in answer alone is not enough.
    for (const auto bodyCase :
         {VLEnvelope::kListRoots, VLEnvelope::kListDir, VLEnvelope::kStat, VLEnvelope::kLookup,
          VLEnvelope::kChanges, VLEnvelope::kReadRequest, VLEnvelope::kUploadBegin, VLEnvelope::kUploadCommit,
          VLEnvelope::kMkdir, VLEnvelope::kRename, VLEnvelope::kMove, VLEnvelope::kDelete,
          VLEnvelope::kThumbnailRequest, VLEnvelope::kCancelTransfer})
        server.on(bodyCase, [state](const VLEnvelope& request) { return state->handle(request); });
}

// The server must outlive this object: State holds it by reference and its tasks send replies
// through it.
SimulatedPhoneFiles::~SimulatedPhoneFiles() {
    state_->shutDown();
}

// Adds the root twice under one id: as a folder in the tree, so that children can hang from it,
// and as an entry in the root listing with its sizes and kind.
std::string SimulatedPhoneFiles::addRoot(const std::string& displayName, std::uint64_t total,
                                         std::uint64_t free, VLRoot::Kind kind) {
    std::lock_guard lock(state_->mutex);
    auto id = state_->newID("r");
    State::Item item;
    item.record.set_item_id(id);
    item.record.set_name(displayName);
    item.record.set_is_dir(true);
    state_->items.emplace(id, std::move(item));
    state_->roots.push_back({id, displayName, total, free, kind});
    return id;
}

std::string SimulatedPhoneFiles::addFolder(const std::string& parent, const std::string& name) {
    std::lock_guard lock(state_->mutex);
    return state_->insert(parent, name, true, {});
}

// The parent must be an id given out earlier. The name is not checked, so adding it twice makes
// two files, and a lookup finds the first.
std::string SimulatedPhoneFiles::addFile(const std::string& parent, const std::string& name, Bytes contents) {
    std::lock_guard lock(state_->mutex);
    return state_->insert(parent, name, false, std::move(contents));
}

std::optional<VLItem> SimulatedPhoneFiles::item(const std::string& itemID) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->items.find(itemID);
    if (it == state_->items.end()) return std::nullopt;
    return it->second.record;
}

// Returns a copy, which the test can examine while the phone goes on changing the tree.
std::optional<Bytes> SimulatedPhoneFiles::contents(const std::string& itemID) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->items.find(itemID);
    if (it == state_->items.end()) return std::nullopt;
    return it->second.data;
}

std::optional<std::string> SimulatedPhoneFiles::childNamed(const std::string& parent,
                                                           const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    return state_->child(parent, name);
}

// Adds to what is already queued, so calls with different codes are answered in the order they
// were made.
void SimulatedPhoneFiles::failNext(VLEnvelope::BodyCase bodyCase, VLErrorCode code, std::string detail,
                                   int count) {
    std::lock_guard lock(state_->mutex);
    for (int i = 0; i < count; ++i)
        state_->failures[bodyCase].emplace_back(code, detail);
}

// Adds to the number still outstanding and does not replace it.
void SimulatedPhoneFiles::silenceNext(VLEnvelope::BodyCase bodyCase, int count) {
    std::lock_guard lock(state_->mutex);
    state_->silences[bodyCase] += count;
}

void SimulatedPhoneFiles::delayReplies(VLEnvelope::BodyCase bodyCase, Milliseconds delay) {
    std::lock_guard lock(state_->mutex);
    state_->delays[bodyCase] = delay;
}

void SimulatedPhoneFiles::answerInWrongCase(VLEnvelope::BodyCase bodyCase, int count) {
    std::lock_guard lock(state_->mutex);
    state_->wrongCases[bodyCase] += count;
}

// Queued over all reads, not by item. Queuing ReadFault::none lets one read through unharmed
// before the next fault.
void SimulatedPhoneFiles::faultNextReads(ReadFault fault, int count) {
    std::lock_guard lock(state_->mutex);
    for (int i = 0; i < count; ++i)
        state_->readFaults.push_back(fault);
}

void SimulatedPhoneFiles::setReadChunking(std::size_t chunkBytes, Milliseconds pause) {
    std::lock_guard lock(state_->mutex);
    // At least 1, because a chunk size of 0 would never advance sendRead through the bytes. The
    // upper bound is the framing's own chunk size.
    state_->chunkBytes = std::clamp<std::size_t>(chunkBytes, 1, BulkFraming::chunkBytes);
    state_->chunkPause = pause;
}

void SimulatedPhoneFiles::sendReadsEarly(Milliseconds lead) {
    std::lock_guard lock(state_->mutex);
    state_->earlyLead = lead;
}

void SimulatedPhoneFiles::setPageLimit(std::size_t items) {
    std::lock_guard lock(state_->mutex);
    // At least 1, because a limit of 0 would return an empty page with the same token again and
    // again.
    state_->pageLimit = std::max<std::size_t>(items, 1);
}

// Stays armed until some upload's total size reaches `bytes`, and then closes the channel once.
void SimulatedPhoneFiles::dropBulkAfterUploadBytes(std::uint64_t bytes) {
    std::lock_guard lock(state_->mutex);
    state_->dropAfter = bytes;
}

void SimulatedPhoneFiles::makeConflictCopyOnNextCommit() {
    std::lock_guard lock(state_->mutex);
    state_->conflictNext = true;
}

std::size_t SimulatedPhoneFiles::requests(VLEnvelope::BodyCase bodyCase) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->requests.find(bodyCase);
    return it == state_->requests.end() ? 0 : it->second.size();
}

std::vector<VLEnvelope> SimulatedPhoneFiles::received(VLEnvelope::BodyCase bodyCase) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->requests.find(bodyCase);
    return it == state_->requests.end() ? std::vector<VLEnvelope>{} : it->second;
}

// Transfer numbers in the order the cancellations came, whether or not the transfer was still
// running.
std::vector<std::uint64_t> SimulatedPhoneFiles::cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelledTransfers;
}

std::vector<int> SimulatedPhoneFiles::bulkPurposes() const {
    std::lock_guard lock(state_->mutex);
    return state_->purposes;
}

// Counts reads only, including those still waiting for a bulk channel to open.
std::size_t SimulatedPhoneFiles::transfersInFlight() const {
    std::lock_guard lock(state_->mutex);
    return state_->activeReads.size();
}

// Polls without holding the mutex, so the condition may call this class's own locking methods. It
// is checked before the clock: one that already holds succeeds even with a limit of 0, and it gets
// a last look after the final sleep.
bool SimulatedPhoneFiles::waitUntil(const std::function<bool()>& condition, Milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(Milliseconds(5));
    }
    return true;
}

} // namespace velmora::test
