// SPDX-License-Identifier: MIT
#include "process/defences.h"

#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "bcrypt/wipe.h"

namespace process {

void forbid_dumps_and_tracing() noexcept { static_cast<void>(::prctl(PR_SET_DUMPABLE, 0UL)); }

char* end_of_argument_area(std::span<char* const> arguments) noexcept {
    char* end = nullptr;
    for (char* const argument : arguments) {
        end = std::max(end, argument + std::strlen(argument), std::less<>());
    }
    return end;
}

void blank_argument(std::span<char* const> arguments, std::size_t index) noexcept {
    char* const area_end = end_of_argument_area(arguments);
    bcrypt::wipe(arguments[index], std::strlen(arguments[index]));
    // Nothing reads the arguments after this.
    if (area_end != nullptr) {
        *area_end = ' ';
    }
}

void make_relro_read_only() noexcept {
    const auto protect = [](dl_phdr_info* program, std::size_t, void*) noexcept -> int {
        const long page = ::sysconf(_SC_PAGESIZE);
        for (std::size_t index = 0; page > 0 && index < program->dlpi_phnum; ++index) {
            const auto& segment = program->dlpi_phdr[index];
            if (segment.p_type != PT_GNU_RELRO) {
                continue;
            }
            // Whole pages only, rounded down at both ends as a dynamic
            // loader rounds them: the last page may hold data that must
            // stay writable.
            const auto page_size = static_cast<std::uintptr_t>(page);
            const std::uintptr_t start = program->dlpi_addr + segment.p_vaddr;
            const std::uintptr_t first = start / page_size * page_size;
            const std::uintptr_t end = (start + segment.p_memsz) / page_size * page_size;
            if (end > first) {
                // An address the loader gave as a number: no pointer to derive it from.
                // NOLINTNEXTLINE(performance-no-int-to-ptr)
                static_cast<void>(::mprotect(reinterpret_cast<void*>(first), end - first, PROT_READ));
            }
        }
        return 1;  // the first object is the program itself, the only one of a static program
    };
    static_cast<void>(::dl_iterate_phdr(protect, nullptr));
}

namespace {

// The bytes of stack below `frame` that the process may use under the stack
// limit in force: the kernel refuses to grow the stack further than the
// limit below its top, and a write past that point ends the process by
// SIGSEGV. The top lies just above the program's path, the last thing the
// kernel puts there (AT_EXECFN, then one zero word). Zero if the limit
// cannot be read.
std::size_t usable_stack_below(const void* frame) noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_STACK, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur == RLIM_INFINITY) {
        return SIZE_MAX;
    }
    // The kernel gives the path's address as a number.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const auto* path = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    const std::uintptr_t page = ::getauxval(AT_PAGESZ);
    if (path == nullptr || page == 0) {
        return 0;
    }
    const std::uintptr_t path_end = reinterpret_cast<std::uintptr_t>(path) + std::strlen(path) + 1;
    const std::uintptr_t top = (path_end + sizeof(void*) + page - 1) / page * page;
    const std::uintptr_t here = reinterpret_cast<std::uintptr_t>(frame);
    if (top <= here) {  // not the stack the kernel laid out (an emulator's, say)
        return 0;
    }
    // The kernel counts the limit in whole pages; one more page spares the
    // frames of this function's callees.
    const std::uintptr_t reserve = (top - here) + 2 * page;
    return limit.rlim_cur > reserve ? static_cast<std::size_t>(limit.rlim_cur - reserve) : 0;
}

}  // namespace

// Deeper than the C library's start-up and the hasher reach, but never past
// what the stack limit allows: under a small limit, that is all the stack
// that start-up and the hasher had. Bytes that no named buffer holds are
// left there: the padding of aligned frames, and in a dynamic build what the
// dynamic linker's lazy resolver saves before main runs (binding mkbcrypt at
// start-up does not bind the C library's own calls, and the vector registers
// that the resolver saves may hold bytes that the C library read past the
// end of argv[0]: the start of the password).
void scrub_stack_below(const void* frame) noexcept {
    constexpr std::size_t deep_enough = std::size_t{16} * 1024;
    const std::size_t depth = std::min(deep_enough, usable_stack_below(frame));
    if (depth != 0) {
        bcrypt::wipe(__builtin_alloca(depth), depth);
    }
}

namespace {

#if defined(__x86_64__) || defined(__i386__)
// The vector register files that the CPU has and the kernel keeps for this
// process (XCR0): the C library's string routines read with the widest that
// there is, past the end of argv[0] into the password, and nothing of the C
// library clears them.
struct VectorRegisters {
    bool sse = false;
    bool avx = false;
    bool avx512 = false;
};

VectorRegisters vector_registers() noexcept {
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return {};
    }
    VectorRegisters found{.sse = (edx & bit_SSE) != 0};
    if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) {
        return found;
    }
    unsigned low = 0;
    unsigned high = 0;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    const std::uint64_t enabled = (std::uint64_t{high} << 32) | low;
    constexpr std::uint64_t sse_and_avx_state = 0b110;
    constexpr std::uint64_t avx512_state = 0b1110'0000;  // opmasks, ZMM_Hi256, Hi16_ZMM
    found.avx = (enabled & sse_and_avx_state) == sse_and_avx_state;
    found.avx512 = found.avx && (enabled & avx512_state) == avx512_state &&
                   __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & bit_AVX512F) != 0;
    return found;
}

// Each clears a whole register file, and is called only where the CPU has
// it. All of these registers are the caller's to save under the x86 calling
// conventions, so nothing is restored on return. The registers of 32-bit
// x86, eight of each kind, come first; 64-bit x86 has 32 ZMM registers and
// 16 XMM and YMM registers.
[[gnu::target("avx512f")]] void clear_avx512() noexcept {
    asm volatile(
        "vpxord %%zmm0, %%zmm0, %%zmm0\n\tvpxord %%zmm1, %%zmm1, %%zmm1\n\t"
        "vpxord %%zmm2, %%zmm2, %%zmm2\n\tvpxord %%zmm3, %%zmm3, %%zmm3\n\t"
        "vpxord %%zmm4, %%zmm4, %%zmm4\n\tvpxord %%zmm5, %%zmm5, %%zmm5\n\t"
        "vpxord %%zmm6, %%zmm6, %%zmm6\n\tvpxord %%zmm7, %%zmm7, %%zmm7\n\t"
        "kxorw %%k0, %%k0, %%k0\n\tkxorw %%k1, %%k1, %%k1\n\tkxorw %%k2, %%k2, %%k2\n\t"
        "kxorw %%k3, %%k3, %%k3\n\tkxorw %%k4, %%k4, %%k4\n\tkxorw %%k5, %%k5, %%k5\n\t"
        "kxorw %%k6, %%k6, %%k6\n\tkxorw %%k7, %%k7, %%k7" ::
            : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "k0", "k1", "k2", "k3", "k4", "k5", "k6",
              "k7");
#if defined(__x86_64__)
    asm volatile(
        "vpxord %%zmm8, %%zmm8, %%zmm8\n\tvpxord %%zmm9, %%zmm9, %%zmm9\n\t"
        "vpxord %%zmm10, %%zmm10, %%zmm10\n\tvpxord %%zmm11, %%zmm11, %%zmm11\n\t"
        "vpxord %%zmm12, %%zmm12, %%zmm12\n\tvpxord %%zmm13, %%zmm13, %%zmm13\n\t"
        "vpxord %%zmm14, %%zmm14, %%zmm14\n\tvpxord %%zmm15, %%zmm15, %%zmm15\n\t"
        "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
        "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
        "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
        "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
        "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
        "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
        "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
        "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31" ::
            : "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19",
              "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30",
              "xmm31");
#endif
}

// vzeroall clears every YMM register whole; the second statement only names
// the ones that 64-bit x86 adds, for the compiler.
[[gnu::target("avx")]] void clear_avx() noexcept {
    asm volatile("vzeroall" ::: "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7");
#if defined(__x86_64__)
    asm volatile("" ::: "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
#endif
}

[[gnu::target("sse")]] void clear_sse() noexcept {
    asm volatile(
        "xorps %%xmm0, %%xmm0\n\txorps %%xmm1, %%xmm1\n\txorps %%xmm2, %%xmm2\n\txorps %%xmm3, %%xmm3\n\t"
        "xorps %%xmm4, %%xmm4\n\txorps %%xmm5, %%xmm5\n\txorps %%xmm6, %%xmm6\n\txorps %%xmm7, %%xmm7" ::
            : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7");
#if defined(__x86_64__)
    asm volatile(
        "xorps %%xmm8, %%xmm8\n\txorps %%xmm9, %%xmm9\n\txorps %%xmm10, %%xmm10\n\txorps %%xmm11, %%xmm11\n\t"
        "xorps %%xmm12, %%xmm12\n\txorps %%xmm13, %%xmm13\n\txorps %%xmm14, %%xmm14\n\txorps %%xmm15, %%xmm15" ::
            : "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
#endif
}

void clear_vector_registers() noexcept {
    const VectorRegisters present = vector_registers();
    if (present.avx512) {
        clear_avx512();
    } else if (present.avx) {
        clear_avx();
    } else if (present.sse) {
        clear_sse();
    }
}
#elif defined(__aarch64__)
// The SIMD registers v0-v31. Writing one also zeroes the rest of its SVE
// register. The low halves of v8-v15 are the callee's to save under the arm64
// calling convention: named as clobbered, they would be saved on the stack
// first, copies and all. So they are not named, and this is done only where
// nothing returns and no value lives in them: in end_process.
[[gnu::always_inline]] inline void clear_vector_registers() noexcept {
    asm volatile(
        "movi v0.16b, #0\n\tmovi v1.16b, #0\n\tmovi v2.16b, #0\n\tmovi v3.16b, #0\n\t"
        "movi v4.16b, #0\n\tmovi v5.16b, #0\n\tmovi v6.16b, #0\n\tmovi v7.16b, #0\n\t"
        "movi v8.16b, #0\n\tmovi v9.16b, #0\n\tmovi v10.16b, #0\n\tmovi v11.16b, #0\n\t"
        "movi v12.16b, #0\n\tmovi v13.16b, #0\n\tmovi v14.16b, #0\n\tmovi v15.16b, #0\n\t"
        "movi v16.16b, #0\n\tmovi v17.16b, #0\n\tmovi v18.16b, #0\n\tmovi v19.16b, #0\n\t"
        "movi v20.16b, #0\n\tmovi v21.16b, #0\n\tmovi v22.16b, #0\n\tmovi v23.16b, #0\n\t"
        "movi v24.16b, #0\n\tmovi v25.16b, #0\n\tmovi v26.16b, #0\n\tmovi v27.16b, #0\n\t"
        "movi v28.16b, #0\n\tmovi v29.16b, #0\n\tmovi v30.16b, #0\n\tmovi v31.16b, #0" ::
            : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23",
              "v24", "v25", "v26", "v27", "v28", "v29", "v30", "v31");
}
#else
void clear_vector_registers() noexcept {}
#endif

}  // namespace

// The C library's _exit crashes if the kernel refuses exit_group, which a
// seccomp filter can make it do: a written hash would then end in a crash.
// Ending the only thread instead ends the process with the same status.
// (mkbcrypt registers no handler and uses no stdio buffer that exit(3) would
// run or flush.)
void end_process(int status) noexcept {
    clear_vector_registers();
    ::syscall(SYS_exit_group, status);
    ::syscall(SYS_exit, status);
    __builtin_trap();
}

}  // namespace process
