#pragma once

// A link dialer for tests of the link road on the manual clock: every dial makes an in-memory link
// whose far end a LinkPhone serves. Kinds in `failing` do not answer; kinds in `garbled` answer the
// link open with a frame that is no envelope. Records when each kind was dialled.

#include "Support/AsyncTesting.h"
#include "Support/LinkPhone.h"
#include "Support/MemoryStream.h"
#include "VelmoraSession/LinkDialer.h"
#include "VelmoraTransport/TransportError.h"

#include <map>
#include <memory>
#include <set>
#include <vector>

namespace velmora::test {

struct MemoryLinkDialer final : LinkDialer {
    MemoryLinkDialer(AsyncHarness& h, LinkPhone& p) : harness(h), phone(p), serving(h.executor) {}

    Awaitable<std::shared_ptr<ByteStream>> dial(VLLinkKind kind) override {
        dials[kind].push_back(harness.clock.monotonicNanos());
        if (failing.contains(kind)) throw TransportError::connectFailed("unreachable");
        auto pair = MemoryStreamPair::make();
        pair.local->setRemoteHost("192.0.2.7");
        links.push_back(pair);
        auto remote = pair.remote;
        if (garbled.contains(kind)) {
            // Answers the link open with a frame that is no envelope.
            serving.spawn([remote]() -> Awaitable<void> {
                co_await remote->read();
                Bytes junk{0, 0, 0, 2, 0xFF, 0xFF};
                co_await remote->write(std::move(junk));
            });
        } else {
            serving.spawn([this, remote]() { return phone.serve(remote); });
        }
        std::shared_ptr<ByteStream> local = pair.local;
        co_return local;
    }

    AsyncHarness& harness;
    LinkPhone& phone;
    TaskGroup serving;
    std::set<VLLinkKind> failing;
    std::set<VLLinkKind> garbled;
    std::map<VLLinkKind, std::vector<std::uint64_t>> dials;
    std::vector<MemoryStreamPair> links;
};

} // namespace velmora::test
