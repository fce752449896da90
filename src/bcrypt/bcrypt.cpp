// SPDX-License-Identifier: MIT
#include "bcrypt.h"

#include <sys/random.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cerrno>
#include <type_traits>

#include "blowfish.h"
#include "radix64.h"
#include "retry.h"
#include "variants.h"
#include "wipe.h"

namespace bcrypt {
namespace {

using detail::BlowfishState;
using detail::Extraction;
using detail::KeyWords;
using detail::SaltWords;

constexpr std::string_view version_prefix = "$2a$";
constexpr std::size_t checksum_bytes = 23;  // of the 24 that the cipher yields
constexpr std::size_t encryptions_of_magic = 64;
constexpr std::string_view magic_text = "OrpheanBeholderScryDoubt";
constexpr std::size_t magic_words = magic_text.size() / 4;

constexpr std::array<std::uint32_t, magic_words> magic = [] {
    std::array<std::uint32_t, magic_words> words{};
    for (std::size_t i = 0; i < magic_text.size(); ++i) {
        words[i / 4] = (words[i / 4] << 8) | static_cast<std::uint8_t>(magic_text[i]);
    }
    return words;
}();

// Owns every secret of one hash so that one wipe clears them all.
struct Workspace {
    BlowfishState state;
    std::array<std::uint8_t, max_password_size> key_bytes;
    KeyWords password_key;
    KeyWords salt_key;
    SaltWords salt_words;
    std::array<std::uint32_t, magic_words> cipher_words;
    std::array<std::uint8_t, magic_words * 4> cipher_bytes;
};

// The workspace is most of the memory a hash needs, about 4.4 KiB. It lives
// per thread rather than on the stack, so that the hasher runs under as small
// a stack limit as the program itself can start with. Trivial, so that the
// thread-local needs no constructor or destructor from the C++ runtime.
static_assert(std::is_trivially_destructible_v<Workspace>);
thread_local Workspace workspace;

// Lends the thread's workspace for one hash and wipes it when the hash ends.
class WorkspaceLoan {
  public:
    // Zeroed on loan too, so that a hash never depends on the last one's wipe.
    WorkspaceLoan() noexcept { wipe(work); }
    WorkspaceLoan(const WorkspaceLoan&) = delete;
    WorkspaceLoan& operator=(const WorkspaceLoan&) = delete;
    ~WorkspaceLoan() { wipe(work); }

    Workspace& work = workspace;
};

// The expensive key setup (ExpandKey with the salt, then 2^cost rounds of
// ExpandKey with the password and with the salt), then 64 encryptions of
// the magic text.
template <Extraction extraction>
void compute_checksum(Workspace& work, unsigned cost) noexcept {
    work.state = detail::initial_state;
    detail::expand_key_with_salt<extraction>(work.state, work.password_key, work.salt_words);
    const std::uint64_t rounds = std::uint64_t{1} << cost;
    for (std::uint64_t round = 0; round < rounds; ++round) {
        detail::expand_key<extraction>(work.state, work.password_key);
        detail::expand_key<extraction>(work.state, work.salt_key);
    }

    work.cipher_words = magic;
    for (std::size_t i = 0; i < encryptions_of_magic; ++i) {
        for (std::size_t block = 0; block < magic_words; block += 2) {
            const auto out =
                detail::encrypt<extraction>(work.state, {work.cipher_words[block], work.cipher_words[block + 1]});
            work.cipher_words[block] = out.left;
            work.cipher_words[block + 1] = out.right;
        }
    }
}

// Whether bextr beats a shift and a zero-extension depends on how the core
// runs it, not on whether it has it. On AMD's Zen cores (family 17h on, and
// Hygon's 18h, a Zen) bextr is one micro-operation of one cycle, and the
// round is shorter with it: measured with both compilers on a Zen 5 (family
// 1Ah; doc/performance.md has the figures), and modelled with llvm-mca
// -mcpu=znver1 to znver3 on the round's own code. On Intel's cores it is
// two, and the portable round is as fast or faster: measured with both
// compilers on Xeons of family 6, models 85 and 167. Any other CPU gets the
// portable round, which no measurement has shown slower.
bool bextr_is_one_micro_operation() noexcept {
#if defined(__x86_64__)
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    // The vendor string is EBX, EDX, ECX in that order.
    const bool amd = ebx == 0x68747541 && edx == 0x69746e65 && ecx == 0x444d4163;    // "AuthenticAMD"
    const bool hygon = ebx == 0x6f677948 && edx == 0x6e65476e && ecx == 0x656e6975;  // "HygonGenuine"
    if ((!amd && !hygon) || __get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const unsigned base_family = (eax >> 8) & 0xfU;
    const unsigned family = base_family == 0xfU ? base_family + ((eax >> 20) & 0xffU) : base_family;
    return family >= 0x17;
#else
    return false;
#endif
}

// Chosen once, before main, rather than in a function-local static: that
// would take a guard in the C++ runtime on the first hash, and in a dynamic
// build the dynamic linker's lazy binding behind it saves the vector
// registers, password bytes among them, on the stack. Read before it is set
// (from another static initializer), it is zero: the portable variant, which
// is right on every CPU.
const Extraction fastest_extraction =
    detail::cpu_supports(Extraction::bmi1) && bextr_is_one_micro_operation() ? Extraction::bmi1 : Extraction::portable;

Refusal check_arguments(std::span<const std::uint8_t> password, unsigned cost) noexcept {
    if (password.size() > max_password_size) {
        return Refusal::password_too_long;
    }
    if (cost < min_cost || cost > max_cost) {
        return Refusal::cost_out_of_range;
    }
    return Refusal::none;
}

}  // namespace

namespace detail {

bool cpu_supports(Extraction extraction) noexcept {
    if (extraction == Extraction::portable) {
        return true;
    }
#if defined(__x86_64__)
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & bit_BMI) != 0;
#else
    return false;
#endif
}

Extraction chosen_extraction() noexcept { return fastest_extraction; }

HashResult hash_password_with_salt(Extraction extraction, std::span<const std::uint8_t> password, unsigned cost,
                                   const Salt& salt) noexcept {
    HashResult result;
    result.refusal = check_arguments(password, cost);
    if (!result.ok()) {
        return result;
    }

    WorkspaceLoan loan;
    Workspace& work = loan.work;
    // The key is the password and its terminating zero, at most max_password_size bytes.
    std::copy(password.begin(), password.end(), work.key_bytes.begin());
    const std::size_t key_size = std::min(password.size() + 1, max_password_size);
    work.password_key = detail::cyclic_key_words(std::span(work.key_bytes).first(key_size));
    work.salt_key = detail::cyclic_key_words(salt);
    std::copy_n(work.salt_key.begin(), work.salt_words.size(), work.salt_words.begin());

    if (extraction == Extraction::bmi1) {
        compute_checksum<Extraction::bmi1>(work, cost);
    } else {
        compute_checksum<Extraction::portable>(work, cost);
    }
    for (std::size_t i = 0; i < work.cipher_bytes.size(); ++i) {
        work.cipher_bytes[i] = static_cast<std::uint8_t>(work.cipher_words[i / 4] >> (24 - 8 * (i % 4)));
    }

    // "$2a$" cost "$" salt checksum
    std::span<char> out = result.hash;
    std::copy(version_prefix.begin(), version_prefix.end(), out.begin());
    out = out.subspan(version_prefix.size());
    out[0] = static_cast<char>('0' + cost / 10);
    out[1] = static_cast<char>('0' + cost % 10);
    out[2] = '$';
    out = out.subspan(3);
    radix64_encode(salt, out);
    out = out.subspan(radix64_encoded_size(salt_size));
    radix64_encode(std::span(work.cipher_bytes).first(checksum_bytes), out);
    return result;
}

}  // namespace detail

HashResult hash_password_with_salt(std::span<const std::uint8_t> password, unsigned cost, const Salt& salt) noexcept {
    return detail::hash_password_with_salt(fastest_extraction, password, cost, salt);
}

HashResult hash_password(std::span<const std::uint8_t> password, unsigned cost) noexcept {
    if (const Refusal refusal = check_arguments(password, cost); refusal != Refusal::none) {
        return {.refusal = refusal};
    }
    Salt salt{};
    std::size_t filled = 0;
    TriesWithoutProgress tries;
    while (filled < salt.size()) {
        const ssize_t got = ::getrandom(salt.data() + filled, salt.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR && tries.another()) {
                continue;
            }
            return {.refusal = Refusal::random_source_failed, .error_number = errno};
        }
        // Nothing for a non-empty request, and no error: the kernel never does
        // that, but a seccomp filter that answers with errno 0 does, and asking
        // again would loop for ever.
        if (got == 0) {
            return {.refusal = Refusal::random_source_failed, .error_number = 0};
        }
        filled += static_cast<std::size_t>(got);
        tries.progressed();
    }
    HashResult result = hash_password_with_salt(password, cost, salt);
    wipe(salt);
    return result;
}

std::string_view describe(Refusal refusal) noexcept {
    switch (refusal) {
        case Refusal::none:
            return "no refusal";
        case Refusal::password_too_long:
            // The manual page and the tests quote this line as it stands.
            static_assert(max_password_size == 72, "the reason names the limit");
            return "password is longer than 72 bytes";
        case Refusal::cost_out_of_range:
            return "cost is outside 4 to 31";
        case Refusal::random_source_failed:
            return "cannot read the system's secure random source";
    }
    return "unknown refusal";
}

}  // namespace bcrypt
