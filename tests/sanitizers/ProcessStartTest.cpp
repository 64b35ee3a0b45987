// A multithreaded test program that starts a child with QProcess goes on as before: it can start
// threads afterwards and its locks still order its threads. Under ThreadSanitizer this is what
// TsanProcessStart.cpp keeps true; without it the thread started after the child ends the program.
#include <QCoreApplication>
#include <QProcess>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace
{
TEST(ProcessStartTest, ThreadsAndLocksWorkAfterAChildProcessRan)
{
    int argc = 1;
    char name[] = "sanitizer_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    std::mutex lock;
    int counter = 0;
    auto bump = [&]
    {
        for (int i = 0; i < 1000; ++i)
        {
            std::lock_guard<std::mutex> guard(lock);
            ++counter;
        }
    };
    // The program has a second thread, still running, while the child starts.
    std::atomic<bool> childDone{false};
    std::thread before(
        [&]
        {
            bump();
            for (int i = 0; i < 1000 && !childDone; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
    QProcess child;
    child.start(QStringLiteral("/bin/true"), {});
    const bool finished = child.waitForFinished(10000);
    childDone = true;
    EXPECT_TRUE(finished);
    EXPECT_EQ(child.exitCode(), 0);

    std::thread after(bump);
    bump();
    after.join();
    before.join();
    EXPECT_EQ(counter, 3000);
}
} // namespace
