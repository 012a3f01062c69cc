// Opening 1,200-byte realtime datagrams (header parse, replay window, AES-128-GCM) against bare EVP
// AES-128-GCM decryption of the very same buffers, in one binary so both run under the same
// conditions. Each iteration opens a batch of datagrams with consecutive counters through a fresh
// opener (the window would refuse a second pass), so the figures are per datagram.

#include "VelmoraCrypto/RealtimeOpener.h"
#include "VelmoraCrypto/RealtimeSealer.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <stdexcept>
#include <vector>

using namespace velmora;

namespace {

constexpr std::size_t kDatagramSize = 1'200;
constexpr std::size_t kBatch = 4'096;

struct Fixture {
    DirectionKey key = DirectionKey::make(Bytes(16, 0x2B), Bytes(4, 0x7E)).value();
    std::vector<Bytes> datagrams;

    Fixture() {
        RealtimeSealer sealer(key);
        const Bytes payload(kDatagramSize - RtOuterHeader::minDatagram, 0x5A);
        datagrams.reserve(kBatch);
        for (std::uint64_t counter = 1; counter <= kBatch; ++counter)
            datagrams.push_back(sealer.seal(RtType::videoFragment, counter, payload, RtStream::mirror));
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void report(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * kDatagramSize));
}

// The floor: one keyed context, per datagram only nonce, associated data, decryption and tag check.
void BM_BareEvpAes128GcmDecrypt(benchmark::State& state) {
    const auto& f = fixture();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    if (EVP_DecryptInit_ex2(ctx, cipher, f.key.key().data(), nullptr, nullptr) != 1)
        throw std::runtime_error("cipher init failed");
    std::array<std::uint8_t, RtOuterHeader::maxPayload> out{};
    for (auto _ : state) {
        for (const auto& d : f.datagrams) {
            std::array<std::uint8_t, 12> nonce{};
            std::copy(f.key.salt().begin(), f.key.salt().end(), nonce.begin());
            std::copy(d.begin() + 4, d.begin() + 12, nonce.begin() + 4); // the counter, big-endian
            int n = 0;
            const int ctLength = static_cast<int>(d.size() - RtOuterHeader::minDatagram);
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
            EVP_DecryptUpdate(ctx, nullptr, &n, d.data(), 12);
            EVP_DecryptUpdate(ctx, out.data(), &n, d.data() + 12, ctLength);
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                const_cast<std::uint8_t*>(d.data() + d.size() - 16));
            if (EVP_DecryptFinal_ex(ctx, out.data() + ctLength, &n) != 1) state.SkipWithError("tag mismatch");
            benchmark::DoNotOptimize(out.data());
        }
    }
    report(state);
    EVP_CIPHER_free(cipher);
    EVP_CIPHER_CTX_free(ctx);
}
BENCHMARK(BM_BareEvpAes128GcmDecrypt);

// The realtime client's path: the plaintext lands in a buffer the caller reuses.
void BM_RealtimeOpenerOpenInto(benchmark::State& state) {
    const auto& f = fixture();
    std::array<std::uint8_t, RtOuterHeader::maxPayload> out{};
    for (auto _ : state) {
        RealtimeOpener opener(f.key);
        for (const auto& d : f.datagrams) {
            const auto opened = opener.openInto(d, out);
            if (opened.status != OpenStatus::ok) state.SkipWithError("open failed");
            benchmark::DoNotOptimize(opened.plaintext.data());
        }
    }
    report(state);
}
BENCHMARK(BM_RealtimeOpenerOpenInto);

// The value-returning form: the same work plus one plaintext buffer per datagram.
void BM_RealtimeOpenerOpen(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        RealtimeOpener opener(f.key);
        for (const auto& d : f.datagrams) {
            auto result = opener.open(d);
            if (result.status != OpenStatus::ok) state.SkipWithError("open failed");
            benchmark::DoNotOptimize(result.plaintext.data());
        }
    }
    report(state);
}
BENCHMARK(BM_RealtimeOpenerOpen);

} // namespace
