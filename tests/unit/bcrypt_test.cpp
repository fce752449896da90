// SPDX-License-Identifier: MIT
#include "bcrypt/bcrypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "bcrypt/variants.h"
#include "vector_file.h"

namespace {

// Copies every decoded byte without checking the length, so the hex must spell no more bytes than
// a Salt holds.
bcrypt::Salt salt_from_hex(const std::string& hex) {
    const auto bytes = test_support::from_hex(hex);
    bcrypt::Salt salt{};
    std::copy(bytes.begin(), bytes.end(), salt.begin());
    return salt;
}

// The parameter is the extraction variant, so a TEST_P body runs once for each value listed in the
// instantiation below.
class BcryptVariant : public testing::TestWithParam<bcrypt::detail::Extraction> {};

TEST_P(BcryptVariant, MatchesIndependentImplementationWithFixedSalts) {
    // This must come before any hashing, as the variant's instructions could not run on such a
    // CPU; the case is then reported as skipped, not passed.
    if (!bcrypt::detail::cpu_supports(GetParam())) {
        GTEST_SKIP() << "this CPU lacks the instructions for this variant";
    }
    const auto rows = test_support::read_vector_file("bcrypt.txt");
    // A file that cannot be opened reads as no rows, and the loop below would then pass without
    // checking anything.
    ASSERT_GE(rows.size(), 15u);
    for (const auto& row : rows) {
        SCOPED_TRACE("password " + row[0] + ", cost " + row[1]);
        const auto password = test_support::from_hex(row[0]);
        const auto result = bcrypt::detail::hash_password_with_salt(
            GetParam(), password, static_cast<unsigned>(std::stoul(row[1])), salt_from_hex(row[2]));
        // Stops here on a refusal, so that the reason is printed and no text is compared.
        ASSERT_TRUE(result.ok()) << bcrypt::describe(result.refusal);
        EXPECT_EQ(result.text(), row[3]);
    }
}

// The lambda supplies the test name's suffix, which GoogleTest requires to be unique and free of
// punctuation.
INSTANTIATE_TEST_SUITE_P(Extractions, BcryptVariant,
                         testing::Values(bcrypt::detail::Extraction::portable, bcrypt::detail::Extraction::bmi1),
                         [](const auto& info) { return bcrypt::detail::extraction_name(info.param); });

struct RefusalCase {
    std::size_t password_size;
    unsigned cost;
    bcrypt::Refusal expected;
};

TEST(Bcrypt, RefusesOverlongPasswordsAndCostsOutOfRange) {
    // The case of 73 bytes at cost 99 breaks both limits and expects password_too_long, which
    // fixes the order of precedence. Sizes of 73 and costs of 3 and 32 probe the edges.
    const RefusalCase cases[] = {
        {73, 4, bcrypt::Refusal::password_too_long},  {200, 4, bcrypt::Refusal::password_too_long},
        {73, 99, bcrypt::Refusal::password_too_long}, {8, 3, bcrypt::Refusal::cost_out_of_range},
        {8, 32, bcrypt::Refusal::cost_out_of_range},  {8, 0, bcrypt::Refusal::cost_out_of_range},
    };
    const bcrypt::HashString all_zero{};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.password_size) + " bytes at cost " + std::to_string(c.cost));
        const std::vector<std::uint8_t> password(c.password_size, 'p');
        // Both entry points, with a drawn salt and with a given one, must refuse alike and leave
        // the hash all zero.
        for (const auto& result : {bcrypt::hash_password(password, c.cost),
                                   bcrypt::hash_password_with_salt(password, c.cost, bcrypt::Salt{})}) {
            EXPECT_EQ(result.refusal, c.expected);
            EXPECT_EQ(result.hash, all_zero);
        }
    }
}

TEST(Bcrypt, PasswordsDifferingOnlyAfterByte72AreNotTreatedAlike) {
    // The 72-byte limit must refuse, not cut: a 73-byte password never yields
    // the hash of its first 72 bytes.
    const std::vector<std::uint8_t> at_limit(72, 'z');
    auto over_limit = at_limit;
    over_limit.push_back('!');
    EXPECT_TRUE(bcrypt::hash_password_with_salt(at_limit, 4, bcrypt::Salt{}).ok());
    EXPECT_FALSE(bcrypt::hash_password_with_salt(over_limit, 4, bcrypt::Salt{}).ok());
}

TEST(Bcrypt, DrawsAFreshSaltEachCall) {
    const std::vector<std::uint8_t> password{'p', 'w'};
    const auto first = bcrypt::hash_password(password, 4);
    const auto second = bcrypt::hash_password(password, 4);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    // The prefix fills positions 0 to 6 and the salt's 22 characters positions 7 to 28, so index
    // 28 below is the salt's last character.
    EXPECT_EQ(first.text().substr(0, 7), "$2a$04$");
    EXPECT_NE(first.text().substr(7, 22), second.text().substr(7, 22));
    // The salt's last character holds only two bits.
    EXPECT_NE(std::string_view(".Oeu").find(first.text()[28]), std::string_view::npos);
}

}  // namespace
