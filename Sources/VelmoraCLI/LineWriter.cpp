/*
 * Writes a line and its line feed to a descriptor from one buffer.
 */
#include "VelmoraCLI/LineWriter.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace velmora {

bool LineWriter::write(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    std::lock_guard lock(mutex_);
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t written = ::write(fd_, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        // write may take only part: if 4 of 10 bytes went out, the loop goes on with the other 6,
        // still under the lock.
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace velmora
