#pragma once
// A real redis-server for the tests: on 127.0.0.1 and a free port, nothing saved, stopped by its pid.
#include <cstdint>
#include <string>
#include <vector>

class CRedisServerProcess
{
public:
    CRedisServerProcess() = default;
    ~CRedisServerProcess();
    CRedisServerProcess(const CRedisServerProcess&) = delete;
    CRedisServerProcess& operator=(const CRedisServerProcess&) = delete;

    // Starts it with the extra arguments (e.g. --requirepass) and waits until it accepts connections.
    bool Start(const std::vector<std::string>& extraArgs = {});
    std::uint16_t Port() const { return m_nPort; }
    // Runs one command (no password) and returns the reply as text, for checking keys.
    std::string Command(const std::vector<std::string>& argv, const std::string& password = {});
    // SIGTERM by pid, and wait for it.
    void Stop();

private:
    int m_pid = -1;
    std::uint16_t m_nPort = 0;
};
