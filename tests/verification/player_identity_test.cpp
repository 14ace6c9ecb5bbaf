/*
 * Runs two identity helpers over tables of typed text: one gives an optional dashed nine-digit ID,
 * the other a key of lower-case ASCII letters and digits. Rows are decoded from UTF-8 first, and a
 * mismatch prints the raw input.
 */
#include "app/verification/player_identity.h"

#include <gtest/gtest.h>

using tesselvoice::canonicalOrvaneId;
using tesselvoice::normalizeIdentity;

namespace {

struct CanonicalCase {
    const char* input;
    std::optional<QString> expected;
};

class CanonicalOrvaneId : public testing::TestWithParam<CanonicalCase> {};

TEST_P(CanonicalOrvaneId, Table)
{
    EXPECT_EQ(canonicalOrvaneId(QString::fromUtf8(GetParam().input)), GetParam().expected) << GetParam().input;
}

// Optional like the expected field, so rows can use it beside std::nullopt.
const std::optional<QString> kId = QStringLiteral("123-456-789");

// What counts is how many ASCII digits remain once the rest is dropped: exactly nine pass. The
// fullwidth one in front of 23456789 leaves eight, hence no ID; in front of 123456789 it leaves
// nine, hence the ID.
INSTANTIATE_TEST_SUITE_P(Cases, CanonicalOrvaneId,
                         testing::Values(CanonicalCase{"123-456-789", kId}, CanonicalCase{"123456789", kId},
                                         CanonicalCase{" 123 456 789 ", kId}, CanonicalCase{"12-34-56-789", kId},
                                         CanonicalCase{"ID 123456789 X", kId}, CanonicalCase{"12345678", std::nullopt},
                                         CanonicalCase{"1234567890", std::nullopt}, CanonicalCase{"", std::nullopt},
                                         // Digits of other scripts are removed, not converted: Arabic-Indic, fullwidth.
                                         CanonicalCase{"١٢٣٤٥٦٧٨٩", std::nullopt},
                                         CanonicalCase{"12345678٩", std::nullopt},
                                         CanonicalCase{"１23456789", std::nullopt}, CanonicalCase{"１123456789", kId}));

struct NormalizeCase {
    const char* input;
    const char* expected;
};

class NormalizeIdentity : public testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeIdentity, Table)
{
    EXPECT_EQ(normalizeIdentity(QString::fromUtf8(GetParam().input)), QString::fromUtf8(GetParam().expected))
        << GetParam().input;
}

// For "Đức Anh 7", Đ and ứ go, c stays, Anh is lowered and the spaces vanish, giving "canh7".
// Input with nothing to keep gives an empty string, not an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeIdentity,
    testing::Values(NormalizeCase{"123-456-789", "123456789"}, NormalizeCase{"123456789", "123456789"},
                    NormalizeCase{"  123456789\t", "123456789"}, NormalizeCase{"AbC-12", "abc12"},
                    NormalizeCase{"—/ ?", ""},
                    // Letters with diacritics are dropped, whatever their case.
                    NormalizeCase{"Đức Anh 7", "canh7"}, NormalizeCase{"ÀÉÎõü9", "9"}, NormalizeCase{"٣٤5", "5"}));

} // namespace
