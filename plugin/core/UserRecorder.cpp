/*
 * Feeds keys, clicks and settled screens to a script recorder, stamped in seconds since this
 * object was made. A picture only notes the time and restarts the timer; the screen itself is
 * fetched when the timer fires, or earlier when input or Write finds it running. That order puts
 * the screen a person reacted to before their reaction.
 */
#include "plugin/core/UserRecorder.h"

#include "platform/Log.h"
#include "plugin/core/HostInterface.h"
#include "plugin/core/ORVAPlugin.h"
#include "plugin/display/KeyTable.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdlib>

namespace ORVA
{
std::unique_ptr<CUserRecorder> CUserRecorder::FromEnvironment(CORVAPlugin& phone)
{
    const char* path = std::getenv(kRecordVariable);
    if (path == nullptr || *path == '\0')
        return nullptr;
    LogLine("recording the user into %s", path);
    return std::unique_ptr<CUserRecorder>(new CUserRecorder(phone, path));
}

CUserRecorder::CUserRecorder(CORVAPlugin& phone, std::string path)
    : m_phone(phone), m_strPath(std::move(path)),
      m_recorder(Script::CScriptRecorder::PictureBaseFor(m_strPath))
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(kSettleMs);
    // The timer is a member, so this connection ends with it and the captured `this` stays valid.
    QObject::connect(&m_settle, &QTimer::timeout, [this] { TakeSettledScreen(); });
}

// Write may still ask the phone for its screen, so the phone must be usable when this runs.
CUserRecorder::~CUserRecorder()
{
    Write();
}

double CUserRecorder::Now() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

void CUserRecorder::TakeSettledScreen()
{
    // Stopped first, so one change is not taken twice. The screen carries the time of its last
    // change: changed at 2.0 s and settled at 2.4 s, it is recorded at 2.0.
    m_settle.stop();
    const QImage screen = m_phone.ScreenImage();
    if (!screen.isNull())
        m_recorder.Screen(screen, m_dLastChange);
}

void CUserRecorder::OnKey(std::uint32_t keySymbol, bool released)
{
    if (m_settle.isActive())
        TakeSettledScreen();
    const std::string_view name = KeySymbolName(keySymbol);
    if (name.empty())
    {
        LogLine("recording: the key 0x%X has no name a script could press; it is left out", keySymbol);
        return;
    }
    m_recorder.Key(name, !released, Now());
}

void CUserRecorder::OnPointer(int x, int y, bool pressed)
{
    if (m_settle.isActive())
        TakeSettledScreen();
    // A script's click is a press and its release at once: the press is where it happened.
    if (pressed)
        m_recorder.Click(x, y, Now());
}

void CUserRecorder::OnPicture()
{
    m_dLastChange = Now();
    // Starting a running timer begins the wait again: pictures at 0 and 300 ms give one screen,
    // taken at 700 ms.
    m_settle.start();
}

bool CUserRecorder::Write()
{
    if (m_bWritten)
        return true;
    // Set before the attempt, so the destructor does not write a second time.
    m_bWritten = true;
    // The last screen has to reach the recorder before Empty and Finish look at it.
    if (m_settle.isActive())
        TakeSettledScreen();
    if (m_recorder.Empty())
    {
        // A phone that ended before its first screen: an earlier recording there is kept.
        LogLine("recording: nothing happened; %s is left as it was", m_strPath.c_str());
        return true;
    }
    const Script::CScriptRecorder::Result result = m_recorder.Finish();
    std::string error;
    if (Script::CScriptRecorder::Write(m_strPath, result, error))
    {
        LogLine("recording: wrote %s and %zu pictures", m_strPath.c_str(), result.pictures.size());
        return true;
    }
    // The session is not lost for a full disk or a folder gone meanwhile: it goes to the temporary
    // folder, under a name of this process's own.
    const std::string fallback =
        QDir::temp()
            .filePath(QString("orva-record-%1.lua").arg(QCoreApplication::applicationPid()))
            .toStdString();
    std::string fallbackError;
    if (Script::CScriptRecorder::Write(fallback, result, fallbackError))
        LogLine("recording: %s; the session went to %s instead", error.c_str(), fallback.c_str());
    else
        LogLine("recording: %s; %s too: the recorded session is lost", error.c_str(), fallbackError.c_str());
    return false;
}
} // namespace ORVA
