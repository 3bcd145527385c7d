#include "core/thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>

namespace corvanta {
namespace {

// The name a thread carries: the system keeps 15 bytes, and a cut must not split a character.
TEST(ThreadName, KeepsFifteenBytesAndNeverHalfACharacter) {
    struct Case {
        const char* given;
        const char* kept;
    };
    const Case cases[] = {
        {"reaper", "reaper"},
        {"writer Loopback", "writer Loopback"},        // exactly 15
        {"writer Microphone", "writer Micropho"},
        {"тикере записи", "тикере з"},                 // two-byte letters, cut between two
        {"aтикере записи", "aтикере "},                // the 15th byte is half a letter: left out
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string kept;
        spawn_joinable("test", [&] {
            set_thread_name(c.given);
            char buf[32] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            kept = buf;
        }).join();
        EXPECT_EQ(kept, c.kept) << c.given;
    }
    // A thread of spawn_joinable is named after its task.
    std::string named;
    spawn_joinable("живой расшифровке", [&] {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        named = buf;
    }).join();
    EXPECT_EQ(named, "живой ра");
}

}  // namespace
}  // namespace corvanta
