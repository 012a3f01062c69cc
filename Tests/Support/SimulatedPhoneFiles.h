#pragma once

// The phone's file service, for tests that run the files client over the real TLS session and bulk
// channel: the requests of the files messages answered over an in-memory tree of roots, folders and
// files, file contents sent as bulk transfers, uploads (whole-file with resume, and streamed)
// received on the bulk connection, with faults to inject: error replies, silence, delays, replies
// in the wrong body case, and transfers that stop half-way, lose their connection, carry a wrong
// digest or announce more than was asked for.
//
//     SimulatedPhoneServer server;
//     SimulatedPhoneFiles files(server);               // scripts the server, listens for bulk
//     auto ack = server.helloAck();
//     ack.set_bulk_port(files.bulkPort());             // where the computer dials its bulk channel
//     server.setHelloAck(ack);
//     auto root = files.addRoot("Internal storage", 64 << 30, 10 << 30);
//     auto file = files.addFile(root, "a.txt", toBytes("hello"));
//
// Requests are answered on the server's thread; transfers and delayed answers run on a thread of
// the service's own, with real time. Everything may be called from the test thread.

#include "Support/SimulatedPhoneServer.h"

#include "VelmoraProtocol/FilesMessages.h"
#include "VelmoraTransport/BulkChannel.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

class SimulatedPhoneFiles {
public:
    using Milliseconds = std::chrono::milliseconds;

    /// How the next file reads are sent.
    enum class ReadFault {
        none,
        stopHalfway,    ///< half the bytes, then nothing more (no final chunk)
        closeHalfway,   ///< half the bytes, then the bulk connection is closed
        wrongDigest,    ///< every byte, but the final digest differs in one byte
        announceMore,   ///< TransferStarted announces 10 bytes more than asked for
        wrongReplyCase, ///< the read is answered with a StatReply instead of TransferStarted
        outOfOrder,     ///< the first chunk goes at offset 5
    };

    explicit SimulatedPhoneFiles(SimulatedPhoneServer& server);
    ~SimulatedPhoneFiles();
    SimulatedPhoneFiles(const SimulatedPhoneFiles&) = delete;
    SimulatedPhoneFiles& operator=(const SimulatedPhoneFiles&) = delete;

    std::uint16_t bulkPort() const { return bulkPort_; }

    // --- The tree ------------------------------------------------------------------------------------

    /// A root with this display name and byte counts; its item id.
    std::string addRoot(const std::string& displayName, std::uint64_t total = 0, std::uint64_t free = 0);
    std::string addFolder(const std::string& parent, const std::string& name);
    std::string addFile(const std::string& parent, const std::string& name, Bytes contents);
    std::optional<VLItem> item(const std::string& itemID) const;
    std::optional<Bytes> contents(const std::string& itemID) const;
    /// The id of the item called `name` in the folder.
    std::optional<std::string> childNamed(const std::string& parent, const std::string& name) const;

    // --- Behaviour and faults -------------------------------------------------------------------

    /// The next `count` requests of this body case get an error reply.
    void failNext(VLEnvelope::BodyCase bodyCase, VLErrorCode code, std::string detail = {}, int count = 1);
    /// The next `count` requests of this body case get no answer at all.
    void silenceNext(VLEnvelope::BodyCase bodyCase, int count = 1);
    /// Every answer to this body case comes `delay` late.
    void delayReplies(VLEnvelope::BodyCase bodyCase, Milliseconds delay);
    /// The next `count` requests of this body case are answered with an empty reply of another case.
    void answerInWrongCase(VLEnvelope::BodyCase bodyCase, int count = 1);
    /// How the next `count` reads are sent.
    void faultNextReads(ReadFault fault, int count = 1);
    /// Reads send their bytes in chunks of this size (default 1 MiB); chunks of a transfer go out
    /// `pause` apart.
    void setReadChunking(std::size_t chunkBytes, Milliseconds pause = Milliseconds(0));
    /// The bytes of a read go out before its TransferStarted answer, which comes `lead` later.
    void sendReadsEarly(Milliseconds lead);
    /// Folder pages hold at most this many items, whatever the page size asked for.
    void setPageLimit(std::size_t items);
    /// Once an upload has received this many bytes, the bulk connection it came on is closed (once).
    /// A commit of an upload whose bytes did not all arrive is answered UNAVAILABLE.
    void dropBulkAfterUploadBytes(std::uint64_t bytes);
    /// The next commit says it made a conflict copy.
    void makeConflictCopyOnNextCommit();

    // --- Observation -----------------------------------------------------------------------------

    /// Requests received of a body case.
    std::size_t requests(VLEnvelope::BodyCase bodyCase) const;
    /// Every request of a body case, in order.
    std::vector<VLEnvelope> received(VLEnvelope::BodyCase bodyCase) const;
    /// Transfers the computer cancelled.
    std::vector<std::uint64_t> cancelled() const;
    /// Bulk connections attached, and their purposes.
    std::vector<int> bulkPurposes() const;
    /// Reads whose bytes are still being sent.
    std::size_t transfersInFlight() const;
    /// Waits until `condition` holds (checked every 5 ms).
    bool waitUntil(const std::function<bool()>& condition, Milliseconds limit = Milliseconds(5000)) const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::uint16_t bulkPort_ = 0;
};

} // namespace velmora::test
