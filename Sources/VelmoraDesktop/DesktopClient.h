#pragma once

#include "FeatureCamera/CameraStreamState.h"
#include "FeatureClipboard/ClipContent.h"
#include "FeatureClipboard/ClipSendOutcome.h"
#include "FeatureControl/PCShortcutMap.h"
#include "FeatureMicrophone/MicOutput.h"
#include "FeatureMicrophone/MicPreferences.h"
#include "FeatureMicrophone/MicStreamState.h"
#include "FeatureMirroring/MirrorPipeline.h"
#include "FeatureMirroring/MirrorSettings.h"
#include "FeatureMirroring/MirrorState.h"
#include "FeatureNotifications/NotificationHistory.h"
#include "FeatureNotifications/NotificationSettings.h"
#include "FeatureSystemStatus/SystemStatusAvailability.h"
#include "VelmoraCore/Actor.h"
#include "VelmoraCore/AsyncLock.h"
#include "VelmoraCore/Broadcaster.h"
#include "VelmoraCore/Task.h"
#include "VelmoraCrypto/DeviceIdentity.h"
#include "VelmoraDesktop/CameraPreferences.h"
#include "VelmoraDesktop/ClipboardValues.h"
#include "VelmoraDesktop/DesktopInput.h"
#include "VelmoraDesktop/DesktopNotifications.h"
#include "VelmoraDesktop/DesktopPlatform.h"
#include "VelmoraDesktop/DesktopSettings.h"
#include "VelmoraDesktop/DesktopShellTexts.h"
#include "VelmoraDesktop/DiagnosticsLog.h"
#include "VelmoraDesktop/FeatureWiring.h"
#include "VelmoraDesktop/PhoneText.h"
#include "VelmoraDesktop/VirtualDevices.h"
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

class CameraWiring;
class ClipboardWiring;
class ControlWiring;
class FilesWiring;
class MicrophoneWiring;
class MirroringWiring;
class NotificationsWiring;
class SessionManager;
class SystemStatusWiring;

/// Runs the whole desktop side for one computer: it owns the identity, the paired-phone registry,
/// the settings, the notification history and the desktop notification model, the remote-input front
/// end, and one wiring per feature; while a phone is connected, the session manager and the features
/// working over its session. Both front ends (the C interface and the command-line shell) drive
/// everything through it.
///
/// Ownership (see also docs/ARCHITECTURE.md, "Desktop client"):
/// - The client lives in a `std::shared_ptr` made by `create`. Its front end calls `close()` before
///   letting go: that disconnects and ends every task the client owns.
/// - The client holds its feature wirings in one ordered list: files, clipboard, notifications,
///   mirroring, camera, microphone, remote control, system status (`FeatureWiring.h`). Each owns what
///   of its feature outlives connections (broadcasters, counters, cells, the pasteboard, on-demand
///   controllers and their tasks), builds the feature for each connection and implements the
///   feature's operations; the client's public operations forward to them on its strand. Host streams
///   taken from them keep yielding across reconnections.
/// - A connection (`connect` to `disconnect`) is one object holding the session manager, the realtime
///   hub, the features in the wirings' order (`PhoneFeature`), the follower tasks and their gate.
///   The session follower tells the features of each session in that order. Followers hold the
///   shared objects they publish into and the features they call, and the wirings only weakly.
/// - Weak links: the followers' callbacks into the wirings, the clipboard's write-back, remote
///   control's sender into mirroring and mirroring's side channel into remote control. Frame threads
///   reach the mirroring and camera features through cells their wirings clear once the gate closes,
///   so a late presentation report goes nowhere.
/// - The files feature holds the folder mount and the file source it built over the connection's
///   session manager; being first in the list, it is stopped first: the folder goes down before the
///   media features stop and the manager stops (the mount commits uploads still in their quiet
///   period while the phone can be reached).
/// - `disconnect` first lets every wiring drop its feature (operations see no connection), stops the
///   features in list order (unmounting first, then the media streams), then closes the gate (no
///   follower publishes after that) and publishes that no session is up, clears the cells, cancels
///   and awaits the followers, stops the session manager and publishes its final status, and finally
///   closes every feature in list order (the clipboard's state is then kept for the next connection
///   to the same phone).
/// - `connect`, `disconnect`, `forget` and `setPhoneAddress` take turns in call order: two
///   connections are never built or taken down over each other.
///
/// An actor: operations returning `Awaitable` run on its strand and interleave at their awaits. The
/// synchronous reads touch only objects that guard themselves and may be called from any thread.
class DesktopClient : public Actor, public std::enable_shared_from_this<DesktopClient> {
public:
    /// How the client reaches time, randomness, its executor and the blocking pool. The production
    /// values are the defaults `create` fills in for what is left empty.
    using Environment = DesktopEnvironment;

    /// Rotation of the QR code shown while pairing.
    static constexpr Nanoseconds qrRotation = std::chrono::seconds(120);

    /// Builds the client: the registry (from the platform's file, or in memory), the settings store,
    /// the notification history (with its key from the secure store; none without a settings folder
    /// or when the key cannot be kept), the shortcut table of the input front end, the icon cache,
    /// the notification model and the feature wirings. Runs on the caller's thread (the secure store
    /// is called there); starts no task and dials nothing. Never throws.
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
    AsyncStream<PhoneText> phoneClipboardUpdates();
    AsyncStream<ClipImage> phoneClipboardImageUpdates();
    /// Every push of a clipboard item set here that did not reach the phone, from now on: setting
    /// the clipboard returns once the item is queued, without waiting for the phone.
    AsyncStream<ClipSendOutcome> clipboardSendFailures();
    AsyncStream<SystemStatusAvailability> systemStatusUpdates();
    AsyncStream<std::int64_t> notificationHistoryUpdates();
    AsyncStream<ControlAvailability> controlUpdates();
    AsyncStream<MirrorState> mirrorUpdates();
    AsyncStream<CameraStreamState> cameraUpdates();
    AsyncStream<std::int64_t> cameraPanelUpdates();
    AsyncStream<MicStreamState> microphoneUpdates();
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
    std::optional<std::string> clipboardText() const;
    std::optional<ClipImage> clipboardImage() const;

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

    // Lifecycle bodies, each run in its turn.
    Awaitable<void> connectInTurn(std::string deviceID);
    Awaitable<void> disconnectInTurn();
    Awaitable<void> forgetInTurn(std::string deviceID);
    Awaitable<bool> setPhoneAddressInTurn(std::string text);
    template <class T, class Body>
    Awaitable<T> inTurn(Body body);

    /// The session and status followers, which belong to the client rather than to a feature.
    void followConnection(Connection& connection, std::vector<Awaitable<void>>& followers,
                          std::string phoneName);
    void record(const ConnectionStatus& status, std::string_view phone);

    /// The wiring of type `W` (each type is in the list once).
    template <class W>
    W& wiring() const;
    /// Runs `operation` on wiring `W` on the strand, holding the client.
    template <class W, class Operation>
    std::invoke_result_t<Operation, W&> forward(Operation operation);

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

    const std::shared_ptr<Broadcaster<ConnectionStatus>> statusOut_ =
        std::make_shared<Broadcaster<ConnectionStatus>>(ConnectionStatus{});
    const std::shared_ptr<Broadcaster<bool>> sessionReady_ = std::make_shared<Broadcaster<bool>>(false);
    const std::shared_ptr<Broadcaster<std::shared_ptr<PhoneSession>>> sessionOut_ =
        std::make_shared<Broadcaster<std::shared_ptr<PhoneSession>>>(nullptr);
    const std::shared_ptr<Broadcaster<DiagnosticsLog>> diagnosticsOut_ =
        std::make_shared<Broadcaster<DiagnosticsLog>>(DiagnosticsLog{});

    // The diagnostics recorder: called by status followers, guarded by its own mutex.
    std::mutex diagnosticsLock_;
    DiagnosticsRecorder recorder_;

    // What the wirings share with the client, and the wirings in the order the connection holds
    // their features (set once by the constructor).
    std::shared_ptr<const WiringServices> services_;
    std::vector<std::shared_ptr<FeatureWiring>> wirings_;

    // Actor state.
    // Taken by the lifecycle operations, in call order.
    AsyncLock turns_;
    std::unique_ptr<Connection> connection_;
    std::shared_ptr<PairingCoordinator> qrPairing_;
};

} // namespace velmora
