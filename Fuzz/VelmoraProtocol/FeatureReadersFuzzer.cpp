// Every reader of the feature messages takes whatever an envelope from the phone holds: any body case,
// any numbers, any strings, and any zoom or focus value our own side may hold. Nothing crashes or
// hits undefined behaviour, and the results keep their promises (a recorded item has an id, a read
// never gives more bytes than announced, a zoom converts to a number the wire can carry).

#include "VelmoraProtocol/CameraMessages.h"
#include "VelmoraProtocol/ClipboardMessages.h"
#include "VelmoraProtocol/FilesMessages.h"
#include "VelmoraProtocol/MicMessages.h"
#include "VelmoraProtocol/MirroringMessages.h"
#include "VelmoraProtocol/ReadReceiver.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace velmora;

void readEnvelope(const VLEnvelope& answer) {
    (void)mirrorStartOutcome(answer);
    (void)cameraStartOutcome(answer);
    (void)micStartOutcome(answer);
    (void)streamInfo(answer.mirror_config_changed().config());
    (void)mirrorStopReason(answer.mirror_stopped());
    (void)controlAvailability(answer.control_state());
    (void)cameraStopReason(answer.camera_stopped());
    (void)micStopReason(answer.mic_stopped());
    (void)micPauseReason(answer.mic_paused());
    // The controls a CameraStarted states go straight back out with the next CameraControl.
    (void)makeCameraControl(cameraStartedInfo(answer.camera_started()).controls);

    const auto& push = answer.clip_push();
    for (const auto* representation : usableClipRepresentations(push))
        if (representation->data_case() == VLClipRepresentation::DATA_NOT_SET) __builtin_trap();
    (void)clipIsNewer(push.meta(),
                      answer.clip_state().has_current() ? &answer.clip_state().current() : nullptr);
    ClipLogicalClock clock;
    clock.observe(push.meta().order());
    if (clock.tick() < push.meta().order()) __builtin_trap();

    const std::vector<std::string> roots{"root"};
    if (const auto page = readListDirReply(answer))
        for (const auto& item : page->items)
            if (const auto record = filesItemRecord(item, roots); record && record->itemID.empty())
                __builtin_trap();
    for (const auto& item : {readStatReplyItem(answer), readFileOpReplyItem(answer)})
        if (item && item->item_id().empty()) __builtin_trap();
    (void)readLookupReply(answer);
    (void)readListRootsReply(answer);
    (void)readChangesReply(answer);
    (void)readFileOpReply(answer);
    if (const auto transfer = readTransferStarted(answer))
        (void)filesReadLength(transfer->transferID, transfer->total);
}

/// Zoom and focus values as raw doubles: NaN, infinities and huge values included.
void convertControls(const std::uint8_t* data, std::size_t size) {
    if (size < 16) return;
    double zoom = 0;
    double focus = 0;
    std::memcpy(&zoom, data, 8);
    std::memcpy(&focus, data + 8, 8);
    CameraControls controls;
    controls.zoom = zoom;
    controls.focus = CameraFocusPoint{focus, focus};
    const auto settings = cameraSettings(controls);
    if (settings.focus_x() > 65535 || settings.focus_y() > 65535) __builtin_trap();
}

/// A transfer cut into chunks at the offsets the input gives.
void receiveChunks(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return;
    auto receiver = ReadReceiver::begin(data[0], data[1]);
    if (!receiver) return;
    std::size_t at = 2;
    while (at + 2 <= size) {
        const std::uint64_t offset = data[at];
        const std::size_t length = std::min<std::size_t>(data[at + 1] % 8, size - at - 2);
        const auto written = receiver->write(offset, ByteView(data + at + 2, length));
        if (receiver->received() > receiver->total()) __builtin_trap();
        if (!written) return;
        at += 2 + length;
    }
    if (const auto bytes = receiver->finish(ByteView(data, std::min<std::size_t>(size, 32)));
        bytes && bytes->size() != receiver->total())
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const auto envelope = decodeEnvelope(ByteView(data, size))) readEnvelope(*envelope);
    convertControls(data, size);
    receiveChunks(data, size);
    return 0;
}
