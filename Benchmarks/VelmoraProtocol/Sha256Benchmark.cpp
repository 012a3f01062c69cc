// SHA-256 through StreamingSha256 against bare OpenSSL one-shot digests of the same bytes: the
// per-call cost shows at small sizes (content hashes, proofs), the hashing itself at large ones.

#include "VelmoraProtocol/StreamingSha256.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <stdexcept>

using namespace velmora;

namespace {

Bytes pattern(std::size_t size) {
    Bytes out(size);
    std::uint32_t x = 12'345;
    for (auto& b : out) {
        x = x * 1'103'515'245u + 12'345u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

void sizes(benchmark::internal::Benchmark* b) {
    for (const auto size : {32, 1'024, 65'536, 1 << 20})
        b->Arg(size);
}

// The digest as OpenSSL's one-shot call makes it, with the method looked up by EVP_sha256() on each
// call as most callers write it.
void bareEvpDigest(benchmark::State& state) {
    const auto data = pattern(static_cast<std::size_t>(state.range(0)));
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    for (auto _ : state) {
        unsigned int length = 0;
        if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("EVP_Digest");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(bareEvpDigest)->Apply(sizes);

// The same with the method fetched once beforehand: the least a one-shot digest can cost.
void bareEvpDigestFetched(benchmark::State& state) {
    const auto data = pattern(static_cast<std::size_t>(state.range(0)));
    EVP_MD* method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    for (auto _ : state) {
        unsigned int length = 0;
        if (EVP_Digest(data.data(), data.size(), out.data(), &length, method, nullptr) != 1)
            throw std::runtime_error("EVP_Digest");
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_free(method);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(bareEvpDigestFetched)->Apply(sizes);

void oneShotDigest(benchmark::State& state) {
    const auto data = pattern(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto digest = StreamingSha256::digest(data);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(oneShotDigest)->Apply(sizes);

// A fresh hasher fed two pieces, as VLCrypto::sha256 hashes a list of parts.
void hasherOfTwoParts(benchmark::State& state) {
    const auto data = pattern(static_cast<std::size_t>(state.range(0)));
    const ByteView all(data);
    for (auto _ : state) {
        StreamingSha256 hasher;
        hasher.update(all.first(all.size() / 2));
        hasher.update(all.subspan(all.size() / 2));
        auto digest = hasher.finish();
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(hasherOfTwoParts)->Apply(sizes);

} // namespace
