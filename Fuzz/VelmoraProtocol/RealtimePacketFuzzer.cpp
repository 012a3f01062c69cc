// Random bytes as a received realtime datagram: the outer header either parses or is refused, and
// a parsed header is written back byte for byte. The bytes between header and tag are then handed,
// as a receiver would hand the opened plaintext, to the decoder of the packet's type.

#include "VelmoraProtocol/AudioFrame.h"
#include "VelmoraProtocol/InputBatchCodec.h"
#include "VelmoraProtocol/RealtimeControl.h"
#include "VelmoraProtocol/RealtimePacket.h"
#include "VelmoraProtocol/VideoHeader.h"

#include <algorithm>

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView datagram(data, size);
    const auto header = RtOuterHeader::parse(datagram);
    if (!header) return 0;
    const auto written = RtOuterHeader::write(header->type, header->counter, header->stream);
    if (!std::equal(written.begin(), written.end(), datagram.begin())) __builtin_trap();

    const auto payload = datagram.subspan(RtOuterHeader::size, size - RtOuterHeader::minDatagram);
    switch (header->type) {
    case RtType::videoFragment:
    case RtType::videoFEC:
        (void)VideoHeader::decode(payload);
        break;
    case RtType::audioFrame:
        (void)AudioFrame::decode(payload);
        break;
    case RtType::inputBatch:
        (void)InputBatchCodec::decode(payload);
        break;
    case RtType::inputAck:
        (void)InputAck::decode(payload);
        break;
    case RtType::rtFeedback:
        (void)RtFeedback::decode(payload);
        break;
    case RtType::nack:
        (void)Nack::decode(payload);
        break;
    case RtType::refreshRequest:
        (void)RefreshRequest::decode(payload);
        break;
    case RtType::clockSyncPing:
        (void)ClockSyncPing::decode(payload);
        break;
    case RtType::clockSyncPong:
        (void)ClockSyncPong::decode(payload);
        break;
    case RtType::rtHello:
    case RtType::rtHelloAck:
        (void)RtHello::decode(payload);
        break;
    case RtType::rtKeepalive:
        break;
    }
    return 0;
}
