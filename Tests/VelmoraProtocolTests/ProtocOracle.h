#pragma once

// An independent oracle for wire bytes: the protoc command decodes what our code encodes, with the
// project's schemas (--decode) or with no schema at all (--decode_raw), so a schema and the code
// built from it cannot share one misunderstanding unnoticed.

#include "VelmoraCore/Bytes.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::testing {

inline std::string runProtoc(const std::string& arguments, ByteView input) {
    char inPath[] = "/tmp/velmora-protoc-XXXXXX";
    const int fd = mkstemp(inPath);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    if (!input.empty() && write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        close(fd);
        throw std::runtime_error("write failed");
    }
    close(fd);
    const std::string command = std::string(PROTOC_PATH) + " " + arguments + " < " + inPath + " 2>&1";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        const int status = pclose(pipe);
        std::filesystem::remove(inPath);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("protoc failed: " + output);
        return output;
    }
    std::filesystem::remove(inPath);
    throw std::runtime_error("could not run protoc");
}

/// The text form of `bytes` decoded as the message `fullName` (for example "velmora.v1.Envelope")
/// with the schema file `protoFile` (a name inside the project's schema folder).
inline std::string protocDecode(const std::string& fullName, const std::string& protoFile, ByteView bytes) {
    return runProtoc("--proto_path=" + std::string(PROTO_DIR) + " --decode=" + fullName + " " + protoFile,
                     bytes);
}

/// The schema-free text form of `bytes` (field numbers only).
inline std::string protocDecodeRaw(ByteView bytes) {
    return runProtoc("--decode_raw", bytes);
}

} // namespace velmora::testing
