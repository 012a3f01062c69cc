#include "VelmoraProtocol/WireMessage.h"

#include <google/protobuf/generated_message_util.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/metadata_lite.h>
#include <google/protobuf/stubs/logging.h>

#include <climits>
#include <functional>
#include <mutex>

namespace velmora {

namespace {

// The runtime writes its own diagnostics (for instance on a string that is not UTF-8) to standard
// error; library code writes nothing but through the redacting logger, so they are discarded.
void quietRuntime() {
    static std::once_flag once;
    std::call_once(once, [] { google::protobuf::SetLogHandler(nullptr); });
}

// The runtime's parse context lets the outermost message through at its full budget and fails only
// when a nested message would take the budget below zero, so a budget of N admits N + 1 levels.
constexpr int recursionBudget = maxMessageNesting - 1;

// Generated lite messages keep their unknown fields in the protected metadata of MessageLite and
// offer no public accessor; a pointer to that member, formed inside a derived class, reaches it.
struct MetadataAccess : google::protobuf::MessageLite {
    static google::protobuf::internal::InternalMetadata google::protobuf::MessageLite::*member() {
        return &MetadataAccess::_internal_metadata_;
    }
};

} // namespace

std::string protoMessageName(const google::protobuf::MessageLite& message) {
    return message.GetTypeName();
}

std::string describe(const google::protobuf::MessageLite& message) {
    const std::string full = message.GetTypeName();
    const auto dot = full.rfind('.');
    return "VL" + (dot == std::string::npos ? full : full.substr(dot + 1));
}

Bytes encodeMessage(const google::protobuf::MessageLite& message) {
    quietRuntime();
    Bytes out(message.ByteSizeLong());
    if (!out.empty()) message.SerializeWithCachedSizesToArray(out.data());
    return out;
}

const std::string& unknownFields(const google::protobuf::MessageLite& message) {
    return (message.*MetadataAccess::member())
        .unknown_fields<std::string>(&google::protobuf::internal::GetEmptyString);
}

void setUnknownFields(google::protobuf::MessageLite& message, ByteView bytes) {
    auto& metadata = message.*MetadataAccess::member();
    if (bytes.empty() && !metadata.have_unknown_fields()) return;
    metadata.mutable_unknown_fields<std::string>()->assign(asText(bytes));
}

std::size_t wireHash(const google::protobuf::MessageLite& message) {
    quietRuntime();
    return std::hash<std::string>{}(message.SerializeAsString());
}

namespace detail {

bool mergeWholeMessage(google::protobuf::MessageLite& into, ByteView bytes) {
    quietRuntime();
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return false;
    google::protobuf::io::CodedInputStream input(bytes.data(), static_cast<int>(bytes.size()));
    input.SetRecursionLimit(recursionBudget);
    // A stray end-group tag stops the parse early without an error, which ConsumedEntireMessage
    // then reports.
    if (!into.MergeFromCodedStream(&input)) return false;
    return input.ConsumedEntireMessage();
}

bool equalEncodings(const google::protobuf::MessageLite& a, const google::protobuf::MessageLite& b) {
    quietRuntime();
    // The encoding is the known fields in number order followed by the unknown-field bytes. Comparing
    // the two parts separately keeps a known field apart from identical bytes held as unknown.
    const std::string ea = a.SerializeAsString();
    const std::string eb = b.SerializeAsString();
    return unknownFields(a) == unknownFields(b) && ea == eb;
}

} // namespace detail

} // namespace velmora
