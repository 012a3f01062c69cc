// Mirroring frames and remote control.

#include "VelmoraCAPI/CAPIFamilies.h"
#include "VelmoraCAPI/CClient.h"
#include "VelmoraFFmpeg/FFmpegPicture.h"

#include <algorithm>
#include <string>

using namespace velmora;

namespace {

// Hands decoded pictures to the host's `frame` callback, or to `camera_frame`, without a copy: the
// record lives on the stack and its planes point into the decoder's picture, which the frame keeps
// alive for the length of the callback.
class CFrames final : public FramePresenting {
public:
    CFrames(std::shared_ptr<HostGate> host, bool camera) : host_(std::move(host)), camera_(camera) {}

    // Each check that fails drops the picture silently and returns before the host is called, so
    // the callback sees complete records only.
    void submit(DecodedFrame frame) override {
        if (!frame.presentable) return;
        const auto& record = host_->record();
        // Only the callback this presenter serves counts: with camera_ set, a host that gives
        // `frame` but no `camera_frame` gets nothing from here.
        if (!(camera_ ? record.camera_frame : record.frame)) return;
        // The cast yields null both for an empty pixelBuffer and for a buffer of another type, so
        // one test covers the two cases.
        const auto* picture = dynamic_cast<const FFmpegPicture*>(frame.pixelBuffer.get());
        if (!picture) return;
        const bool nv12 = picture->format() == FFmpegPicture::Format::nv12;
        const auto planes = picture->planes();
        // A plane left out would move the later ones down and give the host a chroma plane where it
        // reads luma, or a missing one it reads anyway: such a picture is not shown.
        if (planes.size() != (nv12 ? 2u : 3u)) return;
        if (std::ranges::any_of(planes, [](const FFmpegPicture::Plane& plane) { return !plane.base; }))
            return;
        // Zeroed first, because NV12 fills only planes 0 and 1: the third pointer and stride then
        // reach the host as null and 0 instead of stack garbage.
        velmora_frame out{};
        out.format = nv12 ? VELMORA_FRAME_NV12 : VELMORA_FRAME_I420;
        out.width = picture->width();
        out.height = picture->height();
        for (std::size_t i = 0; i < planes.size(); ++i) {
            out.planes[i] = planes[i].base;
            out.strides[i] = planes[i].stride;
        }
        out.frame_id = frame.frameID;
        out.capture_us = frame.captureUs;
        host_->frame(out, camera_);
    }

private:
    const std::shared_ptr<HostGate> host_;
    const bool camera_;
};

// Clamps instead of cutting off high bits, so an oversized value cannot wrap round to a valid
// small one: 65544 limited to 0xFFFF gives 65535, while a cast to 16 bits would give 8.
std::uint32_t saturate(std::uint32_t value, std::uint32_t limit) {
    return std::min(value, limit);
}

// Accepts 1 to 8 and gives none for the rest. 257 becomes 255 and is turned down, where cutting it
// to eight bits would have made it action 1.
std::optional<GlobalAction> globalAction(std::uint32_t action) {
    const auto value = saturate(action, 255);
    if (value < 1 || value > 8) return std::nullopt;
    return static_cast<GlobalAction>(value);
}

// The background start of `velmora_mirror_start`.
Awaitable<void> startMirror(std::shared_ptr<DesktopClient> client, bool takeOver,
                            std::shared_ptr<FramePresenting> frames) {
    // The parameters are taken by value, so the coroutine's own frame keeps the client and the
    // presenter alive while it is suspended, after velmora_mirror_start has returned.
    try {
        co_await sessionReadyIfConnected(client);
        co_await client->startMirror(takeOver, frames);
    } catch (...) {
        // The mirror events tell the host how the start went; the refusal itself is not reported
        // again. Only the handle's teardown passes on.
        if (isCancellation(std::current_exception())) throw;
    }
}

// Nothing is awaited here: the co_return turns a plain bool into the awaitable that `blocking`
// takes.
Awaitable<bool> setShortcut(std::shared_ptr<DesktopClient> client, GlobalAction action, PCKey key,
                            KeyModifiers modifiers) {
    co_return client->setShortcut(action, key, modifiers);
}

// The co_return is what makes this function a coroutine; without it the body would have to build
// and return an Awaitable itself.
Awaitable<void> restoreShortcuts(std::shared_ptr<DesktopClient> client) {
    client->restoreDefaultShortcuts();
    co_return;
}

} // namespace

namespace velmora {

std::shared_ptr<FramePresenting> makeFrames(std::shared_ptr<HostGate> host, bool camera) {
    return std::make_shared<CFrames>(std::move(host), camera);
}

std::optional<PCKey> pcKey(std::uint32_t code) {
    // Only capitals match: a lower-case 'a' is 97, falls through to the named keys and is rejected
    // there as too large.
    if (code >= 'A' && code <= 'Z') return PCKey::letter(std::string(1, static_cast<char>(code)));
    const auto value = saturate(code, 0xFFFF);
    // Paste, copy, cut and select all are the translator's own editing keys, never a key pressed.
    if (value < static_cast<std::uint32_t>(VelmoraKey::backspace) ||
        value > static_cast<std::uint32_t>(VelmoraKey::pageDown))
        return std::nullopt;
    return PCKey::named(static_cast<VelmoraKey>(value));
}

// Saturation sets all sixteen bits: 0x10000 becomes 0xFFFF, so an oversized mask means every
// modifier bit rather than none.
KeyModifiers narrowModifiers(std::uint32_t modifiers) {
    return KeyModifiers{static_cast<std::uint16_t>(saturate(modifiers, 0xFFFF))};
}

} // namespace velmora

extern "C" {

// A result of 0 means that the start was handed to a background task, not that mirroring runs. A
// client that is not connecting, or a task that is not accepted, gives -1.
int32_t velmora_mirror_start(velmora_client* p, int32_t takeOver) {
    return entry("mirror_start", p, -1, [takeOver](CClient& self) {
        const bool connecting = self.blocking([client = self.client]() { return client->isConnecting(); });
        if (!connecting) return -1;
        // The task can outlive this call, so it captures shared pointers to the client and the
        // presenter and a plain bool, never a reference to `self`.
        auto body = [client = self.client, frames = self.frames, takeOver = takeOver != 0]() {
            return startMirror(client, takeOver, frames);
        };
        return self.background(std::move(body)) ? 0 : -1;
    });
}

// Unlike the start, this waits for the client's stopMirror to finish.
void velmora_mirror_stop(velmora_client* p) {
    entry("mirror_stop", p,
          [](CClient& self) { self.blocking([client = self.client]() { return client->stopMirror(); }); });
}

void velmora_mirror_presented(velmora_client* p, uint32_t frameId, uint64_t captureUs) {
    entry("mirror_presented", p, [=](CClient& self) { self.client->mirrorPresented(frameId, captureUs); });
}

// This and the control calls below go straight to the client's input object, with no blocking or
// background task in between.
void velmora_control_view(velmora_client* p, double width, double height) {
    entry("control_view", p, [=](CClient& self) { self.client->input().setView(width, height); });
}

void velmora_control_pointer(velmora_client* p, velmora_pointer_action action, double x, double y,
                             int32_t button) {
    entry("control_pointer", p, [=](CClient& self) {
        // A value other than down or up counts as a move, so an unknown action never turns into a
        // press or a release.
        const auto phase = action == VELMORA_POINTER_DOWN ? DesktopInput::PointerAction::down
                           : action == VELMORA_POINTER_UP ? DesktopInput::PointerAction::up
                                                          : DesktopInput::PointerAction::move;
        // 2 is secondary and 3 is middle; every other number, 0 and negative ones included, is
        // primary.
        const auto pressed = button == 2   ? PointerButton::secondary
                             : button == 3 ? PointerButton::middle
                                           : PointerButton::primary;
        self.client->input().pointer(phase, x, y, pressed);
    });
}

void velmora_control_scroll(velmora_client* p, double x, double y, double dx, double dy, int32_t precise) {
    entry("control_scroll", p,
          [=](CClient& self) { self.client->input().scroll(x, y, dx, dy, precise != 0); });
}

void velmora_control_key(velmora_client* p, uint32_t key, uint32_t modifiers, int32_t down) {
    entry("control_key", p, [=](CClient& self) {
        const auto pressed = pcKey(key);
        // A code without a key is dropped silently, as the function has no result to report it
        // with.
        if (!pressed) return;
        self.client->input().key(*pressed, narrowModifiers(modifiers), down != 0);
    });
}

void velmora_control_text(velmora_client* p, const char* text) {
    entry("control_text", p, [text](CClient& self) {
        if (text) self.client->input().text(textIn(text));
    });
}

void velmora_control_action(velmora_client* p, velmora_action action) {
    entry("control_action", p, [action](CClient& self) {
        // Actions outside 1 to 8 are ignored here, while velmora_shortcut_set answers them with
        // -1.
        if (const auto global = globalAction(action)) self.client->input().action(*global);
    });
}

// Key and action are both checked before the client is asked, so a bad argument leaves the
// shortcuts as they were. The client's own refusal gives -1 too, so the host cannot tell the cases
// apart.
int32_t velmora_shortcut_set(velmora_client* p, velmora_action action, uint32_t key, uint32_t modifiers) {
    return entry("shortcut_set", p, -1, [=](CClient& self) {
        auto pressed = pcKey(key);
        if (!pressed) return -1;
        const auto global = globalAction(action);
        if (!global) return -1;
        const auto mask = narrowModifiers(modifiers);
        const bool bound =
            self.blocking([client = self.client, global = *global, pressed = std::move(*pressed), mask]() {
                return setShortcut(client, global, pressed, mask);
            });
        return bound ? 0 : -1;
    });
}

void velmora_shortcuts_reset(velmora_client* p) {
    entry("shortcuts_reset", p, [](CClient& self) {
        self.blocking([client = self.client]() { return restoreShortcuts(client); });
    });
}

} // extern "C"
