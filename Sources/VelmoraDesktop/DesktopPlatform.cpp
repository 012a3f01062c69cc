#include "VelmoraDesktop/DesktopPlatform.h"

#include "VelmoraDesktop/Events.h"

#include <cerrno>
#include <unistd.h>

namespace velmora {

std::string_view rawValue(DesktopError::Code code) {
    switch (code) {
    case DesktopError::Code::notPaired:
        return "notPaired";
    case DesktopError::Code::noPhoneCertificate:
        return "noPhoneCertificate";
    case DesktopError::Code::notConnected:
        return "notConnected";
    case DesktopError::Code::noFolders:
        return "noFolders";
    }
    return "unknown";
}

const char* DesktopError::what() const noexcept {
    return rawValue(code_).data();
}

std::string StandardErrorLogSink::format(LogLevel level, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 3);
    text += static_cast<char>(level);
    text += ' ';
    text += line;
    text += '\n';
    return text;
}

void StandardErrorLogSink::write(LogLevel level, std::string_view line) {
    const auto text = format(level, line);
    // One write call per line, so lines from several threads never mix; a short write is finished.
    std::size_t done = 0;
    while (done < text.size()) {
        const auto n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

AsyncStream<std::vector<DiscoveredService>> NoDiscovery::browse() {
    return OpenStream::make<std::vector<DiscoveredService>>(std::vector<DiscoveredService>{});
}

AsyncStream<NetworkChange> NoNetworkEvents::changes() {
    return OpenStream::make<NetworkChange>();
}

} // namespace velmora
