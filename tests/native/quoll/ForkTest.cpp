// The quoll backend's background I/O and connections across fork(): a
// child gets threads, budget and connections of its own, and leaves the
// parent's alone. Each child runs under a time limit (ForkChild.h).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/native/ForkChild.h"
#include "orviksdk/quoll/CredentialProvider.h"
#include "orviksdk/quoll/HttpTransport.h"
#include "orviksdk/quoll/IoPool.h"
#include "tests/native/quoll/LoopbackServer.h"

namespace ovk::quoll {
namespace {

using namespace std::chrono_literals;
using ovktest::ChildOutcome;
using ovktest::RunInForkedChild;

// Two items are held on `released` so that at the fork both of the parent's pool threads are busy
// and a third item waits behind them; the child then submits an item of its own and must see it
// finish.
TEST(IoPoolFork, ChildRunsItsWorkWhileEveryParentThreadIsBusy) {
  IoPool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> bothStarted[2];
  std::vector<std::shared_future<Error>> busy;
  for (auto& started : bothStarted) {
    busy.push_back(pool.submit([&started, released] {
      started.set_value();
      released.wait();
      return Error();
    }));
  }
  for (auto& started : bothStarted) started.get_future().wait();
  // Queued at the fork behind the busy threads: the parent's, not the child's.
  std::shared_future<Error> queued = pool.submit([] { return Error(); });

  ChildOutcome child = RunInForkedChild([&pool] {
    // The child's item returns a distinctive error so the child can tell its own item produced the
    // result: exit 2 means it did not finish within 20 seconds, and exit 3 means some other result
    // came back.
    std::shared_future<Error> mine = pool.submit([] { return Error::Io("ran in the child"); });
    if (mine.wait_for(20s) != std::future_status::ready) return 2;
    return mine.get().message() == "ran in the child" ? 0 : 3;
  });
  EXPECT_FALSE(child.hung) << "the child waited for the parent's pool threads";
  EXPECT_EQ(child.exitCode, 0);

  // The busy items are released only after the child has exited, so all three parent items run
  // after the fork, and each must still complete with ok in the parent.
  release.set_value();
  for (auto& work : busy) EXPECT_TRUE(work.get().ok());
  EXPECT_TRUE(queued.get().ok()) << "the parent's queued work must still run in the parent";
}

// With a budget of 100 and 80 leased in the parent, the child must still take all 100. After
// dropping its copy of the parent's lease, it must not get even 1 more.
TEST(IoBudgetFork, ChildStartsWithTheWholeBudgetAndParentLeasesDoNotCount) {
  IoBudget budget(100);
  auto parentLease = budget.tryTake(80);
  ASSERT_NE(parentLease, nullptr);

  ChildOutcome child = RunInForkedChild([&] {
    auto mine = budget.tryTake(100);
    if (mine == nullptr) return 2;  // the parent's lease was counted
    // Dropping the parent's lease must not give the child more than all.
    parentLease.reset();
    return budget.tryTake(1) == nullptr ? 0 : 3;
  });
  EXPECT_FALSE(child.hung);
  EXPECT_EQ(child.exitCode, 0);

  // The parent still holds 80, so taking 30 more would exceed 100. A non-null lease here would
  // mean the child's takes or releases changed the parent's count.
  EXPECT_EQ(budget.tryTake(30), nullptr) << "the child's leases moved the parent's budget";
  parentLease.reset();
  EXPECT_NE(budget.tryTake(100), nullptr);
}

// One scripted answer for each GET: parent, child, parent again. The server numbers connections in
// accept order, so 0, 1, 0 shows the child opened its own socket and the parent's last GET went
// over its first one.
TEST(HttpTransportFork, ChildConnectsAnewAndTheParentKeepsItsConnection) {
  testing::LoopbackServer server;
  HttpTransport transport{TransportOptions{}};
  for (int i = 0; i < 3; ++i) server.script(testing::LoopbackServer::ok("answer"));
  auto get = [&] {
    HttpRequest request;
    request.method = "GET";
    request.url = server.url("/b/k");
    HttpResponse response;
    TransportFailure failure;
    // Counts as success only when the transport succeeds and the body is exactly the scripted
    // "answer".
    return transport.perform(request, &response, &failure) && response.body == "answer";
  };
  ASSERT_TRUE(get());

  ChildOutcome child = RunInForkedChild([&] { return get() ? 0 : 2; });
  EXPECT_FALSE(child.hung);
  EXPECT_EQ(child.exitCode, 0);

  ASSERT_TRUE(get()) << "the child broke the parent's connection";
  auto received = server.received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].connection, 0);
  EXPECT_EQ(received[1].connection, 1) << "the child reused the parent's connection";
  EXPECT_EQ(received[2].connection, 0) << "the parent lost its connection to the child";
}

// A source whose first fetch blocks until released; later ones answer at
// once.
class HeldSource : public CredentialSource {
 public:
  explicit HeldSource(std::shared_future<void> release) : release_(std::move(release)) {}
  Error fetch(Credentials* out) override {
    // Only the first call in the process blocks. fetches_ is already 1 before the parent blocks,
    // and fork copies that value, so a fetch in the child returns at once.
    if (fetches_++ == 0) {
      entered_.set_value();
      release_.wait();
    }
    out->accessKeyId = "AKIDFORK";
    out->secretKey = "secret";
    out->expiration = std::chrono::system_clock::now() + std::chrono::hours(1);
    return Error();
  }
  std::string describe() const override { return "a held test source"; }
  // A promise hands out its future only once, so entered() can be called a single time per source.
  std::future<void> entered() { return entered_.get_future(); }

 private:
  std::shared_future<void> release_;
  std::promise<void> entered_;
  int fetches_ = 0;
};

// At the fork a parent thread is blocked inside the first fetch. That thread does not exist in the
// child, so a child waiting on it would never finish; the child must fetch for itself.
TEST(CredentialProviderFork, ChildFetchesForItselfInsteadOfWaitingForTheParentsFetch) {
  std::promise<void> release;
  auto source = std::make_unique<HeldSource>(release.get_future().share());
  std::future<void> entered = source->entered();
  CredentialProvider provider(std::move(source), std::make_shared<ServiceClock>());
  Credentials parentKeys;
  // The fetch runs on its own thread so that the main thread can fork while the fetch is blocked.
  std::thread fetcher([&] { EXPECT_TRUE(provider.current(&parentKeys).ok()); });
  entered.wait();  // a parent thread is inside the fetch at the fork

  ChildOutcome child = RunInForkedChild([&provider] {
    Credentials keys;
    return provider.current(&keys).ok() && keys.accessKeyId == "AKIDFORK" ? 0 : 2;
  });
  EXPECT_FALSE(child.hung) << "the child waited for the parent's fetch";
  EXPECT_EQ(child.exitCode, 0);

  // Releasing lets the blocked fetch finish; the join must come before reading parentKeys, which
  // the fetcher thread writes.
  release.set_value();
  fetcher.join();
  EXPECT_EQ(parentKeys.accessKeyId, "AKIDFORK");
}

}  // namespace
}  // namespace ovk::quoll
