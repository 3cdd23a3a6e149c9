#include "web/http/stream_handlers.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvatel::web {
namespace {

using namespace std::chrono_literals;

// What the handlers run so far left behind: the places they keep, as a
// session keeps one with an answer its peer has not taken yet, and the
// names of those that ran.
class Kept {
 public:
  StreamHandlers::Handler Keeping(std::string name) {
    return [this, name](StreamHandlers::Place place) {
      std::lock_guard lock(mu_);
      places_.push_back(std::move(place));
      ran_.push_back(name);
      changed_.notify_all();
    };
  }
  bool WaitForRan(size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, [&] { return ran_.size() >= count; });
  }
  std::vector<std::string> ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }
  // Gives back the place kept by the handler that ran `index`th.
  void LetGo(size_t index) {
    std::lock_guard lock(mu_);
    if (index < places_.size()) places_[index].reset();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<StreamHandlers::Place> places_;
  std::vector<std::string> ran_;
};

TEST(StreamHandlers, APlaceIsHeldUntilItsHolderLetsItGo) {
  auto queue = std::make_shared<ElasticTaskQueue>();
  Kept kept;
  {
    StreamHandlers handlers(queue, /*share=*/2, /*total=*/3, /*fresh=*/1);
    for (const char* name : {"a1", "a2", "a3"}) handlers.Run("192.0.2.1", kept.Keeping(name));
    EXPECT_TRUE(kept.WaitForRan(2));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(kept.ran().size(), 2u) << "the address's share is held by answers not yet taken";

    handlers.Run("192.0.2.2", kept.Keeping("b1"));
    handlers.Run("192.0.2.3", kept.Keeping("c1"));
    EXPECT_TRUE(kept.WaitForRan(4));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(kept.ran().size(), 4u) << "a second address fits the total; a third, holding none, still gets one";

    kept.LetGo(3);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(kept.ran().size(), 4u) << "the first address is still at its share";
    kept.LetGo(0);
    EXPECT_TRUE(kept.WaitForRan(5));
    EXPECT_EQ(kept.ran().back(), "a3") << "a place given back goes to a handler waiting with room";
  }
  // The places outlive the handlers' owner, as a straggling session's may.
  for (size_t i = 0; i < 5; ++i) kept.LetGo(i);
  EXPECT_TRUE(queue->Shutdown(30s));
}

TEST(StreamHandlers, FreshAddressesTakePlacesPastTheTotalOnlyWithinTheReserve) {
  auto queue = std::make_shared<ElasticTaskQueue>();
  Kept kept;
  {
    StreamHandlers handlers(queue, /*share=*/2, /*total=*/1, /*fresh=*/1);
    handlers.Run("2001:db8:9:1::1", kept.Keeping("a1"));
    handlers.Run("2001:db8:9:1::2", kept.Keeping("a2"));
    EXPECT_TRUE(kept.WaitForRan(1));
    handlers.Run("192.0.2.2", kept.Keeping("b1"));
    EXPECT_TRUE(kept.WaitForRan(2));
    handlers.Run("192.0.2.3", kept.Keeping("c1"));
    std::this_thread::sleep_for(100ms);
    const std::vector<std::string> ran = {"a1", "b1"};
    EXPECT_EQ(kept.ran(), ran) << "another address of a1's /64 is a1's, past the total; c1 is past the reserve";

    kept.LetGo(1);
    EXPECT_TRUE(kept.WaitForRan(3));
    EXPECT_EQ(kept.ran().back(), "c1") << "the reserve's place went to the address holding none";
  }
  for (size_t i = 0; i < 3; ++i) kept.LetGo(i);
  EXPECT_TRUE(queue->Shutdown(30s));
}

}  // namespace
}  // namespace corvatel::web
