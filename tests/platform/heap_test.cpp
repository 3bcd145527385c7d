#include "platform/heap.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace corvanta::platform {
namespace {

long resident_bytes() {
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// What a finished recording leaves: a thread that is gone, 64 MB it freed in its own arena, and one
// block still in use above it, so nothing shrinks the arena by itself.
TEST(Heap, FreedMemoryOfAnEndedThreadGoesBackAndLiveBlocksStay) {
    constexpr std::size_t kBlock = 4096, kBlocks = 16384;
    char* kept = nullptr;
    std::thread([&] {
        std::vector<char*> blocks(kBlocks);
        for (char*& b : blocks) {
            b = static_cast<char*>(std::malloc(kBlock));
            ASSERT_NE(b, nullptr);
            std::memset(b, 1, kBlock);
        }
        kept = static_cast<char*>(std::malloc(kBlock));
        ASSERT_NE(kept, nullptr);
        std::memset(kept, 7, kBlock);
        for (char* b : blocks) std::free(b);
    }).join();
    ASSERT_NE(kept, nullptr);

    const long before = resident_bytes();
    release_free_heap();
    const long after = resident_bytes();
    EXPECT_GT(before - after, static_cast<long>(kBlock * kBlocks / 2)) << before << " -> " << after;
    for (std::size_t i = 0; i < kBlock; ++i) ASSERT_EQ(kept[i], 7) << i;
    std::free(kept);

    release_free_heap();  // nothing left to give: harmless
}

// glibc on its own would serve the second block from the heap after the first was freed, and keep it
// there once freed.
TEST(Heap, LargeBlocksComeFromTheSystemEvenAfterALargerOneWasFreed) {
    set_up_heap();
    // Kept where the compiler cannot prove them unused, or it drops the calls.
    static void* volatile seen = nullptr;
    seen = std::malloc(std::size_t{8} << 20);
    std::free(seen);
    const auto from_system = mallinfo2().hblks;
    seen = std::malloc(std::size_t{2} << 20);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(mallinfo2().hblks, from_system + 1);
    std::free(seen);
    EXPECT_EQ(mallinfo2().hblks, from_system);
}

}  // namespace
}  // namespace corvanta::platform
