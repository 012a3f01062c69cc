// The phone camera, the virtual webcam and the virtual microphone.

#include "VelmoraCAPI/CClient.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

using namespace velmora;

namespace velmora {

DeviceOpeners linuxDevices(const RedactingLogger& log) {
    // Only the microphone opener is set here; the other two are still null when the struct goes to
    // openLoopbackDevices. velmora_webcam_enable and velmora_camera_start call them without a null
    // check, so they have to be set before a handle uses the struct.
    DeviceOpeners devices{
        .webcam = nullptr,
        .sink = nullptr,
        .microphone = [] { return pipeWireMicrophone(); },
    };
    openLoopbackDevices(devices, LoopbackPlaces{}, log);
    return devices;
}

} // namespace velmora

namespace {

constexpr int placeholderWidth = 1920;
constexpr int placeholderHeight = 1080;
// Four bytes per pixel without padding: 1920 * 4 = 7680 bytes per row.
constexpr int minimumStride = placeholderWidth * 4;
// A row longer than this is not a picture a host means to hand over: refused before any copy.
constexpr int maximumStride = 64 * 1024;

// 1 back, 2 front, anything else none.
std::optional<CameraLensInfo::Facing> facingOf(int32_t facing) {
    if (facing == VELMORA_FACING_BACK) return CameraLensInfo::Facing::back;
    if (facing == VELMORA_FACING_FRONT) return CameraLensInfo::Facing::front;
    // What none means is up to the caller: velmora_camera_start passes it on and leaves the choice
    // of lens open, while velmora_camera_switch and velmora_webcam_facing ignore the call.
    return std::nullopt;
}

std::optional<CameraPlaceholder> placeholderOf(int32_t kind) {
    if (kind == VELMORA_PLACEHOLDER_STARTING) return CameraPlaceholder::starting;
    if (kind == VELMORA_PLACEHOLDER_CONNECT_PHONE) return CameraPlaceholder::notConnected;
    // velmora_webcam_placeholder tests for this result, which keeps unknown kinds out of
    // placeholderImages.
    return std::nullopt;
}

// Every device the handle opens reports its written pictures to the desktop client.
PicturePresented presentedTo(const CClient& self) {
    // Held weakly because the client is itself handed the device that carries this callback; a
    // strong pointer could keep both alive for good. Reports that come after the client is gone
    // are dropped.
    return
        [client = std::weak_ptr<DesktopClient>(self.client)](std::uint32_t frameID, std::uint64_t captureUs) {
            if (auto desktop = client.lock()) desktop->cameraPresented(frameID, captureUs);
        };
}

void givePlaceholder(WebcamOutput& webcam, int32_t kind, const std::vector<std::uint8_t>& bytes) {
    const auto placeholder = placeholderOf(kind);
    if (!placeholder) return;
    // Pictures are stored without their stride, so it is worked back from the size: 8294400 / 1080
    // = 7680. This is exact because velmora_webcam_placeholder copies stride * 1080 bytes.
    const int stride = static_cast<int>(bytes.size() / placeholderHeight);
    webcam.setPlaceholderImage(*placeholder, bytes, placeholderWidth, placeholderHeight, stride);
}

// Whether `device` is still the one the handle keeps in `field`: once it has been replaced or closed,
// a value it still reports belongs to no device the host knows of.
template <class Device>
bool owns(CClient& self, std::shared_ptr<Device> CClient::*field, const void* device) {
    std::lock_guard guard(self.lock);
    // Compares addresses only and never dereferences `device`, so a watcher may ask about a device
    // that no longer exists.
    return (self.*field).get() == device;
}

// Follows the open webcam's readers: "ready" while nobody reads it, else "in_use <n>".
void watchWebcam(CClient& self, const std::shared_ptr<WebcamOutput>& webcam) {
    // Captures a weak handle and the bare address of the device, so that a watcher, which the
    // handle itself keeps, prolongs the life of neither.
    auto watch = [weak = self.weak_from_this(), device = webcam.get(),
                  stream = webcam->readerUpdates()]() mutable -> Awaitable<void> {
        while (auto count = co_await stream.next()) {
            // Locked anew for each update and released at the end of the round, so nothing of the
            // handle is held while waiting for the next one.
            auto owner = weak.lock();
            if (!owner || !owns(*owner, &CClient::webcam, device)) co_return;
            // Reader counts 0, 2, 0 give "ready", "in_use 2", "ready".
            if (*count < 1) {
                owner->emit(VELMORA_EVENT_WEBCAM, "ready");
            } else {
                owner->emit(VELMORA_EVENT_WEBCAM, "in_use " + std::to_string(*count));
            }
        }
    };
    // The lambda is handed over rather than the awaitable it would return: a coroutine lambda
    // reads its captures from the lambda object, which has to outlive the coroutine.
    self.keep(&CClient::webcamWatch, CClient::spawnWatcher(std::move(watch)));
}

// Follows the virtual microphone's reading flag: "in_use" while recorded from, else "ready".
void watchMicrophone(CClient& self, const std::shared_ptr<MicrophoneOutput>& microphone) {
    auto watch = [weak = self.weak_from_this(), device = microphone.get(),
                  stream = microphone->readingUpdates()]() mutable -> Awaitable<void> {
        // Ends when the stream does, when the handle is gone or when another microphone has taken
        // this one's place.
        while (auto reading = co_await stream.next()) {
            auto owner = weak.lock();
            if (!owner || !owns(*owner, &CClient::microphone, device)) co_return;
            owner->emit(VELMORA_EVENT_MICROPHONE, *reading ? "in_use" : "ready");
        }
    };
    self.keep(&CClient::microphoneWatch, CClient::spawnWatcher(std::move(watch)));
}

// Undoes what an enable that failed had set up: the device is no longer the handle's (unless a later
// enable replaced it already), its watcher is stopped and the device is closed. No event: the call
// reports the failure itself.
template <class Device>
void forgetDevice(CClient& self, std::shared_ptr<Device> CClient::*field, std::optional<Task> CClient::*watch,
                  const std::shared_ptr<Device>& device) {
    bool ours = false;
    {
        // The test and the reset share one lock, so a device that a later enable stored in between
        // cannot be cleared by mistake.
        std::lock_guard guard(self.lock);
        if ((self.*field) == device) {
            (self.*field).reset();
            ours = true;
        }
    }
    // The watcher slot is shared by successive devices: if the field holds another device by now,
    // the slot may hold that device's watcher, which has to go on.
    if (ours) self.drop(watch);
    // Closed in either case, as a replaced device is still this call's to close, and outside the
    // lock, so that other calls on the handle need not wait for it.
    device->close();
}

void disableWebcam(CClient& self) {
    std::shared_ptr<WebcamOutput> webcam;
    {
        std::lock_guard guard(self.lock);
        // Of several callers at once only one receives the device; the rest find null and return
        // without an event. Emptying the field also makes owns fail, so the watcher reports
        // nothing more about this webcam.
        webcam = std::exchange(self.webcam, nullptr);
    }
    if (!webcam) return;
    auto release = [client = self.client]() { return client->disableWebcam(); };
    // Waits until the client has finished giving up the webcam; only then is the device closed, so
    // the client is not left writing to a closed one.
    self.blocking(std::move(release));
    webcam->close();
    self.drop(&CClient::webcamWatch);
    // Sent last, after the watcher is dropped, and only if there was a webcam to turn off.
    self.emit(VELMORA_EVENT_WEBCAM, "off");
}

void disableMicrophone(CClient& self) {
    std::shared_ptr<MicrophoneOutput> microphone;
    {
        std::lock_guard guard(self.lock);
        // Taken out under the lock for the same reason as in disableWebcam: one caller does the
        // closing and the watcher falls silent.
        microphone = std::exchange(self.microphone, nullptr);
    }
    if (!microphone) return;
    auto release = [client = self.client]() { return client->disableMicrophone(); };
    // The client lets go before the device is closed, the same order as for the webcam.
    self.blocking(std::move(release));
    microphone->close();
    self.drop(&CClient::microphoneWatch);
    self.emit(VELMORA_EVENT_MICROPHONE, "off");
}

// The desktop client picks the lens; zoom 1, torch and stabilization off, automatic focus.
Awaitable<void> startInto(std::shared_ptr<DesktopClient> client, std::optional<CameraLensInfo::Facing> lens,
                          bool takeOver, std::shared_ptr<FramePresenting> sink) {
    CameraControls controls;
    // Waited for here, inside the background task, so that the host's call to velmora_camera_start
    // returns without it. The by-value parameters live in the coroutine's frame across both
    // awaits.
    co_await sessionReadyIfConnected(client);
    co_await client->startCamera(lens, std::move(controls), takeOver, std::move(sink));
}

DeviceOpeners openers(CClient& self) {
    // The openers are copied under the lock and called by the callers after it is released, so
    // opening a device does not hold up other users of the handle.
    std::lock_guard guard(self.lock);
    return self.devices;
}

// The queued camera commands that change the stored controls.
void updateControls(CClient& self, std::function<void(CameraControls&)> change) {
    // The change edits the stored controls instead of replacing them, so a new zoom leaves the
    // torch as it was. It is captured by value because it may run after the host's call has
    // returned.
    self.camera(
        [client = self.client, change = std::move(change)]() { return client->cameraUpdate(change); });
}

} // namespace

extern "C" {

// A result of 0 means that the start was handed to the background, not that the camera runs. The
// result is -2 if no sink could be opened for `device`, and -1 if the client is not connecting.
int32_t velmora_camera_start(velmora_client* p, int32_t facing, int32_t takeOver, const char* device) {
    return entry("camera_start", p, -1, [&](CClient& self) -> int32_t {
        auto check = [client = self.client]() { return client->isConnecting(); };
        // Tested before the sink is opened, so a call refused here touches no device.
        if (!self.blocking(std::move(check))) return -1;
        auto sink = openers(self).sink(device, presentedTo(self));
        if (!sink) return -2;
        auto start = [client = self.client, lens = facingOf(facing), takeOver = takeOver != 0,
                      sink = std::move(sink)]() { return startInto(client, lens, takeOver, sink); };
        // Refused once destruction has begun: nothing was started, and the call says so.
        return self.background(std::move(start)) ? 0 : -1;
    });
}

void velmora_camera_stop(velmora_client* p) {
    entry("camera_stop", p, [](CClient& self) {
        // Waits for the client to finish stopping, whereas start and switch only hand their work
        // over.
        auto stop = [client = self.client]() { return client->stopCamera(); };
        self.blocking(std::move(stop));
    });
}

void velmora_camera_switch(velmora_client* p, int32_t facing) {
    entry("camera_switch", p, [facing](CClient& self) {
        const auto lens = facingOf(facing);
        if (!lens) return;
        auto change = [client = self.client, lens = *lens]() { return client->switchCamera(lens); };
        self.background(std::move(change));
    });
}

// A zoom or focus point that is not a finite number is dropped here: it could neither be stored nor
// sent to the phone.
void velmora_camera_select(velmora_client* p, const char* lensId, double zoom) {
    entry("camera_select", p, [&](CClient& self) {
        if (!lensId || !std::isfinite(zoom)) return;
        self.camera([client = self.client, lens = textIn(lensId), zoom]() {
            return client->cameraSelect(lens, zoom);
        });
    });
}

void velmora_camera_zoom(velmora_client* p, double zoom) {
    entry("camera_zoom", p, [zoom](CClient& self) {
        if (!std::isfinite(zoom)) return;
        updateControls(self, [zoom](CameraControls& controls) { controls.zoom = zoom; });
    });
}

void velmora_camera_torch(velmora_client* p, int32_t on) {
    entry("camera_torch", p, [on](CClient& self) {
        // Any non-zero value counts as on, here and in the other on/off calls.
        updateControls(self, [on = on != 0](CameraControls& controls) { controls.torch = on; });
    });
}

void velmora_camera_stabilization(velmora_client* p, int32_t on) {
    entry("camera_stabilization", p, [on](CClient& self) {
        updateControls(self, [on = on != 0](CameraControls& controls) { controls.stabilization = on; });
    });
}

void velmora_camera_focus(velmora_client* p, double x, double y) {
    entry("camera_focus", p, [x, y](CClient& self) {
        // Has to come before the clamp: comparisons with NaN are false, so std::clamp would hand
        // NaN through, and infinity would turn into a point on the edge.
        if (!std::isfinite(x) || !std::isfinite(y)) return;
        // Points outside the picture move to its edge: (1.3, -0.2) becomes (1.0, 0.0).
        self.camera([client = self.client, x = std::clamp(x, 0.0, 1.0), y = std::clamp(y, 0.0, 1.0)]() {
            return client->cameraFocus(x, y);
        });
    });
}

void velmora_camera_auto_focus(velmora_client* p) {
    entry("camera_auto_focus", p,
          [](CClient& self) { self.camera([client = self.client]() { return client->cameraAutoFocus(); }); });
}

void velmora_camera_rotate(velmora_client* p) {
    entry("camera_rotate", p,
          [](CClient& self) { self.camera([client = self.client]() { return client->cameraRotate(); }); });
}

void velmora_camera_mirror(velmora_client* p, int32_t on) {
    entry("camera_mirror", p, [on](CClient& self) {
        self.camera([client = self.client, on = on != 0]() { return client->cameraMirror(on); });
    });
}

void velmora_camera_preview(velmora_client* p, int32_t on) {
    entry("camera_preview", p, [on](CClient& self) {
        // Stays null when the preview is switched off, and a null presenter is how the client is
        // told so. Switched on, it shares the handle's previewFrames, copied under the lock.
        std::shared_ptr<FramePresenting> preview;
        if (on != 0) {
            std::lock_guard guard(self.lock);
            preview = self.previewFrames;
        }
        self.camera([client = self.client, preview = std::move(preview)]() {
            return client->setCameraPreview(preview);
        });
    });
}

char* velmora_camera_panel(velmora_client* p) {
    return entry("camera_panel", p, static_cast<char*>(nullptr), [](CClient& self) {
        auto read = [client = self.client]() { return client->cameraPanelJSON(); };
        return textOut(self.blocking(std::move(read)));
    });
}

int32_t velmora_webcam_enable(velmora_client* p, const char* device, int32_t facing) {
    return entry("webcam_enable", p, -1, [&](CClient& self) -> int32_t {
        // The webcam in use is given up first, which lets the same device be opened again. It
        // stays off if the new one cannot be opened, and the host then sees "off" followed by
        // "no_device".
        disableWebcam(self);
        auto webcam = openers(self).webcam(device, presentedTo(self));
        if (!webcam) {
            self.emit(VELMORA_EVENT_WEBCAM, "no_device");
            return -2;
        }
        // Copied under the lock and handed over after it, so the webcam is not called while the
        // handle is locked. This brings in the pictures the host set before any webcam was open.
        std::map<std::int32_t, std::vector<std::uint8_t>> pictures;
        {
            std::lock_guard guard(self.lock);
            pictures = self.placeholderImages;
        }
        for (const auto& [kind, bytes] : pictures)
            givePlaceholder(*webcam, kind, bytes);
        {
            // Stored before the watcher starts: its first update asks owns, and a field not yet
            // set would end it at once.
            std::lock_guard guard(self.lock);
            self.webcam = webcam;
        }
        watchWebcam(self, webcam);
        // Unlike facingOf, this has no "none": each value other than VELMORA_FACING_BACK selects
        // the front lens, unknown ones included.
        const auto lens =
            facing == VELMORA_FACING_BACK ? CameraLensInfo::Facing::back : CameraLensInfo::Facing::front;
        // The client takes the webcam last, once the pictures are in place and the watcher is
        // running.
        auto take = [client = self.client, webcam, lens]() { return client->enableWebcam(webcam, lens); };
        try {
            self.blocking(std::move(take));
        } catch (...) {
            // A failing enable leaves no webcam behind: neither kept, nor watched, nor open.
            forgetDevice(self, &CClient::webcam, &CClient::webcamWatch, webcam);
            // Passed on, so that the clean-up does not turn the failure into a result of 0.
            throw;
        }
        return 0;
    });
}

void velmora_webcam_disable(velmora_client* p) {
    entry("webcam_disable", p, [](CClient& self) { disableWebcam(self); });
}

void velmora_webcam_facing(velmora_client* p, int32_t facing) {
    entry("webcam_facing", p, [facing](CClient& self) {
        const auto lens = facingOf(facing);
        if (!lens) return;
        self.camera([client = self.client, lens = *lens]() { return client->cameraFacing(lens); });
    });
}

void velmora_webcam_take_over(velmora_client* p) {
    entry("webcam_take_over", p, [](CClient& self) {
        self.background([client = self.client]() { return client->takeOverWebcam(); });
    });
}

// Accepts only 1920 x 1080 pictures and keeps one per kind, the latest replacing the one before.
int32_t velmora_webcam_placeholder(velmora_client* p, int32_t kind, const uint8_t* rgba, int32_t width,
                                   int32_t height, int32_t stride) {
    return entry("webcam_placeholder", p, -1, [&](CClient& self) -> int32_t {
        if (!rgba || !placeholderOf(kind) || width != placeholderWidth || height != placeholderHeight ||
            stride < minimumStride || stride > maximumStride)
            return -1;
        // Counted in size_t: the byte count of a long row does not fit 32 bits.
        const auto size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(placeholderHeight);
        // Between 7680 * 1080 = 8294400 and 65536 * 1080 = 70778880 bytes. The host has to provide
        // whole rows, the padding after the last one included, because the copy reads all of them.
        std::vector<std::uint8_t> copy;
        // A picture of this size may not fit in memory; that is logged and answered with -1, and
        // the pictures stored earlier stay as they are.
        try {
            copy.assign(rgba, rgba + size);
        } catch (const std::bad_alloc&) {
            self.log.warn("camera.placeholder_no_memory");
            return -1;
        }
        std::shared_ptr<WebcamOutput> webcam;
        {
            // One lock covers looking for the webcam and storing the picture, so no enable or
            // disable can swap the webcam between the two.
            std::lock_guard guard(self.lock);
            webcam = self.webcam;
            if (!webcam) {
                // With no webcam open the picture waits here for the next velmora_webcam_enable,
                // and the call still succeeds.
                self.placeholderImages[kind] = std::move(copy);
                return 0;
            }
            // Copied, not moved, as the bytes are needed again below. Storing them even now lets a
            // webcam enabled later show the same picture.
            self.placeholderImages[kind] = copy;
        }
        // Given to the webcam after the lock is released; the local pointer keeps it alive even if
        // it is disabled meanwhile.
        givePlaceholder(*webcam, kind, copy);
        return 0;
    });
}

int32_t velmora_mic_enable(velmora_client* p) {
    return entry("mic_enable", p, -1, [](CClient& self) -> int32_t {
        // As with the webcam, a microphone already in use is closed first, and the host sees its
        // "off" event before anything about the new one.
        disableMicrophone(self);
        auto microphone = openers(self).microphone();
        // Nothing has been stored or watched yet, so there is nothing to undo; the host gets both
        // the event and -2.
        if (!microphone) {
            self.emit(VELMORA_EVENT_MICROPHONE, "no_pipewire");
            return -2;
        }
        {
            // Set before watchMicrophone, whose watcher stops at the first update if the field
            // does not hold this device.
            std::lock_guard guard(self.lock);
            self.microphone = microphone;
        }
        watchMicrophone(self, microphone);
        auto take = [client = self.client, microphone]() { return client->enableMicrophone(microphone); };
        try {
            // Waits for the client's answer, so 0 is returned only after the client has accepted
            // the microphone.
            self.blocking(std::move(take));
        } catch (...) {
            // As for the webcam: nothing of a failed enable stays.
            forgetDevice(self, &CClient::microphone, &CClient::microphoneWatch, microphone);
            throw;
        }
        return 0;
    });
}

void velmora_mic_disable(velmora_client* p) {
    entry("mic_disable", p, [](CClient& self) { disableMicrophone(self); });
}

void velmora_mic_take_over(velmora_client* p) {
    entry("mic_take_over", p, [](CClient& self) {
        // Handed over without waiting, and the result of the hand-over is ignored: the host learns
        // nothing from this call.
        self.background([client = self.client]() { return client->takeOverMicrophone(); });
    });
}

char* velmora_mic_panel(velmora_client* p) {
    return entry("mic_panel", p, static_cast<char*>(nullptr), [](CClient& self) {
        // Waits for the client's JSON, since the text is this call's return value.
        auto read = [client = self.client]() { return client->microphonePanelJSON(); };
        return textOut(self.blocking(std::move(read)));
    });
}

} // extern "C"
