// A master killed (SIGKILL) in the middle of a converging run, at the points where its store puts
// a batch of pulled copies in place: every object is then old or new, and a run after the restart
// completes the convergence.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "common/pkg/object-store/fs_local_store.h"
#include "common/pkg/object-store/resync.h"
#include "lib/fs/tempdir.h"

namespace tolvo::objectstore {
namespace {

using Step = lib::fs::CommitSeam::Step;

constexpr int kObjects = 40;
const TimePoint kOld = TimePoint(std::chrono::seconds(1700000000));
const TimePoint kNew = kOld + std::chrono::hours(1);

std::string NameOf(int i) {
  return "data/node/set" + std::to_string(i % 3) + "/object-" + std::to_string(i);
}
std::string OldOf(int i) { return "old-" + std::to_string(i); }
std::string NewOf(int i) {
  return "new content " + std::to_string(i) + std::string(static_cast<size_t>(i) * 37, 'n');
}

// One run of master 0 over its own directory with master 1's directory as the peer.
ResyncStatus Converge(const std::string& own_dir, const std::string& peer_dir,
                      const lib::fs::CommitSeam& seam) {
  FileCache own_cache, peer_cache;
  auto own = std::make_shared<FSLocalStore>(own_dir, &own_cache);
  own->CommitSeam = seam;
  DistributedController c;
  c.CurrentMasterOrdinal = 0;
  c.PeerStores = {own, std::make_shared<FSLocalStore>(peer_dir, &peer_cache)};
  return c.Resync();
}

TEST(SyncCrash, KilledWhilePuttingPulledCopiesLeavesEachObjectOldOrNew) {
  struct Case {
    const char* what;
    Step step;
    size_t index;
  };
  const Case cases[] = {
      {"after the temporaries are synced", Step::kSynced, 0},
      {"after the first rename", Step::kRenamed, 0},
      {"halfway through the renames", Step::kRenamed, kObjects / 2},
      {"after the last rename", Step::kRenamed, kObjects - 1},
      {"after the directories are synced", Step::kDirectoriesSynced, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    lib::fs::TempDir dir("sync-crash");
    const std::string own_dir = dir / "own", peer_dir = dir / "peer";
    ASSERT_EQ(::mkdir(own_dir.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(peer_dir.c_str(), 0700), 0);
    FSLocalStore own(own_dir, nullptr), peer(peer_dir, nullptr);
    for (int i = 0; i < kObjects; ++i) {
      ASSERT_FALSE(peer.PutObject(NameOf(i), NewOf(i), kNew));
      // Every other object has an older copy here; the rest are absent.
      if (i % 2 == 0) {
        ASSERT_FALSE(own.PutObject(NameOf(i), OldOf(i), kOld));
      }
    }

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      lib::fs::CommitSeam seam{[&](Step step, size_t index) {
        if (step == tc.step && (step != Step::kRenamed || index == tc.index)) ::raise(SIGKILL);
      }};
      (void)Converge(own_dir, peer_dir, seam);
      ::_exit(3);  // the seam was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    FileCache cache;
    FSLocalStore after(own_dir, &cache);
    auto list = after.ListObjects("");
    ASSERT_FALSE(list.err) << list.err.Text();
    std::map<std::string, int> index;
    for (int i = 0; i < kObjects; ++i) index[NameOf(i)] = i;
    for (const auto& info : list.objects) {
      ASSERT_TRUE(index.contains(info.Name)) << info.Name;
      const int i = index[info.Name];
      auto got = after.GetObject(info.Name);
      ASSERT_FALSE(got.err) << got.err.Text();
      if (got.content == NewOf(i)) {
        EXPECT_EQ(got.info->ModTime, kNew) << info.Name;
      } else {
        EXPECT_EQ(got.content, OldOf(i)) << info.Name << ": neither old nor new";
        EXPECT_EQ(got.info->ModTime, kOld) << info.Name;
      }
    }

    // The restarted master completes the convergence; the temporaries left behind are no objects.
    auto st = Converge(own_dir, peer_dir, {});
    ASSERT_FALSE(st.Joined()) << st.Joined().Text();
    FileCache fresh;
    FSLocalStore done(own_dir, &fresh);
    auto final_list = done.ListObjects("");
    ASSERT_FALSE(final_list.err);
    ASSERT_EQ(final_list.objects.size(), static_cast<size_t>(kObjects));
    for (int i = 0; i < kObjects; ++i) {
      auto got = done.GetObject(NameOf(i));
      ASSERT_FALSE(got.err) << NameOf(i);
      EXPECT_EQ(got.content, NewOf(i)) << NameOf(i);
    }
  }
}

}  // namespace
}  // namespace tolvo::objectstore
