// Channel<T>: the request loop's time-out wait, closing when the last sender goes (end of input),
// refusing sends once the receiver is gone, and keeping each producer's order.

#include "support/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>
#include <utility>
#include <vector>

namespace qor {
namespace {

TEST(Channel, WaitEndsWithTimeoutWhileSendersRemain) {
  // tx stays in scope, so the empty queue counts as open: both the timed wait and the immediate
  // try_recv report Timeout, not Closed.
  auto [tx, rx] = make_channel<int>();
  std::optional<int> out;
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(5), out), RecvStatus::Timeout);
  EXPECT_FALSE(out.has_value());
  EXPECT_EQ(rx.try_recv(out), RecvStatus::Timeout);
}

TEST(Channel, ClosesOnlyWhenTheLastSenderIsGoneAfterDraining) {
  auto [tx, rx] = make_channel<int>();
  std::optional<Sender<int>> copy(tx);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(copy->send(2));
  // Assigning an empty sender gives up tx's share of the channel. The copy still holds it open, so
  // once 1 and 2 are drained the answer is Timeout, not Closed.
  tx = Sender<int>();  // one sender left
  std::optional<int> out;
  ASSERT_EQ(rx.try_recv(out), RecvStatus::Value);
  EXPECT_EQ(out, 1);
  ASSERT_EQ(rx.try_recv(out), RecvStatus::Value);
  EXPECT_EQ(out, 2);
  EXPECT_EQ(rx.try_recv(out), RecvStatus::Timeout);

  ASSERT_TRUE(copy->send(3));
  copy.reset();  // the last sender: queued values still arrive, then Closed
  out.reset();
  // The hour is there to be left unused: a queued value or the close must end the wait at once.
  auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  ASSERT_EQ(rx.recv_until(far, out), RecvStatus::Value);
  EXPECT_EQ(out, 3);
  out.reset();
  EXPECT_EQ(rx.recv_until(far, out), RecvStatus::Closed);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, BlockedReceiverWakesWhenTheLastSenderLeaves) {
  auto [tx, rx] = make_channel<int>();
  // Moving tx into the thread leaves no sender behind here, so the assignment drops the last one.
  // Whether it runs before or after the receiver blocks, the result is Closed.
  std::thread t([tx = std::move(tx)]() mutable { tx = Sender<int>(); });
  std::optional<int> out;
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + std::chrono::hours(1), out), RecvStatus::Closed);
  t.join();
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<std::string>();
  ASSERT_TRUE(tx.send("queued"));
  { Receiver<std::string> gone = std::move(rx); }
  EXPECT_FALSE(tx.send("late"));
  EXPECT_FALSE(Sender<int>().send(1));  // an empty sender belongs to no channel
}

TEST(Channel, ManyProducersKeepTheirOwnOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx]() {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({p, i}));
    });
  }
  // The test's own sender has to go too, or recv would go on waiting after the producers finish
  // and the loop would not end.
  tx = Sender<std::pair<int, int>>();
  std::map<int, int> next;
  int total = 0;
  while (auto v = rx.recv()) {
    // A producer not seen before starts at 0 in the map. After {2, 5}, producer 2 must deliver 6
    // next, whatever the others send in between.
    EXPECT_EQ(v->second, next[v->first]) << "producer " << v->first;
    next[v->first] = v->second + 1;
    ++total;
  }
  for (auto& t : producers) t.join();
  // 4 * 2000 = 8000. The order check can't notice values missing from a producer's tail, but the
  // total does.
  EXPECT_EQ(total, kProducers * kEach);
}

}  // namespace
}  // namespace qor
