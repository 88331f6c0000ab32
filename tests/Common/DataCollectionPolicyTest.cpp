#include <gtest/gtest.h>

#include "Common/DataCollectionPolicy.h"
#include "Platform/Runtime/BuildSettings.h"
#include "support/Files.h"
#include "support/Process.h"

namespace {

CDataCollectionPolicy makePolicy(POLICY_MODE mode, const FieldActions& fields) {
    CDataCollectionPolicy policy;
    policy.Assign(fields, mode);
    return policy;
}

// One letter for each of the ids 1 to 5: collected, excluded or anonymised.
std::string treatment(const CDataCollectionPolicy& policy) {
    std::string letters;
    for (uint32_t id = 1; id <= 5; ++id) {
        letters += policy.IsExcluded(id) ? 'x' : policy.IsAnonymised(id) ? 'a' : 'c';
    }
    return letters;
}

TEST(DataCollectionPolicy, DefaultExcludesPathsArgumentsMillisecondsAndSessions) {
    const CDataCollectionPolicy policy;
    EXPECT_TRUE(policy.IsDefault());
    for (uint32_t id = 12330; id < 12380; ++id) {
        EXPECT_EQ(policy.IsExcluded(id), id >= 12367 && id <= 12373) << id;
    }
}

TEST(DataCollectionPolicy, ModeDecidesWhatBeingListedMeans) {
    const FieldActions fields{{1, FIELD_INCLUDE}, {2, FIELD_EXCLUDE}, {3, FIELD_ANONYMISE}};
    EXPECT_EQ(treatment(makePolicy(POLICY_EXCLUDE_LISTED, fields)), "xxacc");
    EXPECT_EQ(treatment(makePolicy(POLICY_INCLUDE_LISTED, fields)), "ccaxx");
    EXPECT_EQ(treatment(makePolicy(POLICY_EXCLUDE_LISTED, {})), "ccccc");
    EXPECT_EQ(treatment(makePolicy(POLICY_INCLUDE_LISTED, {})), "xxxxx");
}

TEST(DataCollectionPolicy, MergeCollectsWhatEitherNeeds) {
    const auto only12 = makePolicy(POLICY_INCLUDE_LISTED, {{1, FIELD_ANONYMISE}, {2, FIELD_INCLUDE}});
    const auto only13 = makePolicy(POLICY_INCLUDE_LISTED, {{1, FIELD_INCLUDE}, {3, FIELD_ANONYMISE}});
    const auto without234 =
        makePolicy(POLICY_EXCLUDE_LISTED, {{2, FIELD_EXCLUDE}, {3, FIELD_EXCLUDE}, {4, FIELD_EXCLUDE}});
    const auto without35 =
        makePolicy(POLICY_EXCLUDE_LISTED, {{3, FIELD_EXCLUDE}, {4, FIELD_ANONYMISE}, {5, FIELD_EXCLUDE}});
    const struct {
        const CDataCollectionPolicy &first, &second;
        const char* merged;
    } cases[] = {
        {only12, only13, "acaxx"},        {only13, only12, "ccaxx"},     {without234, without35, "ccxcc"},
        {without35, without234, "ccxcc"}, {only12, without234, "ccxxc"}, {without35, only13, "ccccx"},
    };
    CDataCollectionPolicy merged;
    for (const auto& test : cases) {
        merged.Merge(test.first, test.second);
        EXPECT_EQ(treatment(merged), test.merged);
    }

    merged.Merge({}, only12);
    EXPECT_FALSE(merged.IsDefault());
    merged.Merge({}, {});
    EXPECT_TRUE(merged.IsDefault());
}

TEST(DataCollectionPolicy, AnonymisedValueIsTheDigestOfValueAndSalt) {
    for (std::string value : {"alice", ""}) {
        WriteFile(ScratchPath("salted"), value + std::string(BuildSettings::kAnonymisationSalt));
        CDataCollectionPolicy::AnonymiseValue(value);
        EXPECT_EQ(value, Shell("sha256sum " + ScratchPath("salted")).substr(0, 64));
    }
}

} // namespace
