// The runtime's tasks: an exception a task lets out ends that task, never the process, and is
// logged as exactly one line; a task that answers hands the internal error to its answer.

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "support/fixtures.hpp"

using namespace tessary;
using tessary::testing::wait_for;

namespace {

TEST(Runtime, TaskThatThrowsEndsItselfWithOneLogLine) {
  platform::Runtime runtime;
  ::testing::internal::CaptureStderr();
  runtime.spawn([] { throw std::runtime_error("boom"); });
  // The log is read only after running() is back at 0, so a line the task writes on its way out is
  // already in the capture.
  ASSERT_TRUE(wait_for([&] { return runtime.running() == 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[runtime] a task: internal error: boom\n");

  // Later tasks run as before.
  std::atomic<bool> ran{false};
  // The task writes the flag on another thread while the test polls it, hence the atomic.
  runtime.spawn([&] { ran = true; });
  EXPECT_TRUE(wait_for([&] { return ran.load(); }, std::chrono::seconds(60)));
}

// A task and the text its exception must turn into. The same text is expected twice: in the log
// line after "sum: " and as the error of the answer.
struct ThrowCase {
  std::function<Result<int>()> task;
  std::string error;
};

TEST(Runtime, AnsweringTaskThatThrowsAnswersTheInternalError) {
  const ThrowCase cases[] = {
      {[]() -> Result<int> { throw std::logic_error("bad state"); }, "internal error: bad state"},
      {[]() -> Result<int> { throw 7; },
       "internal error: an exception that is not a std::exception"},
  };
  for (const auto& k : cases) {
    platform::Runtime runtime;
    std::optional<Result<int>> answer;
    std::mutex mutex;
    ::testing::internal::CaptureStderr();
    // The explicit <int> picks the form with a name and an answer callback. The mutex guards
    // `answer`, which the callback fills outside the test's thread.
    runtime.spawn<int>("sum", k.task, [&](Result<int> r) {
      std::lock_guard lock(mutex);
      answer = std::move(r);
    });
    // By the time running() is 0 the callback must have run; the test does not wait for the answer
    // separately.
    ASSERT_TRUE(wait_for([&] { return runtime.running() == 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[runtime] sum: " + k.error + "\n");
    std::lock_guard lock(mutex);
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->code(), ErrorCode::kInternal);
    EXPECT_EQ(answer->error(), k.error);
  }
}

TEST(Runtime, AnsweringTaskThatSucceedsAnswersItsValue) {
  platform::Runtime runtime;
  // get() blocks until the callback sets the value, so no polling is needed here.
  std::promise<Result<int>> answer;
  runtime.spawn<int>(
      "sum", [] { return Result<int>(3); }, [&](Result<int> r) { answer.set_value(std::move(r)); });
  auto r = answer.get_future().get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3);
}

}  // namespace
