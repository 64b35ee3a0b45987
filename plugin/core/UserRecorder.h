#pragma once
// Recording a user (`orva --record FILE.lua`): what a person does in the session window — every key,
// pressed and released, by its key-symbol name, and every click — and each screen they waited for go
// into a user script that does it again (ScriptRecorder.h). A screen counts once it has settled: no
// further change for kSettleMs, or the person's next action, whichever comes first.
//
// The script and its pictures are written when the phone closes (its window closed, or the host
// ended on a signal), each file whole or not at all; a failed write is logged with the file's name.
// A phone that ended before anything happened writes nothing, so an earlier recording stays.
//
// Threads: UI thread only, called from the controller's session-window handlers and its pictures.
#include "common/script/ScriptRecorder.h"

#include <QTimer>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace ORVA
{
class CORVAPlugin;

class CUserRecorder
{
public:
    // A screen that has not changed for this long is the one the person waits for.
    static constexpr int kSettleMs = 400;

    // Null when the environment names no recording (kRecordVariable, HostInterface.h).
    static std::unique_ptr<CUserRecorder> FromEnvironment(CORVAPlugin& phone);
    // Writes what was recorded, unless Write has.
    ~CUserRecorder();
    CUserRecorder(const CUserRecorder&) = delete;
    CUserRecorder& operator=(const CUserRecorder&) = delete;

    // A key or mouse button of the session window that went to the application's screen.
    void OnKey(std::uint32_t keySymbol, bool released);
    void OnPointer(int x, int y, bool pressed);
    // The phone shows a picture that differs from the one before.
    void OnPicture();
    // Writes the script and its pictures (once); false when that failed, as logged.
    bool Write();

private:
    CUserRecorder(CORVAPlugin& phone, std::string path);
    double Now() const;
    // The screen as it is now is the one the person saw: it is taken now if a change is pending.
    void TakeSettledScreen();

    CORVAPlugin& m_phone;
    std::string m_strPath;
    Script::CScriptRecorder m_recorder;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    QTimer m_settle;
    double m_dLastChange = 0;
    bool m_bWritten = false;
};
} // namespace ORVA
