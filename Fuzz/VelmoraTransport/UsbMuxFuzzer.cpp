// What the USB multiplexer does with whatever the phone sends once it is decoded: frames (built from
// their fields, or raw bytes through the decoder) arrive over an in-memory link between local
// channel operations and the passing of time on a manual clock. Nothing crashes, leaks or is
// undefined; whatever breaks the protocol closes the multiplexer and never reaches a caller as
// anything but a closed channel; once closed, every read, write and accept started ends.
//
// Input: a byte of the role (bit 0: phone) and the window, then operations, each a byte: 0 raw bytes
// (length byte, bytes), 1 time passes (a byte of 50 ms steps), 2 open a channel and write to it, 3
// accept a channel, 4 read a channel, 5 close a channel, 6 send a datagram, 7 read what the
// multiplexer wrote; 8 to 15 a frame of the type (8: HELLO ... 15: PONG) with fields from the input.

#include "ObjectFuzzing.h"
#include "Support/AsyncTesting.h"
#include "Support/MemoryStream.h"
#include "VelmoraTransport/TransportError.h"
#include "VelmoraTransport/UsbMux.h"

#include <map>
#include <memory>
#include <vector>

using namespace velmora;
using namespace velmora::fuzzing;

namespace {

MuxFrame frameOf(std::uint8_t type, Operations& in) {
    const auto channel = static_cast<std::uint16_t>(in.number(1));
    switch (type) {
    case 0:
        return MuxFrame::Hello{
            static_cast<std::uint8_t>(in.byte() % 3), in.byte() & 1 ? MuxRole::phone : MuxRole::mac,
            static_cast<std::uint16_t>(in.number(2)), static_cast<std::uint32_t>(in.number(4))};
    case 1:
        return MuxFrame::Open{channel};
    case 2: {
        const auto bytes = in.piece(2);
        return MuxFrame::Data{channel, Bytes(bytes.begin(), bytes.end())};
    }
    case 3:
        return MuxFrame::Credit{channel, static_cast<std::uint32_t>(in.number(4))};
    case 4:
        return MuxFrame::Close{channel};
    case 5: {
        const auto bytes = in.piece(2);
        return MuxFrame::Datagram{Bytes(bytes.begin(), bytes.end())};
    }
    case 6:
        return MuxFrame::Ping{in.number(8)};
    default:
        return MuxFrame::Pong{in.number(8)};
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Operations in(data, size);
    const auto setup = in.byte();
    const auto role = setup & 1 ? MuxRole::phone : MuxRole::mac;
    MuxConfig config;
    config.window = 1024u << (setup >> 1 & 7);
    std::vector<std::shared_ptr<test::Outcome<void>>> writes;
    std::vector<std::shared_ptr<test::Outcome<std::optional<Bytes>>>> reads;
    std::vector<std::shared_ptr<test::Outcome<std::optional<std::shared_ptr<MuxStream>>>>> accepts;
    {
        test::AsyncHarness harness;
        auto link = test::MemoryStreamPair::make();
        auto mux = UsbMux::create(harness.executor, link.local, role, harness.clock, harness.clock, config,
                                  RedactingLogger::none());
        std::size_t datagrams = 0;
        mux->setDatagramHandler([&](ByteView) { ++datagrams; });
        auto hello = harness.start([&] { return mux->start(); });
        std::vector<std::shared_ptr<MuxStream>> channels;
        std::map<const MuxStream*, std::shared_ptr<test::Outcome<std::optional<Bytes>>>> reading;
        auto channel = [&]() -> std::shared_ptr<MuxStream> {
            if (channels.empty()) return nullptr;
            return channels[in.byte() % channels.size()];
        };
        auto sendToMux = [&](Bytes bytes) {
            harness.start([&link, bytes = std::move(bytes)]() { return link.remote->write(bytes); });
        };
        for (int steps = 0; !in.done() && steps < 256; ++steps) {
            const auto op = in.byte() % 16;
            switch (op) {
            case 0: {
                const auto bytes = in.piece();
                sendToMux(Bytes(bytes.begin(), bytes.end()));
                break;
            }
            case 1:
                harness.advance(std::chrono::milliseconds(50) * (in.byte() % 64));
                break;
            case 2:
                if (role != MuxRole::mac || mux->isClosed()) break;
                try {
                    channels.push_back(mux->open());
                } catch (const TransportError&) {
                    break;
                }
                writes.push_back(harness.start(
                    [c = channels.back(), n = in.number(2)]() { return c->write(Bytes(n, 0x5A)); }));
                break;
            case 3:
                if (role != MuxRole::phone) break;
                accepts.push_back(harness.start([&] { return mux->accept(); }));
                harness.run();
                if (auto& last = accepts.back(); last->succeeded() && *last->value)
                    channels.push_back(**last->value);
                break;
            case 4: {
                // One reader at a time on a stream, as its contract asks.
                const auto c = channel();
                if (!c) break;
                auto& pending = reading[c.get()];
                if (pending && !pending->done) break;
                pending = harness.start([c] { return c->read(); });
                reads.push_back(pending);
                break;
            }
            case 5:
                if (auto c = channel()) c->close();
                break;
            case 6: {
                const auto bytes = in.piece(2);
                mux->sendDatagram(bytes);
                break;
            }
            case 7:
                // Drop what the multiplexer wrote, as a phone that reads it all would.
                while (link.remote->unreadBytes() > 0) {
                    harness.start([&] { return link.remote->read(); });
                    harness.run();
                }
                break;
            default: {
                const auto encoded = MuxFraming::encode(frameOf(static_cast<std::uint8_t>(op - 8), in));
                if (encoded) sendToMux(*encoded);
                break;
            }
            }
            harness.run();
        }
        // Whatever was under way ends once the multiplexer closes.
        mux->close();
        harness.run();
        FUZZ_REQUIRE(mux->isClosed());
        FUZZ_REQUIRE(hello->done);
        for (const auto& write : writes)
            FUZZ_REQUIRE(write->done);
        for (const auto& read : reads)
            FUZZ_REQUIRE(read->done);
        for (const auto& accept : accepts)
            FUZZ_REQUIRE(accept->done);
        bool refused = false;
        try {
            (void)mux->open();
        } catch (const TransportError&) {
            refused = true;
        }
        FUZZ_REQUIRE(refused);
        (void)datagrams;
    }
    return 0;
}
