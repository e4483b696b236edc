/*
 * Tests the in-memory store, the store that fails over between members, and the forwarding
 * wrapper, each through the calls a client makes. InMemStore is checked directly for naming rules,
 * copies, shared buffers and threads. For MultiStore, scripted StubStore members count the calls
 * that reach them, and LastSuccessful shows which member the store settled on, so a test sees both
 * the answer and who was asked. The wrapper is checked by writing on one side and reading on the
 * other. An Error tests true when it holds a failure, so ASSERT_FALSE around a call means the call
 * succeeded.
 */
#include "common/pkg/object-store/stores.h"
#include "lib/digest/sha256.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "testing/storecontract/store_contract.h"

namespace tolvo::objectstore {
namespace {

using namespace std::chrono_literals;

// A fixed time counted in whole seconds from the clock's epoch, so modification times compare
// exactly and never depend on when the test runs.
TimePoint At(int64_t s) { return TimePoint(std::chrono::seconds(s)); }

TEST(InMemStore, PassesTheStoreContract) {
  InMemStore s;
  testing::RunStoreContract(s, {.keeps_mod_time = true, .sha256 = true});
}

TEST(InMemStore, ContractBasics) {
  InMemStore s;
  EXPECT_TRUE(s.ListObjects("data/").objects.empty());
  EXPECT_TRUE(IsNotExist(s.GetObject("a").err));
  EXPECT_TRUE(IsNotExist(s.DeleteObject("a")));
  ASSERT_FALSE(s.PutObject("data/a", "abc", At(100)));
  auto info = s.GetObjectInfo("data/a");
  ASSERT_FALSE(info.err);
  EXPECT_EQ(info.info->Size, 3);
  EXPECT_EQ(info.info->ModTime, At(100));
  EXPECT_EQ(info.info->SHA256hash, lib::digest::Sha256Hex("abc"));
  EXPECT_EQ(info.info->ETag, info.info->SHA256hash);
  // Asking with the ETag the object still has gives neither a description nor an error. Callers
  // have to tell this "unchanged" answer from a failure by looking at both.
  auto nm = s.GetObjectIfModified("data/a", info.info->ETag);
  EXPECT_FALSE(nm.info);
  EXPECT_FALSE(nm.err);
  auto got = s.GetObject("data/a");
  // The content of a plain read belongs to the caller: overwriting its first byte must not show in
  // the next read.
  got.content[0] = 'X';
  EXPECT_EQ(s.GetObject("data/a").content, "abc");
  ASSERT_FALSE(s.PutObject("data/b", "", At(1)));
  ASSERT_FALSE(s.PutObject("other", "", At(1)));
  // Listing goes by name prefix: "data/" matches data/a and data/b but not other, while the empty
  // prefix matches all three.
  EXPECT_EQ(s.ListObjects("data/").objects.size(), 2u);
  EXPECT_EQ(s.ListObjects("").objects.size(), 3u);
  EXPECT_EQ(s.PutObject("/abs", "", At(1)).Text(), "Path error: absolute paths are not allowed");
  EXPECT_EQ(s.PutObject("", "", At(1)).Text(), "Path error: empty object name is not allowed");
  EXPECT_EQ(s.PutObject("data/", "", At(1)).Text(),
            "Path error: object names ending with a slash are not allowed");
  EXPECT_EQ(s.DeleteObject("data/").Text(),
            "Path error: object names ending with a slash are not allowed");
  // The refused puts and the refused delete above left nothing behind and removed nothing, so the
  // count is still three.
  EXPECT_EQ(s.ListObjects("").objects.size(), 3u);
  EXPECT_FALSE(s.DeleteObject("data/a"));
  EXPECT_TRUE(IsNotExist(s.GetObject("data/a").err));
}

// A shared read hands out the store's own description and content, which a put replaces whole:
// a reader still holding the old ones sees them as they were.
TEST(InMemStore, SharedReadsHoldTheStoresBuffers) {
  InMemStore s;
  ASSERT_FALSE(s.PutObject("data/a", "abc", At(100)));
  const SharedGetResult first = s.GetObjectShared("data/a");
  const SharedGetResult again = s.GetObjectShared("data/a");
  ASSERT_TRUE(first.info && first.content) << first.err.Text();
  // Pointers are compared, not values: with no put in between, two shared reads must return the
  // very same buffers rather than equal copies.
  EXPECT_EQ(again.info.get(), first.info.get());
  EXPECT_EQ(again.content.get(), first.content.get());
  ASSERT_FALSE(s.PutObject("data/a", "abcd", At(200)));
  const SharedGetResult after = s.GetObjectShared("data/a");
  ASSERT_TRUE(after.info && after.content);
  EXPECT_EQ(after.info->Size, 4);
  EXPECT_EQ(after.info->ModTime, At(200));
  EXPECT_EQ(*after.content, "abcd");
  EXPECT_EQ(first.info->Size, 3);
  EXPECT_EQ(first.info->ModTime, At(100));
  EXPECT_EQ(first.info->SHA256hash, lib::digest::Sha256Hex("abc"));
  EXPECT_EQ(*first.content, "abc");
  EXPECT_TRUE(IsNotExist(s.GetObjectShared("data/b").err));
  EXPECT_FALSE(s.GetObjectShared("data/b").info);
}

// Each thread writes only under its own data/t prefix, so what it reads back right after a put
// must be its own object even while the other threads write and list.
TEST(InMemStore, ConcurrentUse) {
  InMemStore s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 200; ++i) {
        std::string name = "data/t" + std::to_string(t) + "/" + std::to_string(i % 10);
        // A failed ASSERT inside the lambda only returns from the lambda: it ends this thread's
        // loop, and the other threads carry on.
        ASSERT_FALSE(s.PutObject(name, std::string(i, 'x'), At(i)));
        auto g = s.GetObject(name);
        ASSERT_FALSE(g.err);
        ASSERT_EQ(g.info->Size, static_cast<int64_t>(g.content.size()));
        (void)s.ListObjects("data/");
      }
    });
  }
  for (auto& th : threads) th.join();
  // Eight threads with ten names each, since i % 10 makes later rounds overwrite earlier ones: 8 *
  // 10 = 80 objects.
  EXPECT_EQ(s.ListObjects("").objects.size(), 80u);
}

// A member whose every operation answers with a scripted error and counts its calls.
class StubStore : public ObjectStore {
 public:
  // The first error is the answer to every operation but Close, which has its own; a default Error
  // means success.
  explicit StubStore(Error err = {}, Error close_err = {})
      : err_(std::move(err)), close_err_(std::move(close_err)) {}
  Error Close() override {
    ++calls;
    return close_err_;
  }
  Error DeleteObject(std::string_view) override {
    ++calls;
    return err_;
  }
  // There is no GetObject override in this class, so a plain get is counted only through the
  // overrides here. The size of 1 agrees with the content "x".
  GetResult GetObjectIfModified(std::string_view name, std::string_view) override {
    ++calls;
    if (err_) return {std::nullopt, {}, err_};
    return {ObjectInfo{std::string(name), 1, {}, "", ""}, "x", {}};
  }
  InfoResult GetObjectInfo(std::string_view name) override {
    ++calls;
    if (err_) return {std::nullopt, err_};
    return {ObjectInfo{std::string(name), 1, {}, "", ""}, {}};
  }
  ListResult ListObjects(std::string_view) override {
    ++calls;
    return {{}, err_};
  }
  // The content is recorded before the error is returned, so a member that fails still shows what
  // it was handed.
  Error PutObject(std::string_view, std::string content, TimePoint) override {
    ++calls;
    last_content = content;
    return err_;
  }
  // Changes the scripted answer in the middle of a test; the call count is left alone and has to
  // be reset separately.
  void Set(Error e) { err_ = std::move(e); }
  int calls = 0;
  std::string last_content;

 private:
  Error err_, close_err_;
};

enum class Op { kGet, kInfo, kDelete, kList, kPut };

// Reduces every operation to its Error, so that one table can drive them all.
Error RunOp(MultiStore& m, Op op) {
  switch (op) {
    case Op::kGet: return m.GetObject("n").err;
    case Op::kInfo: return m.GetObjectInfo("n").err;
    case Op::kDelete: return m.DeleteObject("n");
    case Op::kList: return m.ListObjects("").err;
    case Op::kPut: return m.PutObject("n", "content", {});
  }
  return {};
}

TEST(MultiStore, AnswerTable) {
  const Error conn = Error::New("dial tcp: connection refused");
  const Error denied = Error::New("Authorization error: Access denied");
  // One member's clock: the next may accept the same request.
  const Error date = Error::New(
      "Error response status code 401(401 Unauthorized): Authorization error: request date is "
      "out of range\n");
  // The second member always succeeds, so whether it was called shows if the first answer was
  // final. A missing object is final for get, info and delete, but a list or a put moves on to the
  // next member.
  struct Case {
    Op op;
    Error first;
    bool second_called;
    // Index of the member whose answer was taken, which need not be a success: a get that is
    // denied by the first member still gives 0.
    int last_successful;
  } cases[] = {
      {Op::kGet, ErrNotExist(), false, 0},
      {Op::kInfo, ErrNotExist(), false, 0},
      {Op::kDelete, ErrNotExist(), false, 0},
      {Op::kList, ErrNotExist(), true, 1},
      {Op::kPut, ErrNotExist(), true, 1},
      {Op::kGet, conn, true, 1},
      {Op::kPut, conn, true, 1},
      {Op::kList, conn, true, 1},
      {Op::kGet, denied, false, 0},
      {Op::kPut, denied, false, 0},
      {Op::kList, denied, false, 0},
      {Op::kGet, date, true, 1},
      {Op::kInfo, date, true, 1},
      {Op::kPut, date, true, 1},
      {Op::kList, date, true, 1},
      {Op::kDelete, date, true, 1},
      {Op::kDelete, Error(), false, 0},
  };
  for (const auto& c : cases) {
    auto a = std::make_shared<StubStore>(c.first);
    auto b = std::make_shared<StubStore>();
    MultiStore m({a, b}, false);
    Error got = RunOp(m, c.op);
    EXPECT_EQ(b->calls, c.second_called ? 1 : 0) << static_cast<int>(c.op) << " " << c.first.Text();
    EXPECT_EQ(m.LastSuccessful, c.last_successful)
        << static_cast<int>(c.op) << " " << c.first.Text();
    if (!c.second_called) {
      // The second half covers the delete that succeeds, where both errors are empty.
      EXPECT_TRUE(got.SameAs(c.first) || (!got && !c.first));
    }
  }
}

TEST(MultiStore, NoAnswerReturnsLastResult) {
  auto a = std::make_shared<StubStore>(Error::New("a down"));
  auto b = std::make_shared<StubStore>(Error::New("b down"));
  MultiStore m({a, b}, false);
  EXPECT_EQ(m.GetObject("n").err.Text(), "b down");
  // No member gave a usable answer, so none is remembered; -1 stands for that.
  EXPECT_EQ(m.LastSuccessful, -1);
  MultiStore empty;
  for (Op op : {Op::kGet, Op::kInfo, Op::kDelete, Op::kList, Op::kPut}) {
    EXPECT_EQ(RunOp(empty, op).Text(), "No stores in a MiltiStore");
  }
  EXPECT_FALSE(empty.Close());
}

// The content is passed by value, so handing it over to the first member by move would leave the
// second with an empty string. The first member fails here to force that second call.
TEST(MultiStore, PutGivesEveryMemberTheContent) {
  auto a = std::make_shared<StubStore>(Error::New("a down"));
  auto b = std::make_shared<StubStore>();
  MultiStore m({a, b}, false);
  ASSERT_FALSE(m.PutObject("n", "payload", {}));
  EXPECT_EQ(a->last_content, "payload");
  EXPECT_EQ(b->last_content, "payload");
}

// Synchronisation fetches from one peer over several connections at once: the member stuck
// to is shared state (the thread sanitizer reports a race without the lock).
TEST(MultiStore, ServesSeveralThreadsAtOnce) {
  auto a = std::make_shared<InMemStore>();
  auto b = std::make_shared<InMemStore>();
  ASSERT_FALSE(a->PutObject("n", "x", At(1)));
  MultiStore m({a, b}, true);
  std::atomic<int> answered{0};
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all the gets before
    // the counter is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          if (m.GetObject("n").content == "x") ++answered;
        }
      });
    }
  }
  // 4 threads * 200 gets. Only the first member holds the object, so a get that strayed to the
  // second would lower the count.
  EXPECT_EQ(answered.load(), 800);
  EXPECT_EQ(m.LastSuccessful, 0);
}

TEST(MultiStore, StickyMode) {
  auto a = std::make_shared<StubStore>(Error::New("a down"));
  auto b = std::make_shared<StubStore>();
  MultiStore m({a, b}, true);
  ASSERT_FALSE(m.GetObject("n").err);  // tries A, then B answers
  EXPECT_EQ(m.LastSuccessful, 1);
  a->Set({});
  b->Set(Error::New("b down"));
  a->calls = b->calls = 0;
  // One failure is not enough to leave the member stuck to: its error is returned although the
  // first member would answer by now.
  EXPECT_EQ(m.GetObject("n").err.Text(), "b down");
  EXPECT_EQ(a->calls, 0);
  EXPECT_EQ(b->calls, 1);
  EXPECT_EQ(m.LastSuccessful, 1);
  // Out of range counts as none: every member is tried again.
  m.LastSuccessful = 7;
  EXPECT_FALSE(m.GetObject("n").err);
  EXPECT_EQ(m.LastSuccessful, 0);
}

// A member stuck to that fails kStickyFailoverAfter calls in a row (a refused access counts)
// gives the entry back to fail-over.
TEST(MultiStore, StickyFailsOverAfterConsecutiveFailures) {
  const Error conn = Error::New("dial tcp: connection refused");
  const Error denied = Error::New("Authorization error: request date is out of range");
  struct Case {
    // The third failure in a row triggers fail-over within the same call, so A gets 3 calls and B
    // gets 1. With conn, conn, success, conn, conn the run never exceeds two and B is not asked. A
    // missing object resets the count just as a success does.
    const char* what;
    std::vector<Error> stuck;  // what A answers, call by call, once stuck to
    int calls_on_a;            // calls A gets
    int b_calls;               // calls B gets
    int last_successful;
  } cases[] = {
      {"connection errors", {conn, conn, conn}, 3, 1, 1},
      {"refused access", {denied, denied, denied}, 3, 1, 1},
      {"a success in between starts the count anew", {conn, conn, Error(), conn, conn}, 5, 0, 0},
      {"missing objects are answers", {conn, ErrNotExist(), conn, conn}, 4, 0, 0},
  };
  for (const auto& c : cases) {
    auto a = std::make_shared<StubStore>();
    auto b = std::make_shared<StubStore>();
    MultiStore m({a, b}, true);
    // This first get makes the store stick to A; the count is then cleared so that only the
    // scripted calls are measured.
    ASSERT_FALSE(m.GetObject("n").err);
    ASSERT_EQ(m.LastSuccessful, 0);
    a->calls = 0;
    for (const Error& e : c.stuck) {
      a->Set(e);
      (void)m.GetObject("n");
    }
    EXPECT_EQ(a->calls, c.calls_on_a) << c.what;
    EXPECT_EQ(b->calls, c.b_calls) << c.what;
    EXPECT_EQ(m.LastSuccessful, c.last_successful) << c.what;
  }
  // When no other member answers either, the next call tries every member from the first.
  auto a = std::make_shared<StubStore>();
  auto b = std::make_shared<StubStore>(conn);
  MultiStore m({a, b}, true);
  ASSERT_FALSE(m.PutObject("n", "x", {}));
  a->Set(conn);
  for (int i = 0; i < MultiStore::kStickyFailoverAfter; ++i) EXPECT_TRUE(m.PutObject("n", "x", {}));
  // B is asked only by the last call of the loop, the one that reaches the limit. It fails too, so
  // the store forgets its member.
  EXPECT_EQ(b->calls, 1);
  EXPECT_EQ(m.LastSuccessful, -1);
  a->Set({});
  a->calls = 0;
  EXPECT_FALSE(m.PutObject("n", "x", {}));
  EXPECT_EQ(a->calls, 1);
  EXPECT_EQ(m.LastSuccessful, 0);
  // A single member is kept, whatever it answers.
  MultiStore one({b}, true, 0);
  // Five failures go past the limit, but there is nobody to fail over to, so the index stays at 0.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(one.GetObject("n").err);
  EXPECT_EQ(one.LastSuccessful, 0);
}

TEST(MultiStore, CloseJoinsErrors) {
  auto a = std::make_shared<StubStore>(Error(), Error::New("a"));
  auto b = std::make_shared<StubStore>();
  auto c = std::make_shared<StubStore>(Error(), Error::New("c"));
  MultiStore m({a, b, c}, true, 1);
  // Every member is closed even after one has failed. Two errors are joined into a bracketed list,
  // while a single one, as in the second store below, keeps its plain text.
  EXPECT_EQ(m.Close().Text(), R"(["a","c"])");
  EXPECT_EQ(a->calls + b->calls + c->calls, 3);
  EXPECT_EQ(m.LastSuccessful, 1);
  MultiStore one({a, b}, false);
  EXPECT_EQ(one.Close().Text(), "a");
}

TEST(FilterObjectStore, Forwards) {
  auto inner = std::make_shared<InMemStore>();
  FilterObjectStore f(inner);
  ASSERT_FALSE(f.PutObject("x", "1", At(5)));
  EXPECT_EQ(inner->GetObject("x").content, "1");
  EXPECT_EQ(f.GetObjectInfo("x").info->ModTime, At(5));
  EXPECT_EQ(f.ListObjects("").objects.size(), 1u);
  EXPECT_FALSE(f.DeleteObject("x"));
  EXPECT_TRUE(IsNotExist(f.GetObject("x").err));
}

// A batch through a wrapper reaches the wrapped store as one batch, so a store that makes
// its objects durable together still does behind a wrapper.
TEST(FilterObjectStore, ForwardsABatchAsOneBatch) {
  // Counts the batches that arrive. A wrapper that split the batch into single puts would store
  // the same objects, so the contents alone could not reveal it; the count would stay 0.
  struct Batching : InMemStore {
    int batches = 0;
    std::vector<Error> PutObjects(std::vector<PutRequest> puts) override {
      ++batches;
      return InMemStore::PutObjects(std::move(puts));
    }
  };
  auto inner = std::make_shared<Batching>();
  FilterObjectStore f(inner);
  std::vector<PutRequest> puts{{"a", "1", At(1)}, {"b", "2", At(2)}};
  auto errs = f.PutObjects(std::move(puts));
  // One result comes back for each put in the batch.
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(inner->batches, 1);
  EXPECT_EQ(inner->GetObject("b").content, "2");
}

}  // namespace
}  // namespace tolvo::objectstore
