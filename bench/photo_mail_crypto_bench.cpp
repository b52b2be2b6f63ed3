// Photo mail's whole-file cipher, beside the work it cannot avoid done directly.
//
//   BM_MailEncrypt/<MB>   Data::Lib::Images::encrypt_whole on a photo's bytes already in memory: the key
//                         and vector from its plain hash, AES-128-CBC, and the Tiger hash of the
//                         ciphertext (photo bytes/s)
//   BM_RawEncrypt/<MB>    EVP AES-128-CBC of the same bytes and icache's Tiger of the ciphertext
//   BM_MailDecrypt/<MB>   Data::Lib::Images::decrypt_fragment: AES-128-CBC and the Tiger check of the
//                         plaintext against its hash (photo bytes/s)
//   BM_RawDecrypt/<MB>    EVP AES-128-CBC decryption and icache's Tiger of the plaintext
//
// Input: incompressible bytes of 1, 4 and 12 MB; reading the file is left out of both sides.
#include "Data/Keys.hpp"
#include "Data/Lib_Images.hpp"
#include "icache/tiger.hpp"
#include "json/value.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "bench_rows.hpp"

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

VL_BENCH_ROW("photo mail encryption, MB", "BM_MailEncrypt/*", "BM_RawEncrypt/*", "bytes_per_second",
             "within 1.5");
VL_BENCH_ROW("photo mail decryption, MB", "BM_MailDecrypt/*", "BM_RawDecrypt/*", "bytes_per_second",
             "within 1.5");

namespace {

std::string bytes_of(std::size_t n) {
    std::mt19937_64 g(n);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(g());
    return s;
}

tiger_hash tiger_of(unsigned char const* p, std::size_t n) {
    tiger_ctx ctx;
    tiger_init(ctx);
    tiger_update(ctx, p, static_cast<std::uint32_t>(n));
    return tiger_final(ctx);
}

std::vector<unsigned char> raw_cipher(bool encrypt, unsigned char const* in, std::size_t n,
                                      unsigned char const* key, unsigned char const* iv) {
    std::vector<unsigned char> out(n + 32);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int a = 0, b = 0;
    if (EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx, out.data(), &a, in, static_cast<int>(n)) != 1 ||
        EVP_CipherFinal_ex(ctx, out.data() + a, &b) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        throw std::runtime_error("EVP failed");
    }
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(a + b));
    return out;
}

json::object fragment_of(std::string const& plain) {
    json::object f;
    f[json::string(Keys::plaintext)] = json::value(json::binary(plain));
    return f;
}

void BM_MailEncrypt(benchmark::State& state) {
    std::string const plain = bytes_of(static_cast<std::size_t>(state.range(0)) << 20);
    // The file's bytes as the engine holds them after reading: one shared buffer, not copied again.
    json::binary const bytes(plain);
    json::object f = fragment_of(plain);
    Data::Lib::Images::encrypt_whole(f); // the plain hash, as the photo's row carries it
    json::value const hash = static_cast<json::object const&>(f)[json::string(Keys::plainhash)];
    for (auto _ : state) {
        json::object g;
        g[json::string(Keys::plaintext)] = json::value(bytes);
        g[json::string(Keys::plainhash)] = hash;
        Data::Lib::Images::encrypt_whole(g);
        benchmark::DoNotOptimize(g);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

void BM_RawEncrypt(benchmark::State& state) {
    std::string const plain = bytes_of(static_cast<std::size_t>(state.range(0)) << 20);
    auto const* p = reinterpret_cast<unsigned char const*>(plain.data());
    unsigned char key[16] = {1, 2, 3}, iv[16] = {4, 5, 6};
    for (auto _ : state) {
        std::vector<unsigned char> const c = raw_cipher(true, p, plain.size(), key, iv);
        benchmark::DoNotOptimize(tiger_base64(tiger_of(c.data(), c.size())));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

void BM_MailDecrypt(benchmark::State& state) {
    std::string const plain = bytes_of(static_cast<std::size_t>(state.range(0)) << 20);
    json::object f = fragment_of(plain);
    Data::Lib::Images::encrypt_whole(f);
    json::binary const cipher = f[json::string(Keys::ciphertext)].get<json::binary>();
    std::string const hash = f[json::string(Keys::plainhash)].get<json::string>().str();
    for (auto _ : state)
        benchmark::DoNotOptimize(Data::Lib::Images::decrypt_fragment(cipher, hash));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

void BM_RawDecrypt(benchmark::State& state) {
    std::string const plain = bytes_of(static_cast<std::size_t>(state.range(0)) << 20);
    unsigned char key[16] = {1, 2, 3}, iv[16] = {4, 5, 6};
    std::vector<unsigned char> const cipher =
        raw_cipher(true, reinterpret_cast<unsigned char const*>(plain.data()), plain.size(), key, iv);
    std::string const expected =
        tiger_base64(tiger_of(reinterpret_cast<unsigned char const*>(plain.data()), plain.size()));
    for (auto _ : state) {
        std::vector<unsigned char> const p = raw_cipher(false, cipher.data(), cipher.size(), key, iv);
        if (tiger_base64(tiger_of(p.data(), p.size())) != expected) state.SkipWithError("mismatch");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

} // namespace

BENCHMARK(BM_MailEncrypt)->Arg(1)->Arg(4)->Arg(12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawEncrypt)->Arg(1)->Arg(4)->Arg(12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MailDecrypt)->Arg(1)->Arg(4)->Arg(12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawDecrypt)->Arg(1)->Arg(4)->Arg(12)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
