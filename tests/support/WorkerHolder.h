#pragma once
// A neighbour connection on the held connection manager whose callback keeps the worker busy for a
// given time: bytes that reach another connection meanwhile wait in the kernel, as on a load machine
// whose phone threads do not get to run. The server side of the connection is the test's.
#include "plugin/control/ConnectionManager.h"
#include "tests/support/Peer.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace ORVA::Testing
{
class CWorkerHolder : public ORVA::ISession
{
public:
    ~CWorkerHolder() override
    {
        ORVA::DetachSession(this, [this] { return m_pEntry.exchange(nullptr); });
        CloseFd(m_peer);
    }

    // Connects through the held manager; `accept` returns the server side of the new connection.
    bool Connect(const std::function<int()>& accept)
    {
        ORVA::CConnectionManager* manager = ORVA::GetConnectionManager();
        if (manager == nullptr)
            return false;
        manager->Connect(this);
        m_peer = accept();
        return m_peer >= 0 && WaitFor([this] { return m_pEntry.load() != nullptr; });
    }

    // The worker is busy for `ms` from about now; returns once it is inside this connection's callback.
    bool Hold(int ms)
    {
        m_nHoldMs = ms;
        const int entered = m_nEntered.load();
        const std::uint8_t byte = 1;
        return WriteAll(m_peer, &byte, 1) && WaitFor([&] { return m_nEntered.load() != entered; });
    }

    void OnConnect(ORVA::SOCKET_ENTRY* entry) override { m_pEntry = entry; }
    ORVA::ReceiveResult OnReceive(ORVA::DataReader& reader) override
    {
        std::uint8_t byte = 0;
        if (!reader.ReadU8(byte))
            return ORVA::ReceiveResult::Done;
        ++m_nEntered;
        std::this_thread::sleep_for(std::chrono::milliseconds(m_nHoldMs.load()));
        return ORVA::ReceiveResult::Done;
    }
    void OnClose() override {}

private:
    static bool WaitFor(const std::function<bool()>& done)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!done())
        {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    std::atomic<ORVA::SOCKET_ENTRY*> m_pEntry{nullptr};
    std::atomic<int> m_nHoldMs{0};
    std::atomic<int> m_nEntered{0};
    int m_peer = -1;
};
} // namespace ORVA::Testing
