#pragma once
// A Redis that answers from a script, on 127.0.0.1 and a free port: for what a real one never does
// (answers dripped a byte at a time, floods, lengths it never sends, answers of the wrong kind, no
// answer at all). Each connection is served on a thread of its own; the commands read are recorded,
// and a test waits on them as events.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CScriptedRedis
{
public:
    static constexpr std::size_t kForever = std::numeric_limits<std::size_t>::max();

    struct Answer
    {
        Answer() = default;
        Answer(std::string first, std::string again = {}, std::size_t count = 0,
               std::chrono::milliseconds pause = {})
            : bytes(std::move(first)), repeat(std::move(again)), times(count), drip(pause)
        {
        }
        std::string bytes;  // sent first
        std::string repeat; // then sent `times` times (kForever: until the peer leaves)
        std::size_t times = 0;
        std::chrono::milliseconds drip{0}; // the pause before each byte; 0: as fast as the socket takes
    };
    // The answer to one command (its words, the first upper-cased); an empty answer is none at all.
    using Script = std::function<Answer(const std::vector<std::string>& command)>;
    // What a well-behaved Redis answers a first tester of two (BLPOP aside, which a script decides).
    static Answer Usual(const std::vector<std::string>& command);

    CScriptedRedis() = default;
    CScriptedRedis(const CScriptedRedis&) = delete;
    CScriptedRedis& operator=(const CScriptedRedis&) = delete;
    ~CScriptedRedis();

    bool Start(Script script);
    std::uint16_t Port() const { return m_nPort; }
    // Waits until `count` commands named `name` have been read; false after `limit`.
    bool WaitFor(const std::string& name, int count = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(60));
    int Count(const std::string& name) const;
    // The connection (0 for the first) that `name` was last read on; -1 when it was never read.
    int ConnectionOf(const std::string& name) const;
    void Stop();

private:
    struct Command
    {
        int connection;
        std::vector<std::string> words;
    };
    void Accept();
    void Serve(int fd, int connection);
    bool Send(int fd, const Answer& answer);
    bool SendBytes(int fd, const char* data, std::size_t size);
    // Sleeps `pause` in slices that look at the stop flag; false when stopped.
    bool Pause(std::chrono::milliseconds pause) const;

    Script m_script;
    int m_listener = -1;
    std::uint16_t m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Command> m_commands;   // guarded by m_mutex
    std::vector<std::thread> m_served; // guarded by m_mutex
};
