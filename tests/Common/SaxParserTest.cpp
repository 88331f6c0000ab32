/*
 * Feeds documents to CSaxParser through a scratch file and checks what reaches its IXmlObject,
 * what startParser returns and what is logged. The fixture is itself the receiver: its callbacks
 * append marked strings to one list, so the nesting and order of a document can be compared as a
 * flat sequence. The list grows from one parse to the next until a test clears it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <gmock/gmock.h>

#include "Common/SaxParser.h"
#include "support/Files.h"
#include "support/Log.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

struct SaxParser : testing::Test, IXmlObject {
    void AddElement(const std::string& name) override { events.push_back("<" + name); }
    void EndElement(const std::string& name) override { events.push_back(name + ">"); }
    void SetElementValue(const std::string& text) override { events.push_back(text); }

    LV_STATUSCODE Parse(const std::string& document) {
        WriteFile(path, document);
        return CSaxParser(this).startParser(path);
    }

    const std::string path = ScratchPath("document.xml");
    std::vector<std::string> events;
    LogCapture log;
};

TEST_F(SaxParser, PassesOnEveryRunButNoAttributeOrComment) {
    EXPECT_EQ(Parse("<a x='1'>\n <p:b>A&amp;T</p:b><!-- note --><c><![CDATA[<]]></c></a>"), LV_SUCCESS);
    // The entity reference splits its text, so A&amp;T arrives as three runs, and the content of
    // the CDATA section arrives as an ordinary run.
    EXPECT_THAT(events, ElementsAre("<a", "\n ", "<p:b", "A", "&", "T", "p:b>", "<c", "<", "c>", "a>"));
    EXPECT_EQ(log.Text(), "");

    // The document from the parse above is still on disk. Without a receiver it parses all the
    // same, and just the log tells that nothing was delivered.
    EXPECT_EQ(CSaxParser(nullptr).startParser(path), LV_SUCCESS);
    EXPECT_TRUE(log.Has("No XMLObject provided."));
}

TEST_F(SaxParser, OpensOnlyARegularFileOfRoot) {
    // A plain open of a FIFO for reading blocks until there is a writer, so a parser that opened
    // it that way would hang here.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const std::string foreign = ScratchPath("foreign");
    WriteFile(foreign, "<a/>");
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    for (const std::string& other :
         {path, std::string("/etc"), std::string("/dev/zero"), foreign, ScratchPath("missing")}) {
        EXPECT_EQ(CSaxParser(this).startParser(other), LV_FAILURE) << other;
    }
    // The five paths give four refusals and one null parser context, with one log line each.
    EXPECT_EQ(log.Count("The file is refused, since"), 4U);
    EXPECT_TRUE(log.Has(foreign + " (owner 65534) belongs to another user"));
    EXPECT_EQ(log.Count("xmlCreateFileParserCtxt Null pointer"), 1U);
    EXPECT_EQ(log.Count("\n"), 5U);
    EXPECT_THAT(events, ElementsAre());
}

TEST_F(SaxParser, ReportsFaultsOnlyThroughTheLog) {
    for (const char* document :
         {"", "<a><b></a>", "<a>\xff\xfe</a>", "<?xml version='1.0' encoding='EUC-JP'?><a>\xff\xff\xff</a>",
          "<!DOCTYPE a [<!ENTITY x SYSTEM '%n%s'>]><a>"}) {
        SCOPED_TRACE(document);
        log.Clear();
        EXPECT_EQ(Parse(document), LV_FAILURE);
        EXPECT_TRUE(log.Has("The following error occured while parsing the XML "));
        EXPECT_TRUE(log.Has("xmlParseDocument -1"));
        // No part of a faulty document may start a log line of its own, so each line has to begin
        // with the level.
        std::istringstream lines(log.Text());
        for (std::string line; std::getline(lines, line);) {
            EXPECT_THAT(line, StartsWith("ERROR "));
        }
    }
    // The log now holds the messages for the last document alone. Its conversion specifiers must
    // appear as written, which they would not if the text served as a format string.
    EXPECT_TRUE(log.Has("%n%s"));
}

TEST_F(SaxParser, LoadsNothingThatTheDocumentRefersTo) {
    const std::string text = ScratchPath("text");
    const std::string dtd = ScratchPath("dtd");
    WriteFile(text, "secret");
    WriteFile(dtd, "<!ENTITY x 'secret'>");
    // The three ways to refer to a file: an external general entity, an external DTD and an
    // external parameter entity.
    for (const std::string& type :
         {"[<!ENTITY x SYSTEM '" + text + "'>]", "SYSTEM '" + dtd + "'", "[<!ENTITY % p SYSTEM '" + dtd + "'> %p;]"}) {
        events.clear();
        Parse("<!DOCTYPE a " + type + "><a>&x;</a>");
        EXPECT_THAT(testing::PrintToString(events), Not(HasSubstr("secret"))) << type;
    }
}

TEST_F(SaxParser, RefusesEntitiesThatMultiply) {
    // Each level refers ten times to the one below, so e9 stands for 10^9 copies of 'text'.
    std::string document = "<!DOCTYPE a [<!ENTITY e0 'text'>";
    for (int level = 1; level <= 9; ++level) {
        document += "<!ENTITY e" + std::to_string(level) + " '";
        for (int copy = 0; copy < 10; ++copy) {
            document += "&e" + std::to_string(level - 1) + ";";
        }
        document += "'>";
    }
    EXPECT_EQ(Parse(document + "]><a>&e9;</a>"), LV_FAILURE);
    // The failure has to come early, not after most of the expansion was delivered.
    EXPECT_LT(events.size(), 100'000U);
}

} // namespace
