#pragma once

// The phone's side of link resumption: it takes fresh links (in-memory streams or TLS connections),
// answers each one's link-open frame and attaches it to the phone-role resumable stream that the
// frame names, creating the stream the first time. Tests read and write the phone's streams like any
// byte stream (a SimulatedPhone can run over one), refuse link opens with a code of their choice and
// count the links opened per kind.

#include "VelmoraCore/AsyncStream.h"
#include "VelmoraCore/DeviceClock.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraProtocol/Envelope.h"
#include "VelmoraTransport/ResumableStream.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora::test {

class LinkPhone {
public:
    /// The phone's streams run on `executor` and sleep on `sleeper`; both clocks must outlive it.
    LinkPhone(Executor executor, const DeviceClock& clock, Sleeper& sleeper);
    ~LinkPhone();

    /// Serves one fresh link: reads its link open, answers it (an ack with the stream's received
    /// count, or the refusal set with `refuse`) and attaches the link to the stream it names. Ends
    /// once the link is attached or refused (a link that breaks first is closed), giving the stream
    /// when this link created it.
    Awaitable<std::shared_ptr<ResumableStream>> serve(std::shared_ptr<ByteStream> link);

    /// Refuses every later link open with `code` (nothing: accept again).
    void refuse(std::optional<VLErrorCode> code);
    /// Refuses the link opens of one kind only.
    void refuseKind(VLLinkKind kind, std::optional<VLErrorCode> code);
    /// The streams created so far, oldest first.
    std::vector<std::shared_ptr<ResumableStream>> streams() const;
    /// Each stream as the computer first opens it, in order.
    Awaitable<std::optional<std::shared_ptr<ResumableStream>>> nextStream();
    /// Links accepted so far, per kind.
    std::size_t accepted(VLLinkKind kind) const;
    /// The raw links accepted so far (to break them in a test).
    std::vector<std::shared_ptr<ByteStream>> links() const;
    /// Closes every stream (the phone went away for good).
    void closeAll();

private:
    Executor executor_;
    const DeviceClock& clock_;
    Sleeper& sleeper_;
    mutable std::mutex mutex_;
    std::optional<VLErrorCode> refusal_;
    std::map<VLLinkKind, std::optional<VLErrorCode>> refusalByKind_;
    std::map<Bytes, std::shared_ptr<ResumableStream>> byID_;
    std::vector<std::shared_ptr<ResumableStream>> streams_;
    std::map<VLLinkKind, std::size_t> accepted_;
    std::vector<std::shared_ptr<ByteStream>> links_;
    std::optional<AsyncStream<std::shared_ptr<ResumableStream>>> newStreams_;
    std::optional<AsyncStream<std::shared_ptr<ResumableStream>>::Continuation> newStreamsFeed_;
};

} // namespace velmora::test
