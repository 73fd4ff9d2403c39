/*
 * Calls obtain_app_context with its default body and with bodies supplied by the tests, checking
 * which thread the body runs on, what comes back, and how the process ends when the body fails or
 * throws. The failing cases are death tests, because the call ends the process; they check both
 * the exit and the text on standard error.
 */
#include "app/context_thread.hpp"

#include <atomic>
#include <new>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

using namespace vemlar;
using namespace vemlar::app;

TEST(ContextThread, HandsBackTheContextBuiltAroundTheVeryAssetTable) {
    auto made = obtain_app_context(context::EMBEDDED_ASSETS);
    // Equal addresses, not just equal contents, show that the table was not copied on its way
    // through the thread.
    EXPECT_EQ(made.assets.entries().data(), context::EMBEDDED_ASSETS.entries().data());
    EXPECT_EQ(made.assets.entries().size(), context::EMBEDDED_ASSETS.entries().size());
    EXPECT_EQ(made.configuration.identity.identifier, "com.pellumar.vemlar-desktop");
    EXPECT_EQ(made.configuration.identity.version, "0.8.1");
}

TEST(ContextThread, RunsTheBodyOnceOnANamedThreadWithAnEightMebibyteStack) {
    std::atomic<int> calls{0};
    std::string name;
    std::size_t stack = 0;
    pthread_t caller = pthread_self(), ran_on{};
    const context::EmbeddedAsset* table = nullptr;
    // The body writes the captured locals from another thread; they are read only after
    // obtain_app_context has returned.
    auto made = obtain_app_context(context::EMBEDDED_ASSETS, [&](context::EmbeddedAssets assets) {
        ++calls;
        ran_on = pthread_self();
        // Linux thread names hold at most 15 bytes and a NUL, hence also the length check on the
        // constant below.
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        table = assets.entries().data();
        // Passing on to the regular body still yields a complete context for the last check.
        return context_thread_body(assets);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(pthread_equal(ran_on, caller));
    EXPECT_EQ(name, CONTEXT_THREAD_NAME);
    EXPECT_LE(std::string(CONTEXT_THREAD_NAME).size(), 15u);
    EXPECT_EQ(stack, 8u * 1024 * 1024);
    EXPECT_EQ(table, context::EMBEDDED_ASSETS.entries().data());
    EXPECT_EQ(made.assets.entries().data(), table);
}

TEST(ContextThreadDeathTest, ABrokenConstantIsReportedByTheThreadThenStartUpEndsWith101) {
    // This style runs the test binary anew for the death statement, instead of continuing in a
    // fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto broken = [](context::EmbeddedAssets assets) {
        return context::build_app_context(assets, context::ContextConstants{.version = "0.8", .dev_url = "http://localhost:1420/"});
    };
    // The order matters: the thread's own line with some reason comes first, then the start-up
    // line, and the closing anchor allows nothing after it.
    EXPECT_EXIT(obtain_app_context(context::EMBEDDED_ASSETS, broken), ::testing::ExitedWithCode(101),
                "thread 'vemlar-context' failed: .+\n"
                "the generated application context failed while it was being created\n$");
}

TEST(ContextThreadDeathTest, AFailedAllocationAbortsWithoutTheStartUpLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The return type must be spelled out, since a body that only throws would be deduced as void.
    auto starving = [](context::EmbeddedAssets) -> std::expected<context::AppContext, std::string> {
        throw std::bad_alloc();
    };
    EXPECT_EXIT(obtain_app_context(context::EMBEDDED_ASSETS, starving), ::testing::KilledBySignal(SIGABRT),
                ::testing::AllOf(::testing::HasSubstr("memory allocation failed on thread 'vemlar-context'"),
                                 ::testing::Not(::testing::HasSubstr("generated application context"))));
}
