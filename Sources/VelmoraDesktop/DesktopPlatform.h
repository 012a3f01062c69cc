#pragma once

#include "FeatureFiles/FolderMount.h"
#include "FeatureFiles/NFSFileSource.h"
#include "FeatureMicrophone/MicDecoder.h"
#include "FeatureMirroring/VideoDecoding.h"
#include "VelmoraCore/LogSink.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraDesktop/VirtualDevices.h"
#include "VelmoraProtocol/MicMessages.h"
#include "VelmoraSession/BroadcastProbe.h"
#include "VelmoraSession/Dialer.h"
#include "VelmoraSession/Discovery.h"
#include "VelmoraSession/NetworkEvents.h"
#include "VelmoraSession/SecureStore.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace velmora {

/// The platform services a front end injects into the desktop client; the client never chooses an
/// implementation itself. The shared library gives the TLS dialer, Avahi discovery, the keyring or
/// the host's secret callbacks, the broadcast probe, the FFmpeg decoders, the FUSE folder factory
/// and files in its data directory; the command-line program the same without decoders, folders or
/// settings files.
struct DesktopPlatform {
    /// Opens the TLS byte stream to a dial target (3-second connect and handshake limit).
    std::shared_ptr<Dialer> dialer;
    /// Browses for the phone's mDNS service.
    std::shared_ptr<Discovery> discovery;
    /// Network changes that poke the session manager.
    std::shared_ptr<NetworkEvents> network;
    /// Pairing keys and the notification-history key.
    std::shared_ptr<SecureStore> secure;
    /// phones.json; none keeps the paired phones in memory.
    std::optional<std::filesystem::path> registryFile;
    /// UDP broadcast discovery; none disables broadcast probing.
    std::shared_ptr<BroadcastProbe> probe;
    /// The app-icon cache's folder; none means no icon cache.
    std::optional<std::filesystem::path> iconDirectory;
    /// Mounts the phone's files; none means they cannot be mounted.
    FolderMountFactory folders;
    /// The source the folder serves; none: the client serves the phone's files itself over the
    /// connection's session manager (tests give a stand-in).
    PhoneVolumeFactory phoneVolume;
    /// Where the settings files and notifications.sqlite live; none keeps settings in memory and
    /// runs without a notification history.
    std::optional<std::filesystem::path> settingsDirectory;
    /// The video decoder of a mirroring or camera stream (`FFmpegVideoDecoder::make()` in a program
    /// with video output); by default decoders that never answer.
    VideoDecoderFactory videoDecoder = NoVideoDecoder::factory();
    /// The decoder of a microphone stream; none when its codec cannot be played.
    MicDecoderFactory micDecoder;
    /// The logger handed to components.
    RedactingLogger log = RedactingLogger::none();
};

/// Why an operation of the desktop client failed. It carries no text: the front ends word it.
class DesktopError : public std::exception {
public:
    enum class Code {
        /// `connect` was given a phone the registry does not hold.
        notPaired,
        /// Pairing by code dialled a phone that presented no certificate.
        noPhoneCertificate,
        /// The operation needs the connection and there is none.
        notConnected,
        /// Mounting the phone's files without a folder factory.
        noFolders,
    };
    static DesktopError notPaired() { return DesktopError(Code::notPaired); }
    static DesktopError noPhoneCertificate() { return DesktopError(Code::noPhoneCertificate); }
    static DesktopError notConnected() { return DesktopError(Code::notConnected); }
    static DesktopError noFolders() { return DesktopError(Code::noFolders); }

    Code code() const { return code_; }
    const char* what() const noexcept override;
    friend bool operator==(const DesktopError& a, const DesktopError& b) { return a.code_ == b.code_; }

private:
    explicit DesktopError(Code code) : code_(code) {}
    Code code_;
};

std::string_view rawValue(DesktopError::Code code);

} // namespace velmora
