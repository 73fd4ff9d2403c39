/*
 * Hands work to run_named_thread and checks the three ways a call can end: a value, an error from
 * the work itself, and a thread that could not be created. The started flag in the error tells the
 * last two apart.
 */
#include "desktop/named_thread.hpp"

#include <cstdint>

#include <gtest/gtest.h>
#include <pthread.h>

using vemlar::desktop::run_named_thread;

TEST(NamedThread, RunsTheWorkOnceOnItsOwnNamedThreadAndHandsBackTheResult) {
    int calls = 0;
    pthread_t caller = pthread_self();
    auto made = run_named_thread<std::string>("worker-name", 1 << 20, [&]() -> std::expected<std::string, std::string> {
        ++calls;
        // Linux allows 16 bytes for a thread name with its closing null, so the 11 characters of
        // worker-name fit uncut.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        if (pthread_equal(pthread_self(), caller)) return std::unexpected("ran on the caller");
        return std::string(name);
    });
    ASSERT_TRUE(made) << made.error().reason;
    EXPECT_EQ(*made, "worker-name");
    EXPECT_EQ(calls, 1);
}

TEST(NamedThread, AFailureIsReportedNamingTheThread) {
    ::testing::internal::CaptureStderr();
    auto made = run_named_thread<int>("broken-one", 1 << 20, []() -> std::expected<int, std::string> {
        return std::unexpected("constant does not parse");
    });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "thread 'broken-one' failed: constant does not parse\n");
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().started);
}

TEST(NamedThread, AThreadTheSystemRefusesIsNotStartedAndSaysWhy) {
    bool ran = false;
    // A size of half the address space cannot be mapped, so creation fails before the lambda can
    // run.
    auto made = run_named_thread<int>("too-big", SIZE_MAX / 2, [&]() -> std::expected<int, std::string> {
        ran = true;
        return 1;
    });
    ASSERT_FALSE(made);
    EXPECT_FALSE(made.error().started);
    EXPECT_FALSE(made.error().reason.empty());
    EXPECT_FALSE(ran);
}
