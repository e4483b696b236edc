/*
 * Checks the expiring cache on a fake clock moved by hand, so lifetimes of an hour or a century
 * pass at once and the expiry moment can be hit to the nanosecond. The cases put values, advance
 * the clock, then read them back. An expired entry stays until a Get or Clear, so Count has to be
 * read before the Get to see it.
 */
#include "common/pkg/util/cache/llt/llt.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/clock/fake.h"

namespace tolvo::util::cache::llt {
namespace {

using namespace std::chrono_literals;

TEST(LLTCache, EntryLivesForItsLifetimeThenGoes) {
  lib::clock::FakeClock clock;
  auto c = NewLLTCacheWithDuration(1h, &clock);
  c->Put("k", std::string("v"));
  clock.Advance(59min);
  EXPECT_EQ(c->GetAs<std::string>("k"), "v");
  clock.Advance(1min);  // exactly at the expiry: not yet after it
  EXPECT_EQ(c->GetAs<std::string>("k"), "v");
  clock.Advance(1ns);
  EXPECT_EQ(c->Count(), 1);  // expired but not yet asked for
  EXPECT_FALSE(c->Get("k").has_value());
  EXPECT_EQ(c->Count(), 0);  // the failed Get removed it
  EXPECT_FALSE(c->Get("never").has_value());
}

TEST(LLTCache, ZeroLifetimeOnlyWhileClockStands) {
  lib::clock::FakeClock clock;
  auto c = NewLLTCacheWithDuration(0s, &clock);
  c->Put("k", 42);
  EXPECT_EQ(c->GetAs<int>("k"), 42);
  EXPECT_FALSE(c->GetAs<std::string>("k").has_value());  // wrong type: nothing
  clock.Advance(1ns);
  EXPECT_FALSE(c->Get("k").has_value());
}

TEST(LLTCache, PutReplacesAndRestartsLifetimeClearEmpties) {
  lib::clock::FakeClock clock;
  auto c = NewLLTCacheWithDuration(10s, &clock);
  c->Put("a", 1);
  c->Put("b", 2);
  clock.Advance(8s);
  c->Put("a", 3);
  clock.Advance(8s);
  // The clock is now at 16s: "a" was put again at 8s and lives until 18s, while "b" from 0s ended
  // at 10s.
  EXPECT_EQ(c->GetAs<int>("a"), 3);
  EXPECT_FALSE(c->Get("b").has_value());
  c->Clear();
  EXPECT_EQ(c->Count(), 0);
  EXPECT_FALSE(c->Get("a").has_value());
}

TEST(LLTCache, HugeLifetimeDoesNotOverflow) {
  lib::clock::FakeClock clock;
  // Any clock reading above zero plus this lifetime exceeds the nanosecond range; a sum wrapped to
  // a negative moment would make the entry look expired at once.
  auto c = NewLLTCacheWithDuration(std::chrono::nanoseconds::max(), &clock);
  c->Put("k", 1);
  clock.Advance(24h * 365 * 100);
  EXPECT_EQ(c->GetAs<int>("k"), 1);
}

TEST(LLTCache, DefaultClockIsUsedWhenNoneGiven) {
  lib::clock::FakeClock clock;
  lib::clock::ScopedClock guard(&clock);
  auto c = NewLLTCacheWithDuration(1s);
  c->Put("k", 1);
  EXPECT_TRUE(c->Get("k").has_value());
  clock.Advance(2s);
  EXPECT_FALSE(c->Get("k").has_value());
}

TEST(LLTCache, ConcurrentUse) {
  lib::clock::FakeClock clock;
  auto c = NewLLTCacheWithDuration(5ms, &clock);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Threads collide on purpose: 31 % 17 is 14, so thread 0 starts at k0 and thread 1 at k14
        // of the same 17 keys. The Get result is not checked, as another thread may clear the
        // cache in between.
        const std::string key = "k" + std::to_string((t * 31 + i) % 17);
        c->Put(key, i);
        (void)c->Get(key);
        (void)c->Count();
        if (i % 50 == 0) clock.Advance(1ms);
        if (i % 200 == 0) c->Clear();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(c->Count(), 17);
}

TEST(LLTCacheDeathTest, NegativeLifetimeIsFatal) {
  EXPECT_EXIT(NewLLTCacheWithDuration(-1ns), ::testing::ExitedWithCode(2),
              "duration cannot be negative");
}

}  // namespace
}  // namespace tolvo::util::cache::llt
