/*
 * Checks the bencode containers as text, as trees and as files. The tree tests go through textOf
 * and parse, which use a stream's text in memory, while the BencodeFile tests change, lock or link
 * the file between calls to Externalize and Reload. Expected trees are spelled as bencode text;
 * since keys are written in order, equal trees give equal text.
 */
#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "PhoneHome/Bencode.h"
#include "support/Files.h"
#include "support/Log.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

std::string textOf(const CBencode& value) {
    CBencodeStream stream("", false);
    EXPECT_TRUE(value.Externalize(stream));
    return stream.Text();
}

bool parse(CBencode& value, const std::string& text) {
    CBencodeStream stream("", false);
    stream.SetText(text);
    return value.Internalize(stream);
}

TEST(Bencode, WritesATreeInKeyOrderAndReadsItBack) {
    CBencodeDictionary tree;
    // The keys are set out of order. Byte 0xff must come after "b", which it would not if keys
    // were compared as signed characters.
    tree.Set("\xff", INT64_MIN);
    // The string is written only up to its embedded zero byte, as 3:cut.
    tree.Set("b", "cut\0here"s);
    CBencodeList* list = nullptr;
    // With true as the last argument, Get makes the list that is not there yet. The tree owns it,
    // and the pointer merely gives access.
    ASSERT_TRUE(tree.Get("a", list, true));
    list->Add(0);
    list->Add("");
    // A null dictionary pointer adds an empty dictionary, and the returned reference lets the next
    // call fill it. Adding 7 to the missing key n sets it to 7.
    list->Add(std::unique_ptr<CBencodeDictionary>()).Add("n", 7);
    list->Add(std::make_unique<CBencodeList>());
    const std::string text = "d1:ali0e0:d1:ni7eelee1:b3:cut1:\xffi-9223372036854775808ee";
    EXPECT_EQ(textOf(tree), text);

    CBencodeDictionary copy;
    copy.Set("stale", 1);
    EXPECT_TRUE(parse(copy, text));
    // An empty text is accepted and leaves the tree as it was, whereas the parse before it
    // replaced the stale key.
    EXPECT_TRUE(parse(copy, ""));
    EXPECT_EQ(textOf(copy), text);
}

TEST(Bencode, EqualityCoversKeysValuesAndTypes) {
    // Ten different trees give a hundred pairs, of which just the ten that pair a text with itself
    // may be equal.
    const std::string texts[] = {"de",       "d1:ai0ee", "d1:bi0ee", "d1:ai1ee",   "d1:a0:e",
                                 "d1:a1:xe", "d1:alee",  "d1:adee",  "d1:ali0eee", "d1:ali1eee"};
    for (const std::string& first : texts) {
        for (const std::string& second : texts) {
            CBencodeDictionary a;
            CBencodeDictionary b;
            ASSERT_TRUE(parse(a, first) && parse(b, second));
            EXPECT_EQ(a == b, first == second) << first << " " << second;
        }
    }
}

TEST(Bencode, SaysWhatIsWrongWithAText) {
    const auto nested = [](size_t depth) { return std::string(depth, 'l') + std::string(depth, 'e'); };
    const auto withString = [](size_t size) { return "l" + std::to_string(size) + ":" + std::string(size, 'x') + "e"; };
    // Each text breaks off or goes wrong at another point. The padded integer is worth 1 but has
    // too many digits, and 9223372036854775808 is one more than INT64_MAX. The first dictionary
    // repeats its key. A million opened lists must stop at the depth limit, before recursion uses
    // up the stack.
    const std::pair<std::string, const char*> cases[] = {
        {"de", "Failed to internalize list type identifier"},
        {"li1e", "Failed to internalize list item identifier"},
        {"li1:e", "Integer internalize failed"},
        {"liee", "Failed to internalize integer value"},
        {"li1", "Failed to internalize list item of type integer"},
        {"li000000000000000000001ee", "Failed to read integer value"},
        {"li9223372036854775808ee", "Failed to read integer value"},
        {"l-1:e", "Illegal bencode string"},
        {"l5:abe", "Failed to internalize list item of type string"},
        {withString(524289), "Illegal bencode string"},
        {"ld1:ai1e1:ai2eee", "Failed to internalize key string"},
        {"ld1:a", "Failed to internalize value type identifier"},
        {"ld1:ad", "Failed to internalize value of type dictionary"},
        {nested(CBencodeContainer::kMaxDepth + 1), "Failed to internalize list item of type list"},
        {std::string(1'000'000, 'l'), "Failed to internalize list item of type list"},
    };
    CBencodeList list;
    for (const auto& [text, line] : cases) {
        // A new capture for each case keeps an earlier case's message from satisfying this one.
        const LogCapture log;
        EXPECT_FALSE(parse(list, text)) << text.substr(0, 40);
        EXPECT_TRUE(log.Has(line)) << text.substr(0, 40);
    }
    // The largest string and the deepest nesting that are still accepted, each one less than in
    // the failing case above.
    EXPECT_TRUE(parse(list, withString(524288)));
    EXPECT_TRUE(parse(list, nested(CBencodeContainer::kMaxDepth)));
}

TEST(Bencode, ARefusedOperationChangesNothing) {
    const LogCapture log;
    const std::string text = "d1:lli1ei2ei3ee3:maxi9223372036854775807e3:mini-9223372036854775808e1:s1:xe";
    CBencodeDictionary tree;
    ASSERT_TRUE(parse(tree, text));
    int64_t number = 0;
    std::string string;
    CBencodeList* list = nullptr;
    CBencodeDictionary* dictionary = nullptr;
    BENCODE_TYPE type{};
    // Each call is reached only if the one before returned false, so a pass means that all were
    // tried. The first two would leave the range of int64_t, the third adds to a string and the
    // fourth sets a null value.
    EXPECT_FALSE(tree.Add("max", 1) || tree.Add("min", -1) || tree.Add("s", 1) ||
                 tree.Set("s", std::unique_ptr<CBencode>()));
    EXPECT_FALSE(tree.Get("s", number) || tree.Get("max", string) || tree.Get("l", dictionary, true));
    EXPECT_FALSE(tree.Get("none", number) || tree.Get("none", list, false) || tree.GetType("none", type) ||
                 tree.Remove("none"));
    ASSERT_TRUE(tree.Get("l", list, false));
    // The list has three items, so index 3 is the first one past its end.
    EXPECT_FALSE((*list)[3] || list->Remove(3) || (*list)[0]->Set("x"));
    EXPECT_EQ(textOf(tree), text);
    EXPECT_EQ(log.Count("Add operation will cause integer overflow"), 2U);
    EXPECT_EQ(log.Count("Out-of-bound bencode list item access"), 2U);

    // Erase(1) takes the 2 out of the list and hands it to s, Remove(0) drops the 1, and INT64_MAX
    // + INT64_MIN leaves -1 in max.
    EXPECT_TRUE(tree.Set("s", list->Erase(1)) && list->Remove(0) && tree.Add("max", INT64_MIN) && tree.Remove("min"));
    EXPECT_EQ(textOf(tree), "d1:lli3ee3:maxi-1e1:si2ee");
}

struct BencodeFile : testing::Test {
    LogCapture log;
    const std::string path = ScratchPath("numbers");
    BENCODE_RESULT status = BENCODE_NO_STREAM;
};

TEST_F(BencodeFile, IsCreatedRewrittenAndReloaded) {
    CBencodeList list(path, status, false);
    EXPECT_EQ(status, BENCODE_OK);
    list.Add(1);
    // Given false, Externalize succeeds without writing: the file that the constructor created
    // stays empty.
    EXPECT_EQ(list.Externalize(false), BENCODE_OK);
    EXPECT_EQ(ReadFile(path), "");

    // The old text is longer than the new one, so a rewrite that did not truncate would leave its
    // tail behind.
    WriteFile(path, "a longer text");
    EXPECT_EQ(list.Externalize(true), BENCODE_OK);
    EXPECT_EQ(ReadFile(path), "li1ee");
    EXPECT_EQ(list.Size(), 1U);

    WriteFile(path, "li2ee");
    // Growing the file fills it with zero bytes, which are ignored after the value. This size is
    // the largest accepted, and one byte more is refused.
    fs::resize_file(path, 10485760);
    EXPECT_EQ(list.Reload(), BENCODE_OK);
    EXPECT_EQ(textOf(list), "li2ee");
    fs::resize_file(path, 10485761);
    EXPECT_EQ(list.Reload(), BENCODE_BAD_CONTENT);
    EXPECT_TRUE(log.Has("File size exceeds maximum limit"));
}

TEST_F(BencodeFile, IsHandedOverOnlyWhenTheLastOneWasTaken) {
    CBencodeDictionary numbers(true);
    numbers.SetStreamPath(path);
    // The 1 goes to the file and empties the container. The 20 finds that file still there, so it
    // goes to the .temp file and stays in the container, and the 3 replaces it in both.
    for (const int value : {1, 20, 3}) {
        numbers.Set("n", value);
        EXPECT_EQ(numbers.Externalize(true), BENCODE_OK);
        EXPECT_EQ(textOf(numbers) == "de", value == 1);
    }
    EXPECT_EQ(ReadFile(path), "d1:ni1ee");
    EXPECT_EQ(ReadFile(path + ".temp"), "d1:ni3ee");
    // A container opened in this mode takes up the pending .temp content, n = 3, not the 1 in the
    // file itself.
    EXPECT_TRUE(CBencodeDictionary(path, status, true) == numbers);

    // Removing the file stands for the reader taking it, after which the next write is handed over
    // and empties the container again.
    fs::remove(path);
    EXPECT_EQ(numbers.Externalize(true), BENCODE_OK);
    EXPECT_EQ(ReadFile(path), "d1:ni3ee");
    EXPECT_EQ(textOf(numbers), "de");
}

TEST_F(BencodeFile, FailuresLeaveFileAndContainerAsTheyWere) {
    CBencodeDictionary numbers(false);
    numbers.Set("n", 1);
    EXPECT_EQ(numbers.Externalize(true), BENCODE_NO_STREAM);
    EXPECT_EQ(numbers.Reload(), BENCODE_NO_STREAM);
    numbers.SetStreamPath(ScratchPath("no/folder"));
    EXPECT_EQ(numbers.Externalize(true), BENCODE_IO_ERROR);

    WriteFile(path, "d1:ai1e1:b");
    // The entry for a was complete before the text broke off, yet none of it is kept.
    EXPECT_EQ(textOf(CBencodeDictionary(path, status, false)), "de");
    EXPECT_EQ(status, BENCODE_BAD_CONTENT);

    const UniqueFd reader(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // flock locks belong to an open file description, so this one conflicts with the container's
    // even within one process. That a shared lock is enough to block Reload shows that Reload asks
    // for an exclusive one.
    ASSERT_EQ(flock(reader.Get(), LOCK_SH | LOCK_NB), 0);
    numbers.SetStreamPath(path);
    EXPECT_EQ(numbers.Reload(), BENCODE_LOCKED);
    EXPECT_EQ(numbers.Externalize(true), BENCODE_IO_ERROR);
    EXPECT_EQ(log.Count("Failed to acquire file lock"), 2U);
    EXPECT_EQ(ReadFile(path), "d1:ai1e1:b");
    EXPECT_EQ(textOf(numbers), "d1:ni1ee");

    // A link is neither followed to where it leads nor replaced.
    const std::string link = ScratchPath("link");
    fs::create_symlink(ScratchPath("nothing yet"), link);
    numbers.SetStreamPath(link);
    EXPECT_EQ(numbers.Reload(), BENCODE_IO_ERROR);
    EXPECT_EQ(numbers.Externalize(true), BENCODE_IO_ERROR);
    EXPECT_EQ(log.Count("refused, since " + link), 2U);
    EXPECT_FALSE(fs::exists(ScratchPath("nothing yet")));
    EXPECT_TRUE(fs::is_symlink(link));
}

} // namespace
