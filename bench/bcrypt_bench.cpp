// SPDX-License-Identifier: MIT
// Our bcrypt against the system crypt library (libxcrypt) on the same salt,
// side by side in one run, with each extraction variant this CPU can run,
// and ours across costs to show the doubling per step.
// libxcrypt is linked here only: the shipped program never uses it.

#include <benchmark/benchmark.h>
#include <crypt.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bcrypt/bcrypt.h"
#include "bcrypt/radix64.h"
#include "bcrypt/variants.h"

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

// libxcrypt's hash of the same password and salt, "$2b$" at `cost`.
class Libxcrypt {
  public:
    explicit Libxcrypt(unsigned cost) : setting_("$2b$" + std::to_string(cost / 10) + std::to_string(cost % 10) + "$") {
        std::array<char, bcrypt::radix64_encoded_size(bcrypt::salt_size)> encoded{};
        bcrypt::radix64_encode(salt, encoded);
        setting_.append(encoded.data(), encoded.size());
    }

    bool hash() {
        const char* hashed = crypt_rn(key_.c_str(), setting_.c_str(), &data_, sizeof data_);
        benchmark::DoNotOptimize(hashed);
        return hashed != nullptr;
    }

  private:
    std::string setting_;
    const std::string key_{password};
    crypt_data data_{};
};

#if defined(__x86_64__)
// The core's actual clock (the nominal figure says nothing of boost), to
// turn time into cycles: a chain of dependent one-cycle additions, register
// to register (Intel's current cores fold a chain of additions of an
// immediate before it executes, and would show five times the clock). A
// chain of multiplications, three cycles each on the x86-64 cores of Intel
// and AMD alike, checks it: the two clocks must agree.
constexpr std::int64_t chain_steps = 10'000'000;

template <int cycles_per_step>
void run_chain() {
    std::uint64_t value = 1;
    std::uint64_t operand = 1;
    asm volatile("" : "+r"(operand));  // a value the compiler cannot see, in a register
    for (std::int64_t i = 0; i < chain_steps / 10; ++i) {
        if constexpr (cycles_per_step == 1) {
            asm volatile(
                "add %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\t"
                "add %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0"
                : "+r"(value)
                : "r"(operand));
        } else {
            asm volatile(
                "imul %1, %0\n\timul %1, %0\n\timul %1, %0\n\timul %1, %0\n\timul %1, %0\n\t"
                "imul %1, %0\n\timul %1, %0\n\timul %1, %0\n\timul %1, %0\n\timul %1, %0"
                : "+r"(value)
                : "r"(operand));
        }
    }
}
#endif

template <typename Work>
double seconds_of(Work work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The comparison at cost 10, side by side: each iteration times one hash of
// ours (the variant the hash picks here), of each variant this CPU can run
// and of libxcrypt, and the two clock chains, in an order that turns every
// iteration. The machine's speed drifts over seconds, so each counter is the
// median of ratios (or times) taken within one iteration, never across.
void side_by_side(benchmark::State& state) {
    constexpr unsigned cost = 10;
    // Blowfish rounds in one hash: 16 per encryption; two ExpandKeys of 521
    // encryptions each per step of cost, one with the salt, 64 x 3 of the text.
    constexpr double rounds = 16.0 * (2 * 521 * (1 << cost) + 521 + 3 * 64);
    using bcrypt::detail::Extraction;
    std::vector<Extraction> variants;
    for (const auto extraction : {Extraction::portable, Extraction::bmi1}) {
        if (bcrypt::detail::cpu_supports(extraction)) {
            variants.push_back(extraction);
        }
    }
    Libxcrypt peer(cost);
    std::vector<std::function<bool()>> works{
        [] { return bcrypt::hash_password_with_salt(password_bytes(), cost, salt).ok(); },
        [&peer] { return peer.hash(); },
    };
    for (const auto extraction : variants) {
        works.emplace_back([extraction] {
            return bcrypt::detail::hash_password_with_salt(extraction, password_bytes(), cost, salt).ok();
        });
    }
#if defined(__x86_64__)
    works.emplace_back([] {
        run_chain<1>();
        return true;
    });
    works.emplace_back([] {
        run_chain<3>();
        return true;
    });
#endif
    std::vector<std::string> names{"ours", "libxcrypt"};
    for (const auto extraction : variants) {
        names.emplace_back(bcrypt::detail::extraction_name(extraction));
    }
#if defined(__x86_64__)
    names.emplace_back("clock_add_chain");
    names.emplace_back("clock_imul_chain");
#endif
    std::vector<std::vector<double>> seconds(works.size());
    std::size_t turn = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < works.size(); ++k) {
            const std::size_t which = (k + turn) % works.size();
            bool done = true;
            seconds[which].push_back(seconds_of([&] { done = works[which](); }));
            if (!done) {
                state.SkipWithError("a hash failed");
            }
        }
        ++turn;
    }
    // Every round's time of every work, for the record's samples
    // (scripts/measure/bench.sh names the file): the counters below are their
    // medians, and any other statistic can be computed again from these.
    if (const char* const rounds_file = std::getenv("MKBCRYPT_BENCH_ROUNDS")) {
        if (std::FILE* const out = std::fopen(rounds_file, "w")) {
            for (std::size_t k = 0; k < works.size(); ++k) {
                for (std::size_t i = 0; i < seconds[k].size(); ++i) {
                    std::fprintf(out, "side_by_side/%s\t%zu\t%.17g\n", names[k].c_str(), i, 1e3 * seconds[k][i]);
                }
            }
            if (std::fclose(out) != 0) {
                state.SkipWithError("the rounds' file could not be written");
            }
        } else {
            state.SkipWithError("the rounds' file could not be opened");
        }
    }
    auto ratio_to = [&](std::size_t index, std::size_t base, double scale) {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < seconds[index].size(); ++i) {
            ratios.push_back(scale * seconds[index][i] / seconds[base][i]);
        }
        return median(ratios);
    };
    state.counters["ours_ms"] = 1e3 * median(seconds[0]);
    state.counters["libxcrypt_ms"] = 1e3 * median(seconds[1]);
    state.counters["ours/libxcrypt"] = ratio_to(0, 1, 1.0);
    for (std::size_t v = 0; v < variants.size(); ++v) {
        state.counters[std::string(bcrypt::detail::extraction_name(variants[v])) + "/libxcrypt"] =
            ratio_to(2 + v, 1, 1.0);
    }
#if defined(__x86_64__)
    const std::size_t add = works.size() - 2;
    const std::size_t imul = works.size() - 1;
    std::vector<double> add_clock;
    std::vector<double> imul_clock;
    for (std::size_t i = 0; i < seconds[add].size(); ++i) {
        add_clock.push_back(chain_steps / seconds[add][i] / 1e9);
        imul_clock.push_back(3.0 * chain_steps / seconds[imul][i] / 1e9);
    }
    state.counters["clock_add_GHz"] = median(add_clock);
    state.counters["clock_imul_GHz"] = median(imul_clock);
    // How far the two clocks stand apart, round by round.
    state.counters["clock_add/imul"] = ratio_to(imul, add, 1.0 / 3.0);
    // Cycles from the chain timed beside each hash: time of a round over
    // time of an addition.
    state.counters["ours_cycles_per_round"] = ratio_to(0, add, chain_steps / rounds);
    state.counters["libxcrypt_cycles_per_round"] = ratio_to(1, add, chain_steps / rounds);
#endif
}

#if defined(__clang__)
constexpr const char* compiler = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr const char* compiler = "g++ " __VERSION__;
#else
constexpr const char* compiler = "unknown";
#endif

}  // namespace

BENCHMARK(side_by_side)->Name("side_by_side/cost/10")->Iterations(41)->Repetitions(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ours)->Name("ours/cost")->DenseRange(4, 12)->Unit(benchmark::kMillisecond);

// bcrypt_bench --variant prints the variant that the hash runs on this CPU,
// for the scripts that time the program itself.
int main(int argc, char** argv) {
    const char* const chosen = bcrypt::detail::extraction_name(bcrypt::detail::chosen_extraction());
    if (argc == 2 && std::string_view(argv[1]) == "--variant") {
        std::puts(chosen);
        return 0;
    }
    benchmark::AddCustomContext("variant", chosen);
    benchmark::AddCustomContext("compiler", compiler);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
