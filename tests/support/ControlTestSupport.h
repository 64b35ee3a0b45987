#pragma once
// Shared by the tests of the connection layer and those above it that drive it directly (tests/control,
// tests/rfb): a temporary folder, the peer side of tests/support playing the server, a session that
// records what the connection manager tells it, and (linked in) an application object and a settings
// file of the binary's own.
#include "platform/Sync.h"
#include "plugin/control/ConnectionManager.h"
#include "tests/support/Peer.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

namespace ORVATest
{
// The peer side, the free port and the wait time-out of tests/support.
using namespace ORVA::Testing;

class CTempDir
{
public:
    CTempDir();
    ~CTempDir();
    const std::filesystem::path& Path() const { return m_path; }
    std::string File(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

class CRecordingSession : public ORVA::ISession
{
public:
    void OnConnect(ORVA::SOCKET_ENTRY* entry) override;
    ORVA::ReceiveResult OnReceive(ORVA::DataReader& reader) override;
    void OnClose() override;

    std::atomic<ORVA::SOCKET_ENTRY*> m_pEntry{nullptr};
    std::atomic<int> m_nConnects{0};
    std::atomic<int> m_nReceives{0};
    std::atomic<int> m_nCloses{0};
    std::atomic<int> m_nClosesInsideReceive{0};
    std::atomic<bool> m_bInReceive{false};
    CEvent m_connected{true, false};
    CEvent m_closed{true, false};
    CEvent m_received{false, false};
    CEvent m_receiving{true, false};
    // What OnReceive does (on the worker) and answers; default: nothing, Done.
    std::function<ORVA::ReceiveResult(CRecordingSession&, ORVA::DataReader&)> m_onReceive;
};

// A profile file of its own for the test binary, with the given Settings lines.
void WriteSettings(const std::string& lines);
} // namespace ORVATest
