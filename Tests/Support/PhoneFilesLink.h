#pragma once

// The computer's side of a files session with the simulated phone over real TLS on 127.0.0.1: a
// control connection pinned to the phone's fingerprint, an RPC session over it, a phone session
// that dials the files bulk channel, and the files transport over both. For tests and benchmarks
// that run the files client against SimulatedPhoneFiles.

#include "FeatureFiles/FilesTransport.h"
#include "Support/SimulatedPhoneServer.h"
#include "VelmoraCrypto/DeviceIdentity.h"
#include "VelmoraSession/PhoneSession.h"

#include <memory>

namespace velmora::test {

struct PhoneFilesLink {
    std::shared_ptr<RPCSession> rpc;
    std::shared_ptr<PhoneSession> session;
    std::shared_ptr<RPCFilesTransport> transport;

    /// Dials `server` as `identity`, with the HelloAck the server hands out (its bulk_port must name
    /// the phone's bulk listener). Runs on `executor`; `identity` must outlive nothing (it is copied).
    static Awaitable<PhoneFilesLink> connect(Executor executor, DeviceIdentity identity,
                                             SimulatedPhoneServer& server);
};

} // namespace velmora::test
