// Workers and hand-overs, where they meet the rest of the platform layer.
#include <gtest/gtest.h>

#include <QThread>
#include <atomic>

#include "platform/Threads.h"
#include "support/Wait.h"

namespace syncora {
namespace {

using test::WaitUntil;

TEST(Workers, WorkerStartedByAWorkerIsFreedAndReportsOnTheMainThread) {
  // A stage of the full synchronisation starts the next one from its body.
  std::atomic<bool> innerFreed{false};
  bool innerEndedOnMain = false;
  StartWorker(nullptr, [&] {
    StartWorker(
        nullptr,
        [&] {
          QObject::connect(QThread::currentThread(), &QObject::destroyed,
                           [&] { innerFreed = true; });
        },
        [&] { innerEndedOnMain = IsMainThread(); });
  });
  ASSERT_TRUE(WaitUntil([&] { return RunningWorkers() == 0 && innerFreed.load(); }));
  EXPECT_TRUE(innerEndedOnMain);
}

}  // namespace
}  // namespace syncora
