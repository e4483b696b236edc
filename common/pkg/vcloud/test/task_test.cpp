#include "common/pkg/vcloud/test/fixture.h"

namespace tolvo::vcloud {
namespace {

using testing::fakevcd::ErrorBody;
using testing::fakevcd::Reply;

class TaskTest : public VcdTest {
 protected:
  void SetUp() override {
    VcdTest::SetUp();
    Login();
  }
  Task TaskAt(const std::string& href) {
    auto rec = std::make_shared<types::Task>();
    rec->HREF = href;
    return Task{rec, &vcd->client};
  }
};

TEST_F(TaskTest, WaitPollsUntilTheTaskEnds) {
  struct Case {
    std::vector<std::string> statuses;
    std::string description;
    int polls;
    std::string want;
  };
  const Case cases[] = {
      {{"success"}, "", 1, ""},
      {{"queued", "running", "success"}, "", 3, ""},
      {{"preRunning", "success"}, "", 2, ""},
      {{"Running"}, "", 1, "task upload did not completed successfully: "},
      {{"running", "error"},
       "disk full",
       2,
       "task upload did not completed successfully: disk full"},
      {{"aborted"}, "by user", 1, "task upload did not completed successfully: by user"},
  };
  for (const auto& c : cases) {
    const std::string href = fake->NewTask(c.statuses, "upload", c.description);
    const int sleeps_before = sleeper.Calls();
    Task t = TaskAt(href);
    tolvo::Error err = t.WaitTaskCompletion();
    EXPECT_EQ(err.Text(), c.want) << c.statuses.back();
    EXPECT_EQ(fake->TaskPolls(href), c.polls) << c.statuses.back();
    EXPECT_EQ(sleeper.Calls() - sleeps_before, c.polls - 1);
    EXPECT_EQ(t.record->Status, c.statuses.back()) << "the wrapper holds the last record";
  }
  for (auto d : sleeper.Sleeps()) EXPECT_EQ(d, std::chrono::seconds(1));
}

TEST_F(TaskTest, WaitEndsOnAFailedPollOrABadHrefOrTheTimeLimit) {
  // A failed poll in the middle ends the wait with that failure, and no more polls follow.
  const std::string href = fake->NewTask({"queued", "running", "success"}, "t");
  sleeper.OnSleep([&](int call, lib::clock::Duration) {
    if (call == 1)
      fake->Script("GET", PathOf(href), Reply{500, {}, ErrorBody(500, "INTERNAL", "lost")});
  });
  Task t = TaskAt(href);
  EXPECT_EQ(t.WaitTaskCompletion().Text(),
            "cannot execute request: " + href + ": API Error: 500: lost");
  EXPECT_EQ(fake->Sent("GET", PathOf(href)).size(), 2u);
  EXPECT_EQ(t.record->Status, "queued") << "a failed refresh keeps the old record";
  sleeper.OnSleep(nullptr);

  fake->ClearJournal();
  Task empty = TaskAt("");
  EXPECT_EQ(empty.WaitTaskCompletion().Text(), "cannot parse url: : parse \"\": empty url");
  EXPECT_TRUE(fake->Journal().empty());

  fake->Script("GET", "/api/task/odd", Reply{200, {}, "<Disk name=\"x\"/>"});
  EXPECT_EQ(TaskAt(fake->API() + "/task/odd").Refresh().Text(),
            "cannot unmarshal response: " + fake->API() +
                "/task/odd: expected element type <Task> but have <Disk>");

  // A task that never ends: the wait gives up after the limit and names the task.
  vcd->client.task_wait_limit = std::chrono::seconds(5);
  const std::string stuck = fake->NewTask({"running"}, "vdcUploadMedia");
  const int before = sleeper.Calls();
  tolvo::Error err = TaskAt(stuck).WaitTaskCompletion();
  EXPECT_EQ(err.Text(), "task vdcUploadMedia did not complete within 5s");
  EXPECT_EQ(fake->TaskPolls(stuck), 6);
  EXPECT_EQ(sleeper.Calls() - before, 5);

  // A sleeper that says stop ends the wait the same way.
  vcd->client.task_wait_limit = std::chrono::seconds(3600);
  sleeper.StopAfter(sleeper.Calls() + 1);
  EXPECT_EQ(TaskAt(stuck).WaitTaskCompletion().Text(),
            "task vdcUploadMedia did not complete within 1h0m0s");
}

TEST_F(TaskTest, Cancel) {
  const std::string href = fake->NewTask({"running"}, "t");
  Task t = TaskAt(href);
  ASSERT_FALSE(t.Refresh());
  ASSERT_TRUE(t.record->Link);
  fake->ClearJournal();
  ASSERT_FALSE(t.Cancel());
  auto sent = fake->Sent("POST", PathOf(href) + "/action/cancel");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "");
  EXPECT_FALSE(sent[0].headers.Has("Content-Type"));
  EXPECT_EQ(t.record->Status, "running") << "cancel does not refresh";
  ASSERT_FALSE(t.Refresh());
  EXPECT_EQ(t.record->Status, "aborted");

  fake->ClearJournal();
  Task bare = TaskAt(href);
  EXPECT_EQ(bare.Cancel().Text(), "cannot parse url: : parse \"\": empty url");
  EXPECT_TRUE(fake->Journal().empty());
}

TEST_F(TaskTest, QueriesReadOnePageWithTheParametersAsTheWholeQuery) {
  fake->SetQueryRecords(5);
  auto page = vcd->Query({{"type", "vm"}, {"pageSize", "2"}});
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(fake->Sent("GET", "/api/query").back().query, "pageSize=2&type=vm");
  EXPECT_EQ(page->record->Total, 5);
  EXPECT_EQ(page->record->Page, 1);
  ASSERT_EQ(page->record->VMRecord.size(), 2u);
  EXPECT_EQ(page->record->VMRecord[0]->Name, "vm-0");
  EXPECT_EQ(page->record->VMRecord[0]->Cpus, 2);
  EXPECT_TRUE(page->record->VMRecord[0]->Deployed);
  EXPECT_EQ(page->record->VMRecord[0]->VAppParentHREF, fake->API() + "/vApp/vapp-0");
  ASSERT_TRUE(
      page->record->Link.ForType("application/vnd.vmware.vcloud.query.records+xml", "nextPage"));

  // Walking the pages is the caller's: page 3 is the last.
  std::vector<std::string> names;
  for (int p = 1;; ++p) {
    auto next = vcd->Query({{"type", "vm"}, {"pageSize", "2"}, {"page", std::to_string(p)}});
    ASSERT_TRUE(next);
    for (const auto& r : next->record->VMRecord) names.push_back(r->Name);
    if (!next->record->Link.ForType("application/vnd.vmware.vcloud.query.records+xml", "nextPage"))
      break;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"vm-0", "vm-1", "vm-2", "vm-3", "vm-4"}));

  fake->ClearJournal();
  fake->Script("GET", "/api/query",
               Reply{200, {}, "<Foo total=\"3.5\"><VMRecord name=\"a\"/><Other/></Foo>"});
  auto odd = vcd->Query({{"type", "vm"}, {"filter", "name==a b"}});
  ASSERT_TRUE(odd);
  EXPECT_EQ(fake->Journal().back().query, "filter=name%3D%3Da+b&type=vm");
  EXPECT_EQ(odd->record->Total, 3.5);
  EXPECT_EQ(odd->record->VMRecord.size(), 1u);
  EXPECT_TRUE(odd->record->VAppRecord.empty());

  fake->Script("GET", "/api/query", Reply{200, {}, "<QueryResultRecords page=\"one\"/>"});
  EXPECT_EQ(vcd->Query({}).error().Text(),
            "cannot unmarshal response: strconv.ParseInt: parsing \"one\": invalid syntax");
  fake->ExpireTokens();
  EXPECT_EQ(vcd->Query({}).error().Text(), "cannot execute request: " + fake->API() +
                                               "/query: API Error: 401: This operation is denied.");
}

}  // namespace
}  // namespace tolvo::vcloud
