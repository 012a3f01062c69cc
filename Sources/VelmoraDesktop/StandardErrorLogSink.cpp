#include "VelmoraDesktop/StandardErrorLogSink.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace velmora {

void StandardErrorLogSink::write(LogLevel level, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 3);
    text += rawValue(level);
    text += ' ';
    text += line;
    text += '\n';
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return; // standard error is gone: there is nowhere left to say so
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace velmora
