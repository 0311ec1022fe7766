#include "build/leaves_freed_behind.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/chosen_threads.h"

namespace {

using Leaf = std::vector<int>;

// However many compute threads there are, and however the flush ends, it
// runs on the calling thread, its result comes back, and every leaf it
// handed over is empty on return (none is freed before it is handed over).
TEST(LeavesFreedBehind, TheFlushRunsOnTheCallerAndEveryLeafHandedOverIsFreed) {
    enum class End { Written, Refused, Threw };
    for (const unsigned threads : {1u, 2u, 8u}) {
        for (const End end : {End::Written, End::Refused, End::Threw}) {
            const std::string name = std::to_string(threads) + " threads, end " + std::to_string(static_cast<int>(end));
            nebu::test::ChosenThreads chosen(threads);
            std::vector<Leaf> leaves(40, Leaf(1000, 7));
            const std::thread::id caller = std::this_thread::get_id();
            bool onCaller = false;
            bool keptUntilHandedOver = true;
            auto flush = [&](const auto& freeLater) {
                onCaller = std::this_thread::get_id() == caller;
                for (std::size_t i = 0; i < leaves.size(); ++i) {
                    // The last leaf is never handed over.
                    if (i + 1 == leaves.size()) break;
                    keptUntilHandedOver = keptUntilHandedOver && leaves[i].size() == 1000;
                    freeLater(leaves[i]);
                }
                if (end == End::Threw) throw std::runtime_error("refused");
                return end == End::Written;
            };
            bool result = false;
            bool threw = false;
            try {
                result = nebu::FlushFreeingBehind<Leaf>(flush);
            } catch (const std::runtime_error&) {
                threw = true;
            }
            EXPECT_TRUE(onCaller) << name;
            EXPECT_TRUE(keptUntilHandedOver) << name;
            EXPECT_EQ(threw, end == End::Threw) << name;
            EXPECT_EQ(result, end == End::Written) << name;
            if (end != End::Threw) {
                for (std::size_t i = 0; i + 1 < leaves.size(); ++i) {
                    EXPECT_EQ(leaves[i].capacity(), 0u) << name << ", leaf " << i;
                }
            }
            EXPECT_EQ(leaves.back().size(), 1000u) << name;
        }
    }
}

}  // namespace
