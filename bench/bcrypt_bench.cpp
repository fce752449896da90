// SPDX-License-Identifier: MIT
// Our bcrypt against the system crypt library (libxcrypt) on the same salt,
// in one run, and ours across costs to show the doubling per step.
// libxcrypt is linked here only: the shipped program never uses it.

#include <benchmark/benchmark.h>
#include <crypt.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "bcrypt/bcrypt.h"
#include "bcrypt/radix64.h"

namespace {

constexpr std::string_view password = "correct horse battery staple";
constexpr bcrypt::Salt salt{0x1c, 0x9a, 0x27, 0x4b, 0x63, 0x0e, 0xd5, 0x81,
                            0x42, 0xf0, 0x3d, 0x76, 0xaa, 0x19, 0xc4, 0x58};

std::span<const std::uint8_t> password_bytes() {
    return {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()};
}

void ours(benchmark::State& state) {
    const auto cost = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        auto result = bcrypt::hash_password_with_salt(password_bytes(), cost, salt);
        benchmark::DoNotOptimize(result);
        if (!result.ok()) {
            state.SkipWithError("hash refused");
        }
    }
}

void libxcrypt(benchmark::State& state) {
    const auto cost = static_cast<unsigned>(state.range(0));
    std::string setting = "$2b$" + std::to_string(cost / 10) + std::to_string(cost % 10) + "$";
    std::array<char, bcrypt::radix64_encoded_size(bcrypt::salt_size)> encoded{};
    bcrypt::radix64_encode(salt, encoded);
    setting.append(encoded.data(), encoded.size());
    const std::string key(password);
    crypt_data data{};
    for (auto _ : state) {
        const char* hashed = crypt_rn(key.c_str(), setting.c_str(), &data, sizeof data);
        benchmark::DoNotOptimize(hashed);
        if (hashed == nullptr) {
            state.SkipWithError("crypt_rn failed");
        }
    }
}

// A chain of dependent one-cycle additions, to read the core's actual clock
// (the nominal figure says nothing of boost) and so turn time into cycles.
// Register to register: Intel's current cores fold a chain of additions of
// an immediate before it executes, and would show five times the clock.
void clock_reference(benchmark::State& state) {
    constexpr std::int64_t additions_per_iteration = 1000;
    std::uint64_t value = 0;
    std::uint64_t step = 1;
    asm volatile("" : "+r"(step));  // a value the compiler cannot see, in a register
    for (auto _ : state) {
        for (int i = 0; i < additions_per_iteration / 10; ++i) {
            asm volatile(
                "add %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\t"
                "add %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0"
                : "+r"(value)
                : "r"(step));
        }
    }
    state.counters["cycles"] = benchmark::Counter(static_cast<double>(state.iterations() * additions_per_iteration),
                                                  benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(clock_reference)->Name("clock");
BENCHMARK(ours)->Name("ours/cost")->DenseRange(4, 12)->Unit(benchmark::kMillisecond);
BENCHMARK(libxcrypt)->Name("libxcrypt/cost")->Arg(10)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
