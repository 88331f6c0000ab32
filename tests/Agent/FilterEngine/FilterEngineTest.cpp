/*
 * Checks which flows the filter engine lets through, with rules that take the real path from XML
 * text through the parser. Small helpers build the XML of tests and rules. Allows then writes them
 * to a scratch file, parses that into a new engine and asks it about the fixture's flow. A test
 * case varies the rules, the flow or both, and reads the outcome mostly from whether an ignore
 * rule drops the flow.
 */
#include <gtest/gtest.h>

#include "Agent/FilterEngine/FilterEngine.h"
#include "Agent/PYXFlowObject.h"
#include "Common/SaxParser.h"
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/Log.h"

namespace {

// Holds two backslashes, a capital and a star when read as text.
const std::string kHash = "5c5c412a" + std::string(56, 'E');

// Text is nested as markup without escaping, so an ampersand in a value has to be written as an
// entity. The sense is the element's name, and further elements such as IgnoreCase follow the
// value.
std::string test(const char* sense, const std::string& field, const std::string& value, const std::string& more = "") {
    return Element(sense, Element("Field", field) + Element("Value", value) + more);
}

std::string rule(const char* type, const std::string& tests) {
    return Element("Rule", Element("FilterType", type) + tests);
}

// Field 11 is compared with the destination port, which the fixture sets to 53, so this test holds
// and the next one fails.
const std::string kHolds = test("Equals", "11", "53");
const std::string kFails = test("Equals", "11", "80");
const std::string kIgnoreCase = "<IgnoreCase>True</IgnoreCase>";

struct FlowFilter : testing::Test {
    FlowFilter() {
        flow.sourceAddress = "2001:db8::1";
        flow.destinationAddress = "10.1.2.3";
        flow.destinationPort = 53;
        flow.processName = "AT&T Dialer";
        flow.processUser = R"(CORP\alice)";
        flow.destinationHost = "bücher.example";
        // The flow keeps a hash as 32 raw bytes, while a rule writes it as 64 hex digits.
        flow.processHash = flow.parentHash = AsText(FromHex(kHash));
    }

    bool Allows(const std::string& rules) {
        // A new engine for each call keeps earlier rules out of the result.
        FilterEngine engine;
        WriteFile(ScratchPath("rules.xml"), Element("FlowFilterRules", rules));
        EXPECT_EQ(CSaxParser(&engine).startParser(ScratchPath("rules.xml")), LV_SUCCESS);
        // Starts as false, so a flow counts as allowed only if the engine says so.
        bool allowed = false;
        EXPECT_EQ(engine.IsAllowed(flow, allowed), LV_SUCCESS);
        return allowed;
    }

    PYXFlowObject flow;
};

TEST_F(FlowFilter, ComparesEachKindOfField) {
    const struct {
        std::string field, value, more;
        bool equal;
    } cases[] = {
        {"11", "53", "", true},
        {"11", "053", "", false},
        {"11", "5*", "", false},
        {"12340", "AT&amp;T Dialer", "", true},
        {"12340", "at&amp;t DIALER", "", false},
        {"12340", "at&amp;t DIALER", kIgnoreCase, true},
        {"12340", "*DIAL?R", kIgnoreCase, true},
        {"12340", "Dial*", "", false},
        {"12345", "bücher.example", "", true},
        {"12338", R"(CORP\\alice)", "", true},
        {"12338", R"(CORP\\*)", "", false},
        {"12338", R"(CORP\*)", "", true},
        {"12", "10.0.0.0/8", "", true},
        {"12", "10.1.2.4/30", "", false},
        {"12", "10.1.2.3", "", true},
        {"12", "10.*", "", false},
        {"12", "10.0.0.0/8x", "", false},
        {"12", "::/0", "", false},
        {"28", "10.0.0.0/8", "", true},
        {"27", "2001:DB8::/32", "", true},
        {"27", "2001:db9::/32", "", false},
        {"12341", kHash, "", true},
        {"12343", kHash, kIgnoreCase, true},
        {"12341", "5c5c612a" + std::string(56, 'e'), kIgnoreCase, false},
        {"12341", "2a", "", false},
        {"99999", "x", "", false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.field + " " + each.value + each.more);
        EXPECT_EQ(Allows(rule("ignore", test("Equals", each.field, each.value, each.more))), !each.equal);
        // A malformed value or an unknown field number counts as unequal, so NotEquals holds for
        // it and the flow is dropped.
        EXPECT_EQ(Allows(rule("ignore", test("NotEquals", each.field, each.value, each.more))), each.equal);
    }
}

TEST_F(FlowFilter, TestThatCannotBeEvaluatedHoldsInNeitherSense) {
    // Here the flow's own address cannot be parsed. Unlike a malformed value in a rule, that makes
    // the test fail in both senses, as do field ids that are no number or are negative.
    flow.destinationAddress = "nowhere";
    for (const char* sense : {"Equals", "NotEquals"}) {
        EXPECT_TRUE(Allows(rule("ignore", test(sense, "port", "53"))));
        EXPECT_TRUE(Allows(rule("ignore", test(sense, "-11", "53"))));
        EXPECT_TRUE(Allows(rule("ignore", test(sense, "12", "10.0.0.0/8"))));
    }
}

TEST_F(FlowFilter, FirstSoundRuleWhoseTestsAllHoldDecides) {
    const std::string ignore = rule("IGNORE", kHolds);
    // Without a matching rule the flow is allowed. A rule is passed over if it has no tests, an
    // unknown type or a test without a value, so in the last case the ignore rule decides although
    // a collect rule stands before it.
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {ignore + rule("collect", kHolds), false},
        {rule("Collect", kHolds) + ignore, true},
        {rule("collect", kFails) + ignore, false},
        {rule("ignore", kHolds + kHolds), false},
        {rule("ignore", kHolds + kFails), true},
        {rule("ignore", kFails + kHolds), true},
        {rule("ignore", ""), true},
        {rule("keep", kHolds) + ignore, false},
        {ignore + rule("keep", kHolds), false},
        {rule("collect", "<Equals><Field>11</Field></Equals>" + kHolds) + ignore, false},
    };
    for (const auto& [rules, allowed] : cases) {
        EXPECT_EQ(Allows(rules), allowed) << rules;
    }
}

TEST_F(FlowFilter, WhatIsLeftOutComesFromBefore) {
    // With no rule before it, a rule without a type acts as collect and lets the flow through
    // before the ignore rule is reached.
    EXPECT_TRUE(Allows(Element("Rule", kHolds) + rule("ignore", kHolds)));
    EXPECT_FALSE(Allows(rule("ignore", kFails) + Element("Rule", kHolds)));
    // The second test takes over the hash of the first, and the fixture gives the parent the same
    // hash, so both hold.
    EXPECT_FALSE(Allows(rule("ignore", test("Equals", "12341", kHash) + "<Equals><Field>12343</Field></Equals>")));

    // Except for "IgnoreCase".
    EXPECT_TRUE(Allows(rule("ignore", test("Equals", "12340", "at*", kIgnoreCase) + test("Equals", "12340", "at*"))));
}

TEST_F(FlowFilter, LogsTheDropOfATrackedFlowOnly) {
    LogCapture log;
    const std::string tests = "<FilterName>no DNS</FilterName>" + kHolds;
    EXPECT_FALSE(Allows(rule("ignore", tests)));
    flow.tracked = true;
    flow.flowId = 7;
    EXPECT_TRUE(Allows(rule("collect", tests)));
    // Neither the drop of an untracked flow nor the pass of a tracked one is logged.
    EXPECT_EQ(log.Text(), "");

    EXPECT_FALSE(Allows(rule("ignore", tests)));
    EXPECT_TRUE(log.Has("Dropping flow with id: 7 because of filter rule - no DNS"));
}

} // namespace
