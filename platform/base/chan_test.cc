/*
 * Exercises Chan from one thread and from many: order, closing, contexts and rendezvous. To act on
 * a thread that is already blocked, tests give its operation a context with a deadline on a
 * FakeClock, so that the blocked wait counts as a waiter and BlockUntilWaiters can tell when it is
 * there. The last two tests race real threads instead and keep a tally per value, which is checked
 * once the threads are joined.
 */
#include "platform/base/chan.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/process.h"

namespace quelt {

namespace {

TEST(Chan, BufferedQueueInOrder) {
  Chan<int> ch(2);
  EXPECT_EQ(2u, ch.Cap());
  EXPECT_TRUE(ch.TrySend(1));
  // An Error is true when it holds an error, so EXPECT_FALSE here means that the send succeeded.
  EXPECT_FALSE(ch.Send(Background(), 2));
  EXPECT_FALSE(ch.TrySend(3)) << "full";
  EXPECT_EQ(2u, ch.Len());

  Chan<int> copy = ch;  // one queue, shared
  EXPECT_EQ(1, *copy.Recv(Background()).value);
  EXPECT_EQ(2, *ch.TryRecv().value);
  RecvResult<int> empty = ch.TryRecv();
  EXPECT_FALSE(empty.value);
  EXPECT_EQ(ErrWouldBlock(), empty.err);
  EXPECT_EQ(0u, ch.Len());
}

TEST(Chan, CloseDrainsThenReportsClosed) {
  Chan<int> ch(3);
  ASSERT_TRUE(ch.TrySend(1));
  ASSERT_TRUE(ch.TrySend(2));
  ch.Close();
  ch.Close();
  EXPECT_EQ(ErrClosed(), ch.Send(Background(), 3));
  EXPECT_EQ("send on closed channel", ErrClosed().Message());
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(1, *ch.Recv(Background()).value);
  EXPECT_EQ(2, *ch.TryRecv().value);
  // Once drained, the blocking and the non-blocking receive must agree: no value and no error,
  // where an open empty channel would give ErrWouldBlock() from TryRecv.
  for (RecvResult<int> r : {ch.Recv(Background()), ch.TryRecv()}) {
    EXPECT_FALSE(r.value);
    EXPECT_FALSE(r.err);
  }
}

TEST(Chan, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(1);
  ASSERT_FALSE(ch.Send(Background(), std::make_unique<int>(7)));
  RecvResult<std::unique_ptr<int>> r = ch.Recv(Background());
  ASSERT_TRUE(r.value);
  EXPECT_EQ(7, **r.value);
}

TEST(Chan, SendToAFullChannelEndsWithTheContext) {
  FakeClock clock;
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  auto [ctx, cancel] = WithTimeout(Background(), clock, kSecond);
  Error err;
  // The init-capture copies ctx because C++17 does not let a lambda capture a structured binding
  // by itself.
  Thread sender([&, ctx = ctx] { err = ch.Send(ctx, 2); });
  // Advancing before the sender waits would still end the send, but would not test waking a
  // blocked one.
  clock.BlockUntilWaiters(1);
  clock.Advance(kSecond);
  sender.Join();
  EXPECT_EQ(DeadlineExceeded(), err);
  EXPECT_EQ(1, *ch.TryRecv().value);
  EXPECT_EQ(ErrWouldBlock(), ch.TryRecv().err) << "the value of a failed send was delivered";
}

TEST(Chan, RecvEndsWithTheContext) {
  Chan<int> ch(1);
  auto [ctx, cancel] = WithCancel(Background());
  RecvResult<int> r;
  Thread receiver([&, ctx = ctx] { r = ch.Recv(ctx); });
  // The cancel may come before or after the receiver starts to wait. The channel stays empty and
  // open, so both orders must end in Canceled().
  cancel();
  receiver.Join();
  EXPECT_FALSE(r.value);
  EXPECT_EQ(Canceled(), r.err);
}

TEST(Chan, CloseWakesBlockedSendersAndReceivers) {
  FakeClock clock;  // only to see the threads blocked: the deadline never comes
  auto [ctx, cancel] = WithTimeout(Background(), clock, kHour);
  Chan<int> full(1), empty(1);
  ASSERT_TRUE(full.TrySend(0));
  std::vector<Error> sendErrs(3);
  std::vector<RecvResult<int>> recvs(3);
  std::vector<Thread> threads;
  for (int i = 0; i < 3; i++) {
    threads.emplace_back([&, i, ctx = ctx] { sendErrs[i] = full.Send(ctx, i + 1); });
    threads.emplace_back([&, i, ctx = ctx] { recvs[i] = empty.Recv(ctx); });
  }
  // Three senders on the full channel and three receivers on the empty one; all six must be asleep
  // before Close, or a late one would only see the closed flag on entry.
  clock.BlockUntilWaiters(6);
  full.Close();
  empty.Close();
  for (auto& t : threads) t.Join();
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(ErrClosed(), sendErrs[i]);
    EXPECT_FALSE(recvs[i].value);
    EXPECT_FALSE(recvs[i].err);
  }
  EXPECT_EQ(0, *full.Recv(Background()).value) << "what was queued before Close stays";
  EXPECT_FALSE(full.Recv(Background()).value);
}

TEST(Chan, RendezvousPassesAValueOnlyWhenBothMeet) {
  Chan<int> ch(0);
  EXPECT_EQ(0u, ch.Cap());
  // With capacity 0, TrySend needs more waiting receivers than queued offers; here it is 0 against
  // 0.
  EXPECT_FALSE(ch.TrySend(1)) << "no receiver waits";
  EXPECT_EQ(ErrWouldBlock(), ch.TryRecv().err) << "no sender waits";

  // A waiting receiver takes a TrySend.
  RecvResult<int> r;
  // Nothing signals that the receiver has begun to wait, so the test repeats TrySend until it is
  // accepted, which happens once the receiver is counted as waiting.
  Thread receiver([&] { r = ch.Recv(Background()); });
  while (!ch.TrySend(2)) std::this_thread::yield();
  receiver.Join();
  EXPECT_EQ(2, *r.value);

  // Send returns once a receiver has taken the value, and TryRecv takes from a waiting sender.
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), clock, kHour);
  // Starts as a real error, so that the EXPECT_FALSE below proves Send has returned and
  // overwritten it.
  Error err = errors::New("not returned");
  Thread sender([&, ctx = ctx] { err = ch.Send(ctx, 3); });
  clock.BlockUntilWaiters(1);
  // The offer of the blocked sender does sit in the internal queue, but Len reports 0 for a
  // rendezvous channel.
  EXPECT_EQ(0u, ch.Len());
  EXPECT_EQ(3, *ch.TryRecv().value);
  sender.Join();
  EXPECT_FALSE(err);

  // A send that ends with its context takes its value back.
  Thread late([&, ctx = ctx] { err = ch.Send(ctx, 4); });
  clock.BlockUntilWaiters(1);
  // Reaches the deadline of ctx, which is finished from here on; the next part therefore needs a
  // context of its own.
  clock.Advance(kHour);
  late.Join();
  EXPECT_EQ(DeadlineExceeded(), err);
  EXPECT_EQ(ErrWouldBlock(), ch.TryRecv().err);

  // Close fails a waiting sender.
  auto [ctx2, cancel2] = WithTimeout(Background(), clock, kHour);
  Thread closing([&, ctx2 = ctx2] { err = ch.Send(ctx2, 5); });
  clock.BlockUntilWaiters(1);
  ch.Close();
  closing.Join();
  EXPECT_EQ(ErrClosed(), err);
  RecvResult<int> closed = ch.Recv(Background());
  EXPECT_FALSE(closed.value);
  EXPECT_FALSE(closed.err);
}

// Many senders and receivers: every value arrives exactly once, in each sender's order.
TEST(Chan, ManySendersAndReceivers) {
  constexpr int kSenders = 4, kReceivers = 4, kPerSender = 2000;
  for (size_t capacity : {0, 1, 16}) {
    SCOPED_TRACE(capacity);
    Chan<int> ch(capacity);
    std::vector<std::vector<int>> got(kReceivers);
    std::vector<Thread> receivers, senders;
    for (int r = 0; r < kReceivers; r++) {
      receivers.emplace_back([&, r] {
        for (;;) {
          RecvResult<int> v = ch.Recv(Background());
          // No value under Background() must mean closed and drained, which is the only way out of
          // this loop.
          if (!v.value) {
            EXPECT_FALSE(v.err);
            return;
          }
          got[r].push_back(*v.value);
        }
      });
    }
    for (int s = 0; s < kSenders; s++) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < kPerSender; i++) {
          int v = s * kPerSender + i;
          // Every third value tries the non-blocking path first and falls back to Send when
          // refused, so both paths feed the same queue. v is an int, so the failed attempt leaves
          // it usable.
          if (i % 3 == 0 && ch.TrySend(v)) continue;
          EXPECT_FALSE(ch.Send(Background(), v));
        }
      });
    }
    // Close has to come between the two joins: earlier it would fail sends still under way, and
    // without it the receivers would wait forever.
    for (auto& t : senders) t.Join();
    ch.Close();
    for (auto& t : receivers) t.Join();

    std::vector<int> seen(kSenders * kPerSender, 0);
    for (const auto& values : got) {
      // Order can be checked only within one receiver's list, since receivers run side by side. A
      // value names its sender by division: 4001 / 2000 is sender 2, its item 1. Starting at -1
      // lets the value 0 pass.
      std::vector<int> last(kSenders, -1);
      for (int v : values) {
        ++seen[v];
        EXPECT_LT(last[v / kPerSender], v) << "out of order";
        last[v / kPerSender] = v;
      }
    }
    for (int v = 0; v < kSenders * kPerSender; v++) {
      ASSERT_EQ(1, seen[v]) << "value " << v;
    }
  }
}

// Senders and receivers whose contexts end at random moments: a value is never both reported
// as failed and delivered, nor delivered twice.
TEST(Chan, CancelledOperationsLoseAndDuplicateNothing) {
  for (size_t capacity : {0, 2}) {
    SCOPED_TRACE(capacity);
    Chan<int> ch(capacity);
    constexpr int kPerSender = 1000;
    // Each sentOk entry is written by just one sender and read after the joins, so it needs no
    // lock; delivered is shared by both receivers and is guarded by mu.
    std::vector<int> delivered(2 * kPerSender, 0), sentOk(2 * kPerSender, 0);
    std::mutex mu;
    std::vector<Thread> threads;
    std::atomic<bool> sendersDone{false};
    for (int s = 0; s < 2; s++) {
      threads.emplace_back([&, s] {
        for (int i = 0; i < kPerSender; i++) {
          int v = s * kPerSender + i;
          auto [ctx, cancel] = WithCancel(Background());
          // Cancels from another thread while Send runs, so the send may win or lose. Joining it
          // each round keeps cancellers from piling up.
          Thread canceller([cancel = cancel] { cancel(); });
          if (!ch.Send(ctx, v)) sentOk[v] = 1;
          canceller.Join();
        }
      });
    }
    for (int r = 0; r < 2; r++) {
      threads.emplace_back([&] {
        for (;;) {
          auto [ctx, cancel] = WithCancel(Background());
          Thread canceller([cancel = cancel] { cancel(); });
          RecvResult<int> v = ch.Recv(ctx);
          canceller.Join();
          // An error alone only means that this round was cancelled, so the receiver tries again
          // until the senders are done.
          if (v.value) {
            std::lock_guard<std::mutex> guard(mu);
            ++delivered[*v.value];
          } else if (!v.err || sendersDone) {
            return;
          }
        }
      });
    }
    threads[0].Join();
    threads[1].Join();
    // Set before Close, so that a receiver whose round ends by cancellation can leave as well.
    // Threads 0 and 1 are the senders, having been added first.
    sendersDone = true;
    ch.Close();
    for (size_t i = 2; i < threads.size(); i++) threads[i].Join();
    // A receiver can find the queue empty, then see sendersDone set after one more value was
    // queued, and leave; such values are counted here.
    while (true) {  // what the receivers left behind
      RecvResult<int> v = ch.TryRecv();
      if (!v.value) break;
      ++delivered[*v.value];
    }
    // Either 1 and 1 or 0 and 0. A 0 against 1 is a failed send that was delivered, a 1 against 0
    // a lost value.
    for (int v = 0; v < 2 * kPerSender; v++) {
      ASSERT_EQ(sentOk[v], delivered[v]) << "value " << v;
    }
  }
}

}  // namespace
}  // namespace quelt
