// Per-thread objects: each thread has its own, made on first use and destroyed
// once as its thread ends, intact up to its destructor even while many threads
// end together among others that allocate.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "os/thread.hpp"

namespace thread_object_test {

using vesko::os::thread_object;

std::atomic<int> g_destroyed{0};
std::atomic<int> g_spoiled{0};

// Holds a text and the letter it was filled with; its destructor checks the
// text is still whole, which fails where the object's storage was freed first.
struct Checked {
    std::string text;
    char letter = 0;
    ~Checked() {
        if (letter != 0 && text != std::string(300, letter)) g_spoiled.fetch_add(1);
        g_destroyed.fetch_add(1);
    }
};
struct SecondTag;

TEST(ThreadObject, EachThreadHasItsOwnAndItEndsWithTheThread) {
    g_destroyed = 0;
    Checked& mine = thread_object<Checked>();
    mine.text = "main";
    const int before = g_destroyed.load();
    std::thread worker([&] {
        Checked& own = thread_object<Checked>();
        EXPECT_NE(&own, &mine);
        EXPECT_TRUE(own.text.empty());
        EXPECT_EQ(&thread_object<Checked>(), &own);             // made once per thread
        EXPECT_NE((&thread_object<Checked, SecondTag>()), &own);  // a tag makes another
    });
    worker.join();
    EXPECT_EQ(g_destroyed.load() - before, 2);
    EXPECT_EQ(mine.text, "main");
}

TEST(ThreadObject, ObjectsAreWholeWhenManyThreadsEndAmongOthersAllocating) {
    g_spoiled = 0;
    g_destroyed = 0;
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int i = 0; i < 2; ++i) {
        churn.emplace_back([&] {
            while (!stop.load()) {
                std::vector<std::string> texts(64, std::string(300, 'z'));
                texts.clear();
            }
        });
    }
    int made = 0;
    for (int round = 0; round < 30; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([i] {
                for (auto* object : {&thread_object<Checked>(), &thread_object<Checked, SecondTag>()}) {
                    object->letter = static_cast<char>('a' + i);
                    object->text.assign(300, object->letter);
                }
            });
            made += 2;
        }
        for (auto& t : threads) t.join();
    }
    stop = true;
    for (auto& t : churn) t.join();
    EXPECT_EQ(g_destroyed.load(), made);
    EXPECT_EQ(g_spoiled.load(), 0);
}

}  // namespace thread_object_test
