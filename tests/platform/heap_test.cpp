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

// After an 8-MB block was freed, whether a 2-MB block comes straight from the system: glibc on its
// own would raise its limit to 8 MB, serve the second block from the heap and keep it there once freed.
bool second_large_block_from_system() {
    // Kept where the compiler cannot prove them unused, or it drops the calls.
    static void* volatile seen = nullptr;
    seen = std::malloc(std::size_t{8} << 20);
    std::free(seen);
    const auto from_system = mallinfo2().hblks;
    seen = std::malloc(std::size_t{2} << 20);
    EXPECT_NE(seen, nullptr);
    const bool mapped = mallinfo2().hblks == from_system + 1;
    std::free(seen);
    EXPECT_EQ(mallinfo2().hblks, from_system);
    return mapped;
}

TEST(Heap, LargeBlocksComeFromTheSystemEvenAfterALargerOneWasFreed) {
    set_up_heap();
    EXPECT_TRUE(second_large_block_from_system());
}

// The limit is fixed for the whole process once set, so each of these is a process of its own.
TEST(Heap, ATunableOutsideMallocKeepsTheLimit) {
    ASSERT_EQ(::setenv("GLIBC_TUNABLES", "glibc.rtld.nns=2:glibc.cpu.x86_shstk=off", 1), 0);
    set_up_heap();
    ::unsetenv("GLIBC_TUNABLES");
    EXPECT_TRUE(second_large_block_from_system());
}

TEST(Heap, AMallocTunableLeavesGlibcItsOwnLimit) {
    ASSERT_EQ(::setenv("GLIBC_TUNABLES", "glibc.rtld.nns=2:glibc.malloc.arena_max=2", 1), 0);
    set_up_heap();
    ::unsetenv("GLIBC_TUNABLES");
    EXPECT_FALSE(second_large_block_from_system());
}

TEST(Heap, OnlyAValueGivenToAMallocTunableCounts) {
    struct Case {
        const char* tunables;
        bool sets_malloc;
    };
    const Case cases[] = {
        {"", false},
        {"glibc.malloc.mmap_threshold=4096", true},
        {"glibc.malloc.arena_max=2", true},
        {"glibc.rtld.nns=2:glibc.malloc.trim_threshold=0", true},
        {"glibc.malloc.tcache_count=0:glibc.rtld.nns=2", true},
        // other namespaces, and names that only look like malloc's
        {"glibc.rtld.nns=2", false},
        {"glibc.cpu.hwcaps=-AVX2_Usable:glibc.pthread.rseq=0", false},
        {"glibc.mallocx.arena_max=2", false},
        {"x.glibc.malloc.arena_max=2", false},
        {"glibc.rtld.nns=glibc.malloc.arena_max", false},
        // entries that set nothing
        {"glibc.malloc.arena_max", false},
        {"glibc.malloc.arena_max=", false},
        {"glibc.malloc.=2", false},
        {"::", false},
    };
    for (const Case& c : cases) EXPECT_EQ(sets_malloc_tunable(c.tunables), c.sets_malloc) << '"' << c.tunables << '"';
}

}  // namespace
}  // namespace corvanta::platform
