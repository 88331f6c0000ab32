#include "Caching/CacheFixture.h"
#include "Caching/RecordTransformers.h"

namespace {

template <typename T>
std::string number(T value) {
    return {reinterpret_cast<const char*>(&value), sizeof value};
}

std::string text(const std::string& value) {
    return number<uint16_t>(value.size()) + value;
}

std::string repeated(const std::string& entry, size_t times) {
    std::string all;
    while (times-- > 0) {
        all += entry;
    }
    return all;
}

const std::string kHash(32, 'h');
const std::string kMeasurements = number<uint8_t>(6) + number<uint32_t>(1000) + number<uint32_t>(2000) +
                                  number<uint64_t>(11) + number<uint64_t>(22) + number<uint32_t>(3) +
                                  number<uint32_t>(0);
const std::string kVersion2Fields = number<uint64_t>(1000500) + number<uint64_t>(2000500) + number<uint32_t>(9) +
                                    text("/bin/a") + text("-x") + text("/bin/b") + text("-y");
const std::string kUnknownVersion2Fields = std::string(20, '\0') + repeated(text("Unknown"), 4);
const std::string kInterface = "PYXI\1" + number<uint32_t>(21) + number<uint32_t>(5) + number<uint32_t>(2) + "\1" +
                               text("eth0") + number<uint16_t>(0) + text("") + "EM";

// With many modules the record outgrows the usual buffers.
std::string flowRecord(uint8_t version, uint16_t modules, const std::string& version2Fields = kVersion2Fields) {
    const std::string fields = number<uint32_t>(77) + text("192.0.2.1") + number<uint16_t>(40000) + text("192.0.2.2") +
                               number<uint16_t>(443) + (version == 3 ? "\1" : "") + kMeasurements + text("child") +
                               text("parent") + text(kHash) + text(kHash) + text("ann") + number<uint16_t>(1) +
                               text("bob") + number<uint16_t>(2) + text("cid") + number<uint16_t>(4) +
                               text("corp.example") + text("host.example") + number(modules) +
                               repeated(text("libm.so"), modules) + number(modules) + repeated(text(kHash), modules) +
                               (version >= 2 ? version2Fields : "") + (version == 3 ? number<uint16_t>(0) : "") + "EM";
    return "PYXN" + number(version) + number<uint32_t>(fields.size()) + fields;
}

std::string legacyRecord(bool withUserTypes, uint32_t modules) {
    const auto terminated = [](const std::string& value) { return value + '\0'; };
    const std::string userType(withUserTypes ? 2 : 0, '\0');
    return "PYXO" + number<uint32_t>(77) + terminated("192.0.2.1") + number<uint16_t>(40000) + terminated("192.0.2.2") +
           number<uint16_t>(443) + kMeasurements + terminated("child") + terminated("parent") + kHash + kHash +
           terminated("ann") + userType + terminated("bob") + userType + terminated("cid") + userType +
           terminated("corp.example") + terminated("host.example") + number(modules) +
           repeated(terminated("libm.so"), modules) + number(modules) + repeated(kHash, modules);
}

struct Case {
    int version;
    std::vector<std::pair<std::string, std::string>> records; // Before and after.
    size_t replayed;
};

std::vector<Case> cases() {
    const std::vector<std::pair<std::string, std::string>> legacy = {
        {legacyRecord(false, 0), legacyRecord(true, 0)}, {legacyRecord(false, 300), legacyRecord(true, 300)}};
    return {
        {0, legacy, 0},
        {8, legacy, 0},
        {18,
         {{flowRecord(1, 0), flowRecord(3, 0, kUnknownVersion2Fields)},
          {kInterface, kInterface},
          {legacyRecord(true, 1), legacyRecord(true, 1)},
          {flowRecord(1, 300), flowRecord(3, 300, kUnknownVersion2Fields)}},
         3},
        {28,
         {{flowRecord(2, 2), flowRecord(3, 2)},
          {kInterface, kInterface},
          {flowRecord(1, 2), flowRecord(1, 2)},
          {flowRecord(2, 300), flowRecord(3, 300)}},
         4},
        {29, {{flowRecord(3, 2), flowRecord(3, 2)}}, 1},
    };
}

class Migration : public CacheFixture, public testing::WithParamInterface<Case> {};

TEST_P(Migration, RewritesEveryRowPastGapsAndDamageUpToTheHighestId) {
    Chain chain;
    Database database;
    database.Create(GetParam().version);
    database.Insert(4, "undecryptable");
    std::vector<std::string> expected{"failed"};
    for (const auto& [before, after] : GetParam().records) {
        const bool last = expected.size() == GetParam().records.size();
        database.Insert(last ? INT64_MAX : 5 * std::ssize(expected), chain.Seal(before));
        expected.push_back(after);
    }

    Start();
    ASSERT_TRUE(log.WaitFor("Caching flow information"));
    EXPECT_EQ(database.Number("SELECT VALUE FROM METADATA WHERE PARAMETER='VERSION'"), 30);
    std::vector<std::string> rows = database.Run("SELECT INFO FROM PROCESS_DATA ORDER BY ID");
    std::transform(rows.begin(), rows.end(), rows.begin(), [&](const std::string& row) { return chain.Open(row); });
    EXPECT_EQ(rows, expected);

    registrar.AllowExport(true);
    ASSERT_TRUE(log.WaitFor("Database empty"));
    EXPECT_EQ(replay.Size(), GetParam().replayed);
}

INSTANTIATE_TEST_SUITE_P(FromVersion, Migration, testing::ValuesIn(cases()),
                         [](const auto& test) { return std::to_string(test.param.version); });

TEST(RecordTransformers, RefuseCutAndForeignRecordsAndTooLittleRoom) {
    const std::tuple<RecordTransformer, std::string, size_t, LV_STATUSCODE> transformers[] = {
        {transformLegacyRecord, legacyRecord(false, 2), 6, LV_INVALID_ARGUMENT},
        {transformFlowRecordV1ToV2, flowRecord(1, 2), 56, LV_NO_ROOM},
        {transformFlowRecordV2ToV3, flowRecord(2, 2), 3, LV_NO_ROOM},
    };
    for (const auto& [transform, record, growth, withoutRoom] : transformers) {
        Bytes output(record.size() + growth);
        size_t size = 0;
        EXPECT_EQ(transform(AsBytes(record), output, size), LV_SUCCESS);
        EXPECT_EQ(size, output.size());
        EXPECT_EQ(transform(AsBytes(record), std::span(output).subspan(1), size), withoutRoom);
        EXPECT_EQ(transform(AsBytes("PYXQ" + record.substr(4)), output, size), LV_INVALID_ARGUMENT);
        for (size_t length = 0; length < record.size(); ++length) {
            EXPECT_EQ(transform(AsBytes(record).first(length), output, size), LV_INVALID_ARGUMENT) << length;
        }
    }
}

} // namespace
