#include "FeatureFiles/TransferSinks.h"

#include "VelmoraProtocol/StreamingSha256.h"
#include "VelmoraTransport/BulkIntegrityError.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>

namespace velmora {
namespace {

Bytes pattern(std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(i * 31 + i / 257);
    return out;
}

std::string reasonOf(const std::exception_ptr& error) {
    if (!error) return "";
    try {
        std::rethrow_exception(error);
    } catch (const BulkIntegrityError& e) {
        return e.reason();
    } catch (...) {
        return "(another error)";
    }
}

// A read's digest is taken on the hashing executor, or, when that is behind, where the chunks
// arrive; either way the bytes are handed out only once it matched, and a check that the hashing
// executor drops unrun ends the read as a closed channel would.
TEST(FilesMemorySink, HandsOutTheBytesOnlyOnceTheirDigestMatched) {
    constexpr std::size_t MiB = 1 << 20;
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t sent; // bytes sent before the finish
        bool rightDigest;
        bool hashingRuns; // false: the hashing executor goes with its jobs unrun
        std::string error;
    };
    const Case cases[] = {
        {"one chunk", MiB, MiB, true, true, ""},
        {"several chunks", 5 * MiB + 3, 5 * MiB + 3, true, true, ""},
        {"a wrong digest", MiB, MiB, false, true, "checksum or length mismatch"},
        {"a wrong digest, hashed where the chunks came", 5 * MiB + 3, 5 * MiB + 3, false, false,
         "checksum or length mismatch"},
        {"short of the total", MiB, MiB - 1, true, true, "checksum or length mismatch"},
        {"hashing gone before the check", MiB, MiB, true, false, "bulk connection closed"},
        {"hashing gone, hashed where the chunks came", 5 * MiB + 3, 5 * MiB + 3, true, false, ""},
    };
    for (const auto& c : cases) {
        auto hashing = std::make_unique<asio::io_context>();
        const auto all = pattern(c.size);
        auto sink = std::make_shared<FilesMemorySink>(c.size, c.size, hashing->get_executor());
        for (std::size_t at = 0; at < c.sent; at += MiB) {
            const auto end = std::min(c.sent, at + MiB);
            sink->write(at, Bytes(all.begin() + static_cast<std::ptrdiff_t>(at),
                                  all.begin() + static_cast<std::ptrdiff_t>(end)));
        }
        sink->finish(c.rightDigest ? StreamingSha256::digest(all) : Bytes(32, 0));
        if (c.hashingRuns) hashing->run();
        hashing.reset();
        ASSERT_TRUE(sink->settled()) << c.name;
        std::optional<Bytes> bytes;
        std::exception_ptr error;
        try {
            bytes = sink->take();
        } catch (...) {
            error = std::current_exception();
        }
        EXPECT_EQ(reasonOf(error), c.error) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(bytes, all) << c.name;
        }
    }
}

} // namespace
} // namespace velmora
