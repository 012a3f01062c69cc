#pragma once

#include "FeatureCamera/CameraStreamState.h"
#include "FeatureClipboard/ClipContent.h"
#include "FeatureControl/PCShortcutMap.h"
#include "FeatureMicrophone/MicDecoder.h"
#include "FeatureMicrophone/MicOutput.h"
#include "FeatureMicrophone/MicPreferences.h"
#include "FeatureMicrophone/MicStreamState.h"
#include "FeatureMirroring/MirrorPipeline.h"
#include "FeatureMirroring/MirrorSettings.h"
#include "FeatureMirroring/MirrorState.h"
#include "FeatureNotifications/NotificationHistory.h"
#include "FeatureNotifications/NotificationSettings.h"
#include "VelmoraCore/Actor.h"
#include "VelmoraCore/AsyncLock.h"
#include "VelmoraCore/AsyncSignal.h"
#include "VelmoraCore/BlockingPool.h"
#include "VelmoraCore/Broadcaster.h"
#include "VelmoraCore/DeviceClock.h"
#include "VelmoraCore/RandomSource.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraCore/Task.h"
#include "VelmoraCrypto/DeviceIdentity.h"
#include "VelmoraDesktop/CameraFanOut.h"
#include "VelmoraDesktop/CameraPreferences.h"
#include "VelmoraDesktop/ChangeCounter.h"
#include "VelmoraDesktop/ClipboardValues.h"
#include "VelmoraDesktop/DesktopInput.h"
#include "VelmoraDesktop/DesktopNotifications.h"
#include "VelmoraDesktop/DesktopPlatform.h"
#include "VelmoraDesktop/DesktopSettings.h"
#include "VelmoraDesktop/DesktopShellTexts.h"
#include "VelmoraDesktop/DiagnosticsLog.h"
#include "VelmoraDesktop/Events.h"
#include "VelmoraDesktop/MemoryPasteboard.h"
#include "VelmoraDesktop/OnDemand.h"
#include "VelmoraDesktop/PhoneText.h"
#include "VelmoraDesktop/SystemStatusAvailability.h"
#include "VelmoraProtocol/MirroringMessages.h"
#include "VelmoraSession/AsyncDeviceRegistry.h"
#include "VelmoraSession/ConnectionStatus.h"
#include "VelmoraSession/DeviceRegistry.h"
#include "VelmoraSession/HostPort.h"
#include "VelmoraSession/PairingCoordinator.h"
#include "VelmoraSession/PhoneSession.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class CameraMacFeature;
class ClipboardMacFeature;
class ControlMacFeature;
class MicMacFeature;
class MirrorMacFeature;
class NotificationsMacFeature;
class PhoneVolumeSource;
class SessionManager;

/// Runs the whole desktop side for one computer: it owns the identity, the paired-phone registry,
/// the settings, the notification history and the desktop notification model, the remote-input front
/// end and the clipboard the phone shares; while a phone is connected, the session manager and the
/// six features working over its session. Both front ends (the C interface and the command-line
/// shell) drive everything through it.
///
/// Ownership (see also docs/ARCHITECTURE.md, "Desktop client"):
/// - The client lives in a `std::shared_ptr` made by `create`. Its front end calls `close()` before
///   letting go: that disconnects and ends every task the client owns.
/// - Everything that outlives connections is created with the client: broadcasters, counters, cells,
///   the pasteboard, the notification model, the input front end. Host streams taken from them keep
///   yielding across reconnections.
/// - A connection (`connect` to `disconnect`) is one object holding the session manager, the realtime
///   hub's users (mirroring, camera, microphone), remote control, clipboard and notifications, the
///   follower tasks and their gate. Followers hold the shared objects they publish into and the
///   features they call, and the client only weakly.
/// - Weak links: the followers' callbacks into the client, the clipboard's write-back, remote
///   control's sender into mirroring and mirroring's side channel into remote control. Frame threads
///   reach the mirroring and camera features through cells the client clears at disconnect, so a late
///   presentation report goes nowhere.
/// - The folder mount holds the file source the platform built over the connection's session
///   manager; the client holds the mount, so `disconnect` takes it down before the manager stops
///   (the mount commits uploads still in their quiet period while the phone can be reached).
/// - The on-demand controllers (webcam, preview, virtual microphone), their reader tasks and the
///   system-status watch belong to the client, not to a connection: they outlive reconnections and
///   reach the features of the connection of the moment; `close()` ends them.
/// - `disconnect` first unmounts, stops the media features, then closes the gate (no follower
///   publishes after that) and publishes that no session is up, clears the cells, cancels and awaits
///   the followers, stops the session manager and publishes its final status, and finally closes
///   every feature.
/// - `connect`, `disconnect`, `forget` and `setPhoneAddress` take turns in call order: two
///   connections are never built or taken down over each other.
///
/// An actor: operations returning `Awaitable` run on its strand and interleave at their awaits. The
/// synchronous reads touch only objects that guard themselves and may be called from any thread.
class DesktopClient : public Actor, public std::enable_shared_from_this<DesktopClient> {
public:
    /// How the client reaches time, randomness, its executor and the blocking pool. The production
    /// values are the defaults `create` fills in for what is left empty.
    struct Environment {
        Executor executor;
        /// Every wait: on-demand stop delays, status polls, the lip-sync period.
        std::shared_ptr<Sleeper> sleeper;
        /// Monotonic and wall-clock time.
        std::shared_ptr<DeviceClock> clock;
        std::shared_ptr<RandomSource> random;
        /// Keyring, files, SQLite and FUSE calls.
        std::shared_ptr<BlockingPool> pool;
    };

    /// Stop delay of the webcam's and the preview's camera.
    static constexpr Nanoseconds cameraStopDelay = std::chrono::seconds(3);
    /// Stop delay of the virtual microphone.
    static constexpr Nanoseconds microphoneStopDelay = std::chrono::seconds(10);
    /// Period of the lip-sync link between camera latency and microphone delay.
    static constexpr Nanoseconds lipSyncPeriod = std::chrono::milliseconds(500);
    /// Rotation of the QR code shown while pairing.
    static constexpr Nanoseconds qrRotation = std::chrono::seconds(120);

    /// Builds the client: the registry (from the platform's file, or in memory), the settings store,
    /// the notification history (with its key from the secure store; none without a settings folder
    /// or when the key cannot be kept), the shortcut table of the input front end, the icon cache and
    /// the notification model. Runs on the caller's thread (the secure store is called there); starts
    /// no task and dials nothing. Never throws.
    static std::shared_ptr<DesktopClient> create(std::string name, std::string model,
                                                 std::shared_ptr<const DeviceIdentity> identity,
                                                 DesktopPlatform platform, Environment environment);
    DesktopClient(std::string name, std::string model, std::shared_ptr<const DeviceIdentity> identity,
                  DesktopPlatform platform, Environment environment);
    ~DesktopClient();
    DesktopClient(const DesktopClient&) = delete;
    DesktopClient& operator=(const DesktopClient&) = delete;

    // --- Reads and streams (any thread) ---------------------------------------------------------

    const std::string& name() const { return name_; }
    const std::string& model() const { return model_; }
    /// The remote-input front end; the host calls it directly on its own threads.
    DesktopInput& input() const { return *input_; }
    const std::shared_ptr<DeviceRegistry>& registry() const { return registry_; }
    const std::shared_ptr<DesktopSettings>& settings() const { return settings_; }
    /// The notification history; none without a settings folder or when it could not be opened.
    const std::shared_ptr<NotificationHistory>& history() const { return history_; }

    std::vector<PairedPhone> pairedPhones() const;
    /// Whether the secure store holds the phone's pairing key.
    bool hasKey(std::string_view deviceID) const;
    ConnectionStatus status() const { return statusOut_->value(); }
    AsyncStream<ConnectionStatus> statusUpdates() { return statusOut_->stream(); }
    /// Texts and pictures copied on the phone from now on (no replay).
    AsyncStream<PhoneText> phoneClipboardUpdates() { return phoneClips_->stream(); }
    AsyncStream<ClipImage> phoneClipboardImageUpdates() { return phoneImages_->stream(); }
    AsyncStream<SystemStatusAvailability> systemStatusUpdates() { return systemStatusOut_->stream(); }
    AsyncStream<std::int64_t> notificationHistoryUpdates() { return historyOut_->stream(); }
    AsyncStream<ControlAvailability> controlUpdates() { return controlOut_->stream(); }
    AsyncStream<MirrorState> mirrorUpdates() { return mirrorOut_->stream(); }
    AsyncStream<CameraStreamState> cameraUpdates() { return cameraOut_->stream(); }
    AsyncStream<std::int64_t> cameraPanelUpdates() { return cameraPanelOut_->stream(); }
    AsyncStream<MicStreamState> microphoneUpdates() { return microphoneOut_->stream(); }
    AsyncStream<DiagnosticsLog> diagnosticsUpdates() { return diagnosticsOut_->stream(); }
    /// Desktop notifications posted and withdrawn from now on.
    AsyncStream<DesktopNotificationEvent> notificationUpdates() { return posted_->events(); }
    /// Whether a phone session is up, and the session itself.
    AsyncStream<bool> sessionReadyUpdates() { return sessionReady_->stream(); }
    std::shared_ptr<PhoneSession> currentSession() const { return sessionOut_->value(); }

    /// The first paired phone's custom address.
    std::optional<std::string> phoneAddress() const;
    /// The connection JSON for `state`, with the first paired phone's name and custom address.
    std::string connectionJSON(const ConnectionState& state) const;

    ClipSettings clipSettings() const;
    MirrorSettings mirrorSettings() const;
    /// Of the first paired phone.
    NotificationSettings notificationSettings() const;
    MicPreferences micPreferences() const;
    CameraPreferences cameraPreferences() const;
    PCShortcutMap pcShortcuts() const;
    DiagnosticsLog diagnostics() const { return diagnosticsOut_->value(); }
    std::string diagnosticsJSON() const;

    /// A settings section ("clipboard", "mirroring", "shortcuts", "desktop", "notifications",
    /// "microphone") as compact JSON with sorted keys; none for any other name.
    std::optional<std::string> settingsJSON(std::string_view section) const;

    /// Binds a chord to a phone action in the stored table and the one in force; false when the map
    /// refuses it (nothing changes then, and nothing is stored).
    bool setShortcut(GlobalAction action, const PCKey& key, KeyModifiers modifiers);
    void restoreDefaultShortcuts();
    void setPCShortcuts(PCShortcutMap map);

    /// The text and picture on the client's clipboard.
    std::optional<std::string> clipboardText() const { return pasteboard_->text(); }
    std::optional<ClipImage> clipboardImage() const { return pasteboard_->image(); }

    /// Presentation reports of the host's frame threads; never wait for the actor.
    void mirrorPresented(std::uint32_t frameID, std::uint64_t captureUs);
    void cameraPresented(std::uint32_t frameID, std::uint64_t captureUs);

    /// The per-phone settings keys of the first paired phone.
    std::string micFile() const;
    std::string cameraFile() const;
    std::string notificationsFile() const;
    /// "<prefix><device id>.json", with a device id that can only be a file name: one holding
    /// anything but lowercase hexadecimal digits is replaced by the hexadecimal SHA-256 of it.
    static std::string perPhoneKey(std::string_view prefix, std::string_view deviceID);

    // --- Connecting --------------------------------------------------------------------------------

    /// Connects to the paired phone: disconnects first, builds the session manager and the features,
    /// starts the followers and the manager; returns without waiting for a phone session. Throws
    /// `DesktopError::notPaired` for a phone the registry does not hold (nothing changes then).
    Awaitable<void> connect(std::string deviceID);
    /// Ends the connection, if any; never fails.
    Awaitable<void> disconnect();
    /// Ends the pairing with the phone and removes it: the phone is told when the running connection
    /// serves it and is connected; its history rows, registry entry, pairing key and desktop
    /// notifications go. Never unpairs or wipes another phone.
    Awaitable<void> forget(std::string deviceID);
    /// Sets (or with blank text clears) the first paired phone's custom address; false when the text
    /// is not an address or no phone is paired.
    Awaitable<bool> setPhoneAddress(std::string text);
    /// Whether a session manager exists (from `connect` to `disconnect`).
    Awaitable<bool> isConnecting();
    /// Disconnects and ends everything the client owns (webcam, microphone, status watch, pairing).
    Awaitable<void> close();

    // --- Mirroring and pairing ---------------------------------------------------------------------

    /// Starts mirroring into `presenter` with the stored mirroring settings; the feature's state once
    /// its start has run. Throws `DesktopError::notConnected` without a connection.
    Awaitable<MirrorState> startMirror(bool takeOver, std::shared_ptr<FramePresenting> presenter);
    Awaitable<void> stopMirror();
    Awaitable<std::optional<MirrorStats>> mirrorStats();

    Awaitable<AsyncStream<std::optional<PairingCoordinator::Phase>>> startQRPairing();
    Awaitable<void> cancelPairing();
    /// Dials the phone at `address` accepting whatever key it presents, runs the code exchange
    /// (`confirm` compares the six-digit code), stores the phone with that key and its pairing key.
    /// Throws the dial's error, `DesktopError::noPhoneCertificate`, the `MacPairingFailure`, or the
    /// registry's error.
    Awaitable<PairedPhone> pairWithCode(HostPort address,
                                        std::function<Awaitable<bool>(std::uint32_t)> confirm);

    // --- Clipboard -------------------------------------------------------------------------------

    /// Puts text on the client's clipboard and sends it now; a concealed text (a password) is kept
    /// from the phone.
    Awaitable<void> setClipboard(std::string text, bool concealed = false);
    /// Puts a PNG or JPEG picture on the client's clipboard and sends it now; false for another type.
    Awaitable<bool> setClipboardImage(ClipImage image);

    // --- System status and the phone's files -----------------------------------------------------

    /// Stops a running status watch and, when `on`, starts a new one that follows the sessions.
    Awaitable<void> watchSystemStatus(bool on);
    /// Mounts the phone's files at `folder` unless mounted already: the platform's volume source over
    /// the connection's session manager, handed to its folder factory on the blocking pool. Throws
    /// `DesktopError::notConnected`, `DesktopError::noFolders` (no factory or no volume source), or
    /// the factory's error unchanged (nothing is kept then).
    Awaitable<void> mountFiles(std::filesystem::path folder);
    /// Commits uploads waiting out their quiet period, then takes the folder down.
    Awaitable<void> unmountFiles();
    Awaitable<bool> filesMounted();

    // --- The phone's camera ---------------------------------------------------------------------

    /// Starts the phone camera into `into`: a facing picks the first known lens of that facing when
    /// the controls name none, and a live stream on another facing is switched to it. The camera's
    /// state once its start has run. Throws `DesktopError::notConnected` without a connection.
    Awaitable<CameraStreamState> startCamera(std::optional<CameraLensInfo::Facing> facing,
                                             CameraControls controls, bool takeOver,
                                             std::shared_ptr<FramePresenting> into);
    Awaitable<void> stopCamera();
    /// Switches a live stream to the first lens of that facing.
    Awaitable<void> switchCamera(CameraLensInfo::Facing facing);
    /// The adjustments: each is stored in the first paired phone's camera preferences, announced on
    /// the panel counter and, while the camera is live, sent to the phone. A change that leaves a
    /// zoom or focus coordinate that is not a finite number is refused (nothing is stored or sent).
    Awaitable<void> cameraUpdate(std::function<void(CameraControls&)> change);
    Awaitable<void> cameraSelect(std::string lensID, double zoom);
    Awaitable<void> cameraFacing(CameraLensInfo::Facing facing);
    Awaitable<void> cameraRotate();
    Awaitable<void> cameraMirror(bool on);
    /// A point of the shown picture, each coordinate limited to 0 to 1.
    Awaitable<void> cameraFocus(double x, double y);
    Awaitable<void> cameraAutoFocus();
    /// The turn and mirroring applied to the webcam's picture.
    Awaitable<CameraOrientation> shownOrientation();
    Awaitable<std::string> cameraPanelJSON();

    // --- Virtual webcam and camera preview ---------------------------------------------------------

    /// Runs the phone camera while applications read `camera` (or a preview is set), stopping it 3 s
    /// after the last reader; shows placeholders while no phone frame flows. Disables an earlier
    /// webcam first, which stops a running camera (one that feeds the preview alone included), so the
    /// camera restarts into the fan-out that feeds both. Ends the preview-only mode, whose preview then
    /// counts as one more reader of the webcam.
    Awaitable<void> enableWebcam(std::shared_ptr<VirtualCamera> camera,
                                 std::optional<CameraLensInfo::Facing> facing);
    /// Ends the webcam's tasks and stops the phone camera at once (whatever it ran into) while
    /// connected.
    Awaitable<void> disableWebcam();
    /// Starts the camera into the webcam taking it from another computer; throws
    /// `DesktopError::notConnected` without a connection. Nothing without a webcam.
    Awaitable<void> takeOverWebcam();
    Awaitable<void> setWebcamFacing(CameraLensInfo::Facing facing);
    /// Sets or clears the host's camera preview; a preview counts as one reader of the camera.
    Awaitable<void> setCameraPreview(std::shared_ptr<FramePresenting> preview);

    // --- Microphone ------------------------------------------------------------------------------

    /// Runs the phone microphone into `microphone` while an application records from it, stopping
    /// it 10 s after the last one stopped. Disables an earlier one first, which stops a microphone
    /// streaming into another output, so it restarts into this one.
    Awaitable<void> enableMicrophone(std::shared_ptr<VirtualMicrophone> microphone);
    /// Ends the virtual microphone's tasks and stops the phone microphone at once (whatever output it
    /// streamed into) while connected.
    Awaitable<void> disableMicrophone();
    Awaitable<void> startMicrophone(std::shared_ptr<MicOutput> output, bool takeOver);
    Awaitable<void> stopMicrophone();
    /// Stores the first paired phone's microphone preferences and sends their settings to a running
    /// stream; false when the store could not write them (nothing is sent then).
    Awaitable<bool> setMicPreferences(MicPreferences preferences);
    Awaitable<std::string> microphonePanelJSON();
    /// Starts the microphone into the virtual microphone taking it from another computer.
    Awaitable<void> takeOverMicrophone();

    // --- Notifications -------------------------------------------------------------------------

    Awaitable<std::string> notificationsJSON(std::optional<std::string> search);
    Awaitable<void> replyToNotification(std::string key, std::string text);
    Awaitable<void> respond(std::string identifier, UserAction action);
    Awaitable<void> setNotificationSettings(NotificationSettings settings);

    // --- Settings sections -------------------------------------------------------------------------

    /// Decodes, stores and applies a section; false for an unknown section, a text that does not
    /// decode, or a store that could not write it (then nothing is applied).
    Awaitable<bool> setSettingsJSON(std::string section, std::string json);
    Awaitable<void> setClipSettings(ClipSettings settings);

private:
    struct Connection;
    struct ClipboardCarry;

    // Lifecycle bodies, each run in its turn.
    Awaitable<void> connectInTurn(std::string deviceID);
    Awaitable<void> disconnectInTurn();
    Awaitable<void> forgetInTurn(std::string deviceID);
    Awaitable<bool> setPhoneAddressInTurn(std::string text);
    template <class T, class Body>
    Awaitable<T> inTurn(Body body);

    void startFollowers(Connection& connection, std::string phoneName);
    Awaitable<void> applyNotificationSettings(NotificationSettings settings);
    std::optional<std::string> microphoneSectionJSON() const;
    Awaitable<bool> setMicrophoneSection(std::string json);
    Awaitable<void> unmountOnActor();
    /// The phone's files over `manager` as the client builds them when the platform gives no volume
    /// source: a session files transport waiting up to 2 s for a session, a files client with 30 s
    /// requests, 1 MiB chunks with 32 cached and at most 64 MiB of upload data held.
    std::shared_ptr<PhoneVolumeSource> makePhoneVolume(std::shared_ptr<SessionManager> manager) const;
    /// Ends the volume's own work once the folder no longer serves it.
    Awaitable<void> finishVolume(std::shared_ptr<PhoneVolumeSource> volume) const;
    Awaitable<void> fromPhone(ClipContent content, bool sensitive);
    std::string firstDeviceID() const;
    void record(const ConnectionStatus& status, std::string_view phone);
    /// Runs `work` on the blocking pool: settings files, the registry file, the history. Actor bodies
    /// never touch the disk on the strand.
    template <class Work>
    Awaitable<std::invoke_result_t<Work>> offStrand(Work work) {
        return env_.pool->run(std::move(work));
    }

    /// A settings document read or written on the blocking pool. Plain functions, not coroutines:
    /// their arguments (often temporaries of the caller's co_await) are copied before anything
    /// suspends.
    template <class T>
    Awaitable<T> loadSetting(std::string key, T fallback) {
        auto read = [settings = settings_, key = std::move(key), fallback = std::move(fallback)] {
            return settings->value(key, fallback);
        };
        return env_.pool->run(std::move(read));
    }
    template <class T>
    Awaitable<bool> storeSetting(std::string key, T value) {
        auto write = [settings = settings_, key = std::move(key), value = std::move(value)] {
            return settings->set(key, value);
        };
        return env_.pool->run(std::move(write));
    }

    // Camera, webcam and microphone steps on the actor.
    Awaitable<CameraStreamState> startCameraOnActor(std::optional<CameraLensInfo::Facing> facing,
                                                    CameraControls controls, bool takeOver,
                                                    std::shared_ptr<FramePresenting> into);
    /// The shown orientation for these preferences and a camera state, and for the camera's state now.
    static CameraOrientation shownOrientationIn(const CameraPreferences& preferences,
                                                const CameraStreamState& state);
    CameraOrientation shownOrientationFor(const CameraPreferences& preferences) const;
    /// Reads, changes and writes the camera preferences as one step (under `cameraLock_`, on the
    /// pool); the new preferences, or none when the change left a number JSON cannot carry.
    Awaitable<std::optional<CameraPreferences>> editCamera(std::function<void(CameraPreferences&)> change);
    Awaitable<void> applyOrientation(const CameraPreferences& preferences);
    Awaitable<void> sendControlsWhenLive(CameraControls controls);
    Awaitable<void> adjustControls(std::function<void(CameraPreferences&)> change);
    std::shared_ptr<OnDemand> makeCameraDemand(std::shared_ptr<FramePresenting> sink);
    Awaitable<void> disableWebcamOnActor();
    Awaitable<void> endPreviewOnly(bool stopCamera);
    Awaitable<void> setAppReaders(int count);
    Awaitable<void> cameraChanged(CameraStreamState state);
    Awaitable<void> disableMicrophoneOnActor();
    Awaitable<bool> storeMicPreferences(MicPreferences preferences);
    Awaitable<void> microphoneChanged(MicStreamState state);
    Task lipSyncTask(std::shared_ptr<CameraMacFeature> camera, std::shared_ptr<MicMacFeature> microphone);

    const std::string name_;
    const std::string model_;
    const std::shared_ptr<const DeviceIdentity> identity_;
    const DesktopPlatform platform_;
    const Environment env_;
    const RedactingLogger log_;

    const std::shared_ptr<DeviceRegistry> registry_;
    // The same registry for the session manager and the pairing coordinator, whose keyring and file
    // calls must run on the blocking pool.
    const std::shared_ptr<AsyncDeviceRegistry> asyncRegistry_;
    const std::shared_ptr<DesktopSettings> settings_;
    std::shared_ptr<NotificationHistory> history_; // set once by the constructor
    const std::shared_ptr<AppIconCache> icons_;
    const std::shared_ptr<DesktopNotifications> posted_;
    const std::shared_ptr<DesktopInput> input_ = std::make_shared<DesktopInput>();
    const std::shared_ptr<MemoryPasteboard> pasteboard_ = std::make_shared<MemoryPasteboard>();
    const std::shared_ptr<Events<PhoneText>> phoneClips_ = std::make_shared<Events<PhoneText>>();
    const std::shared_ptr<Events<ClipImage>> phoneImages_ = std::make_shared<Events<ClipImage>>();

    const std::shared_ptr<Broadcaster<ConnectionStatus>> statusOut_ =
        std::make_shared<Broadcaster<ConnectionStatus>>(ConnectionStatus{});
    const std::shared_ptr<Broadcaster<MirrorState>> mirrorOut_ =
        std::make_shared<Broadcaster<MirrorState>>(MirrorState::idle());
    const std::shared_ptr<Broadcaster<ControlAvailability>> controlOut_ =
        std::make_shared<Broadcaster<ControlAvailability>>(ControlAvailability::unknown);
    const std::shared_ptr<Broadcaster<CameraStreamState>> cameraOut_ =
        std::make_shared<Broadcaster<CameraStreamState>>(CameraStreamState::idle());
    const std::shared_ptr<Broadcaster<MicStreamState>> microphoneOut_ =
        std::make_shared<Broadcaster<MicStreamState>>(MicStreamState::idle());
    const std::shared_ptr<Broadcaster<bool>> sessionReady_ = std::make_shared<Broadcaster<bool>>(false);
    const std::shared_ptr<Broadcaster<std::shared_ptr<PhoneSession>>> sessionOut_ =
        std::make_shared<Broadcaster<std::shared_ptr<PhoneSession>>>(nullptr);
    const std::shared_ptr<Broadcaster<SystemStatusAvailability>> systemStatusOut_ =
        std::make_shared<Broadcaster<SystemStatusAvailability>>(SystemStatusAvailability::loading());
    const std::shared_ptr<Broadcaster<DiagnosticsLog>> diagnosticsOut_ =
        std::make_shared<Broadcaster<DiagnosticsLog>>(DiagnosticsLog{});
    const std::shared_ptr<ChangeCounter> historyOut_ = std::make_shared<ChangeCounter>();
    const std::shared_ptr<ChangeCounter> cameraPanelOut_ = std::make_shared<ChangeCounter>();

    // Shared with frame threads and followers (each guards itself).
    const std::shared_ptr<Locked<std::shared_ptr<MirrorMacFeature>>> presentedTo_ =
        std::make_shared<Locked<std::shared_ptr<MirrorMacFeature>>>();
    const std::shared_ptr<Locked<std::shared_ptr<CameraMacFeature>>> cameraPresentedTo_ =
        std::make_shared<Locked<std::shared_ptr<CameraMacFeature>>>();
    const std::shared_ptr<Locked<std::vector<CameraLensInfo>>> knownLenses_ =
        std::make_shared<Locked<std::vector<CameraLensInfo>>>();
    const std::shared_ptr<PreviewSlot> cameraPreview_ = std::make_shared<PreviewSlot>();

    // Held across each read-modify-write of the camera preferences.
    std::mutex cameraLock_;

    // The diagnostics recorder: called by status followers, guarded by its own mutex.
    std::mutex diagnosticsLock_;
    DiagnosticsRecorder recorder_;

    // Actor state.
    // Taken by the lifecycle operations, in call order.
    AsyncLock turns_;
    std::unique_ptr<Connection> connection_;
    // What the last connection's clipboard feature left for the next one to the same phone.
    std::shared_ptr<ClipboardCarry> clipboardCarry_;
    std::shared_ptr<PairingCoordinator> qrPairing_;
    std::unique_ptr<FolderMount> folder_;
    std::shared_ptr<PhoneVolumeSource> volume_;
    std::optional<Task> statusWatch_;
    bool closed_ = false;

    // The virtual webcam and the camera preview.
    std::shared_ptr<VirtualCamera> webcamCamera_;
    std::optional<CameraLensInfo::Facing> webcamFacing_;
    std::shared_ptr<OnDemand> webcamDemand_;
    std::vector<Task> webcamTasks_;
    int appReaders_ = 0;
    std::shared_ptr<OnDemand> previewDemand_;
    std::optional<Task> previewOnly_;

    // The virtual microphone.
    std::shared_ptr<MicOutput> microphoneOutput_;
    std::shared_ptr<OnDemand> microphoneDemand_;
    std::vector<Task> microphoneTasks_;
};

} // namespace velmora
