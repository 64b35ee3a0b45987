/*
 * Gives the test binary a Qt application and a settings file in a temporary folder before its
 * tests run, and implements the session that tests attach to a connection. The session updates its
 * counters and flags first and signals the matching event last, so a test woken by an event reads
 * current values.
 */
#include "tests/support/ControlTestSupport.h"

#include "platform/Profile.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <random>

namespace ORVATest
{
namespace
{
// Windows and cross-thread messages need an application object; the profile needs a file.
class CControlEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // QCoreApplication keeps using argc and argv for as long as it lives, so they must outlast
        // SetUp.
        static int argc = 1;
        static char name[] = "ControlTests";
        static char* argv[] = {name, nullptr};
        m_app = std::make_unique<QCoreApplication>(argc, argv);
        m_dir = std::make_unique<CTempDir>();
        SetAppProfilePath(m_dir->File("settings.ini"));
        WriteSettings("");
    }
    void TearDown() override { m_app.reset(); }
    static std::unique_ptr<CTempDir> m_dir;

private:
    std::unique_ptr<QCoreApplication> m_app;
};
std::unique_ptr<CTempDir> CControlEnvironment::m_dir;
[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new CControlEnvironment);
} // namespace

void WriteSettings(const std::string& lines)
{
    std::ofstream(GetAppProfile().GetPath(), std::ios::trunc) << "[Settings]\n" << lines;
}

CTempDir::CTempDir()
{
    std::random_device random;
    m_path = std::filesystem::temp_directory_path() /
             ("orva-control-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(m_path);
}

CTempDir::~CTempDir()
{
    // With an error code remove_all reports a failure instead of throwing out of the destructor.
    std::error_code error;
    std::filesystem::remove_all(m_path, error);
}

void CRecordingSession::OnConnect(ORVA::SOCKET_ENTRY* entry)
{
    m_pEntry = entry;
    ++m_nConnects;
    m_connected.SetEvent();
}

ORVA::ReceiveResult CRecordingSession::OnReceive(ORVA::DataReader& reader)
{
    ++m_nReceives;
    m_bInReceive = true;
    m_receiving.SetEvent();
    const ORVA::ReceiveResult result = m_onReceive ? m_onReceive(*this, reader) : ORVA::ReceiveResult::Done;
    m_bInReceive = false;
    m_received.SetEvent();
    return result;
}

void CRecordingSession::OnClose()
{
    // Still set if the close comes from within m_onReceive or from another thread before it
    // returns.
    if (m_bInReceive)
        ++m_nClosesInsideReceive;
    ++m_nCloses;
    m_closed.SetEvent();
}
} // namespace ORVATest
