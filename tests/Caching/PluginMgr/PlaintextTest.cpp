#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/crypto.h>

#include "Caching/CacheFixture.h"

// This program inspects every block of the heap as it is given back, for the record and the key that a test has
// marked. The marks live outside the heap.
namespace {

std::atomic<bool> g_watching = false;
std::atomic<int> g_blocksInTheClear = 0;
std::array<uint8_t, 32> g_recordMark;
std::array<uint8_t, 32> g_key;

bool holds(const void* block, size_t size, const std::array<uint8_t, 32>& mark) {
    return memmem(block, size, mark.data(), mark.size()) != nullptr;
}

void inspect(void* block) {
    if (block != nullptr && g_watching) {
        const size_t size = malloc_usable_size(block);
        if (holds(block, size, g_recordMark) || holds(block, size, g_key)) {
            ++g_blocksInTheClear;
        }
    }
}

} // namespace

void* operator new(size_t size) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept {
    inspect(block);
    std::free(block);
}

void operator delete(void* block, size_t) noexcept {
    inspect(block);
    std::free(block);
}

namespace {

TEST(Plaintext, NoRecordOrKeyIsLeftInTheClearInMemoryThatIsGivenBack) {
    std::mt19937 random(std::random_device{}());
    const auto fill = [&](auto& bytes) { std::generate(bytes.begin(), bytes.end(), [&] { return random(); }); };
    fill(g_recordMark);
    fill(g_key);
    WriteFile(kKeyPath, AsText(g_key));

    // Small, larger than the usual room once decompressed, and too large to be compressed.
    const struct {
        size_t before;
        bool noise;
    } records[] = {{40, false}, {20000, false}, {8000, true}};
    g_watching = true;
    {
        Chain chain;
        ASSERT_EQ(chain.status, LV_SUCCESS);
        for (const auto& shape : records) {
            const size_t size = shape.before + g_recordMark.size() + 60;
            Bytes record(size, 'a');
            if (shape.noise) {
                std::generate_n(record.begin(), shape.before, [&] { return random(); });
            }
            std::copy(g_recordMark.begin(), g_recordMark.end(), record.begin() + static_cast<ptrdiff_t>(shape.before));

            ASSERT_EQ(chain.plugins.ProcessForward(record), LV_SUCCESS);
            EXPECT_FALSE(holds(record.data(), record.size(), g_recordMark));
            ASSERT_EQ(chain.plugins.ProcessBackward(record), LV_SUCCESS);
            ASSERT_EQ(record.size(), size);
            EXPECT_TRUE(holds(record.data() + shape.before, g_recordMark.size(), g_recordMark));
            OPENSSL_cleanse(record.data(), record.size()); // The caller's part.
        }
    }
    g_watching = false;
    EXPECT_EQ(g_blocksInTheClear, 0);
}

} // namespace
