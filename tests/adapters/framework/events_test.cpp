#include "adapters/framework/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zv::framework {
namespace {

// A reader that reads the stream to its end gets every event, then the end.
TEST(EventQueue, AReaderGetsEveryEventThenTheEnd) {
  auto [sender, receiver] = NewEventQueue(2);
  receiver.AdoptProducer(std::thread([s = sender] {
    for (int i = 0; i < 5; ++i) s.Send(Event{"stdout", "stdout", std::to_string(i), 0});
    s.Send(Event{"done", "", "", 7});
    s.Close();
  }));
  std::string seen;
  std::optional<Event> e;
  while ((e = receiver.Receive())) seen += e->Kind == "done" ? "|" + std::to_string(e->ExitCode) : e->Data;
  EXPECT_EQ(seen, "01234|7");
}

// A reader that drops the stream early does not leave its sender behind:
// the sender, blocked on a full queue, is let go and joined when the last
// copy of the receiver goes.
TEST(EventQueue, TheSenderIsJoinedWhenTheLastReceiverGoes) {
  std::atomic<bool> finished{false};
  std::atomic<int> dropped{0};
  {
    auto [sender, receiver] = NewEventQueue(1);
    receiver.AdoptProducer(std::thread([s = sender, &finished, &dropped] {
      for (int i = 0; i < 100; ++i)
        if (!s.Send(Event{"stdout", "stdout", "line", 0})) dropped++;
      finished = true;
    }));
    EventReceiver copy = receiver;
    ASSERT_TRUE(copy.Receive().has_value());
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(dropped.load(), 0);
}

}  // namespace
}  // namespace zv::framework
