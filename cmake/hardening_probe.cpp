// SPDX-License-Identifier: MIT
// Compiled at configure time with each hardening flag, this build's own
// optimisation and warnings as errors (cmake/hardening.cmake). It gives every
// flag work to do, because some compilers accept a flag that their target
// lacks until a function needs it: g++ 12 takes -fzero-call-used-regs on
// mips64el until a function uses the multiplier's registers, and on ppc64el
// until one returns from several places. (No backslash in here: CMake's
// source checks would read it as an escape.)
#include <cstdio>
#include <cstring>
#include <string_view>

#if defined(PROBE_FORTIFY_LEVEL) && (!defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < PROBE_FORTIFY_LEVEL)
#error the C library does not fortify at this level here
#endif

// Integer and floating-point arithmetic, division and comparison.
__attribute__((noinline)) unsigned long long mix(unsigned long long value, unsigned divisor) {
    const double scaled = static_cast<double>(value) * 2.5 / (divisor + 1.0);
    return value / 3 + value % 7 + value * 0x9e3779b97f4a7c15ULL + static_cast<unsigned long long>(scaled) +
           (value > divisor ? 1 : 0);
}

// A call and a stack array larger than a page.
__attribute__((noinline)) int copy_and_sum(const char* text, int count) {
    char copy[4200];
    std::strncpy(copy, text, sizeof copy - 1);
    copy[sizeof copy - 1] = 0;
    int total = 0;
    for (int i = 0; i < count && copy[i] != 0; ++i) {
        total += copy[i] * i;
    }
    return total;
}

// Returns from several places.
__attribute__((noinline)) std::string_view name_of(int value) {
    switch (value) {
        case 0:
            return "none";
        case 1:
            return "one";
        case 2:
            return "two of them";
        case 3:
            return "three of them, or more";
    }
    return "unknown";
}

int main(int argc, char** argv) {
    std::printf("%llu %d %s", mix(static_cast<unsigned long long>(argc), 5u), copy_and_sum(argv[0], argc),
                name_of(argc).data());
    return 0;
}
