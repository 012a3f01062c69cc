/*
 * Lets files tests run without a real phone by replacing either side of the exchange.
 * ScriptedTransport stands under the code being tested: it logs each request and notice, then
 * replies with what the test has set. When bytes have to move, a test can put the computer end of
 * a BulkPair in the transport's channel and drive the phone end itself, with RecordingSink keeping
 * what arrives there. The free functions at the end build replies for the answer function to
 * return.
 */
#pragma once

// A files transport scripted by the test, and a bulk channel pair over an in-memory stream whose
// far end plays the phone's side of transfers.

#include "FeatureFiles/FilesClient.h"
#include "FeatureFiles/FilesTransport.h"
#include "Support/AsyncTesting.h"
#include "Support/MemoryStream.h"

#include <functional>
#include <memory>
#include <vector>

namespace velmora::test {

class ScriptedTransport final : public FilesTransport {
public:
    /// Answers each request; throw to fail it.
    std::function<VLEnvelope(const VLEnvelope&)> answer = [](const VLEnvelope&) { return VLEnvelope{}; };
    std::vector<VLEnvelope> requests;
    std::vector<VLEnvelope> notices;
    std::vector<Nanoseconds> timeouts;
    std::shared_ptr<BulkChannel> channel;
    std::exception_ptr bulkError;
    int bulkCalls = 0;
    std::vector<std::shared_ptr<BulkChannel>> retired;
    std::vector<std::string> capabilities;
    std::exception_ptr sendError;

    // The envelope and its timeout are logged before the answer runs, so a request that the script
    // fails by throwing is still counted, and requests[i] always belongs to timeouts[i].
    Awaitable<VLEnvelope> request(VLEnvelope envelope, Nanoseconds timeout) override {
        requests.push_back(envelope);
        timeouts.push_back(timeout);
        co_return answer(envelope);
    }
    // Hands out whatever channel holds, null until the test sets one. A set bulkError fails every
    // call until it is cleared, and failed calls count in bulkCalls too.
    Awaitable<std::shared_ptr<BulkChannel>> bulk() override {
        ++bulkCalls;
        if (bulkError) std::rethrow_exception(bulkError);
        co_return channel;
    }
    // Only notes the channel; bulk() goes on returning the same one until the test replaces it.
    void retire(const std::shared_ptr<BulkChannel>& c) override { retired.push_back(c); }
    Awaitable<std::vector<std::string>> phoneCapabilities() override { co_return capabilities; }
    Awaitable<void> send(VLEnvelope envelope) override {
        notices.push_back(envelope);
        if (sendError) std::rethrow_exception(sendError);
        co_return;
    }

    std::vector<VLEnvelope> requestsOf(VLEnvelope::BodyCase bodyCase) const {
        std::vector<VLEnvelope> found;
        for (const auto& r : requests)
            if (r.body_case() == bodyCase) found.push_back(r);
        return found;
    }
};

/// The computer's bulk channel and the phone's end of it, over one in-memory stream.
struct BulkPair {
    MemoryStreamPair streams = MemoryStreamPair::make();
    std::shared_ptr<BulkChannel> computer;
    std::shared_ptr<BulkChannel> phone;
    // Both channels are built from streams, so that member has to stay declared above them.
    explicit BulkPair(const Executor& executor)
        : computer(BulkChannel::make(executor, streams.local, 32u << 20, 0, RedactingLogger::none())),
          phone(BulkChannel::make(executor, streams.remote, 32u << 20, 0, RedactingLogger::none())) {}
    // Closes both ends outright, because other holders of the shared pointers may outlive the
    // pair.
    ~BulkPair() {
        computer->close();
        phone->close();
    }
};

/// A recording sink for what the computer sends the phone.
class RecordingSink final : public TransferSink {
public:
    struct Chunk {
        std::uint64_t offset;
        std::size_t size;
    };
    std::vector<Chunk> chunks;
    Bytes data;
    std::optional<Bytes> finalDigest;
    std::exception_ptr failure;
    // Bytes are appended in order of arrival and the offset is only noted. Writes of 4 bytes at 0
    // and 3 at 4 give chunks {0, 4} and {4, 3} and 7 bytes of data; a gap or a repeat shows only
    // in chunks.
    void write(std::uint64_t offset, Bytes bytes) override {
        chunks.push_back({offset, bytes.size()});
        data.insert(data.end(), bytes.begin(), bytes.end());
    }
    // The digest is kept without being compared with data, so a test has to check it.
    void finish(ByteView sha256) override { finalDigest = Bytes(sha256.begin(), sha256.end()); }
    void fail(std::exception_ptr error) noexcept override { failure = error; }
};

inline VLEnvelope transferStarted(std::uint64_t id, std::uint64_t total) {
    VLEnvelope envelope;
    envelope.mutable_transfer_started()->set_transfer_id(id);
    envelope.mutable_transfer_started()->set_total(total);
    return envelope;
}

// An empty itemID leaves the reply without an item at all, rather than with one whose id is empty.
inline VLEnvelope fileOpReply(std::string itemID = "item", std::string uploadID = {},
                              std::uint64_t transfer = 0, std::uint64_t resumeOffset = 0) {
    VLEnvelope envelope;
    auto* reply = envelope.mutable_file_op_reply();
    if (!itemID.empty()) {
        reply->mutable_item()->set_item_id(itemID);
        reply->mutable_item()->set_name(itemID);
    }
    reply->set_upload_id(uploadID);
    reply->set_bulk_transfer_id(transfer);
    reply->set_resume_offset(resumeOffset);
    return envelope;
}

} // namespace velmora::test
