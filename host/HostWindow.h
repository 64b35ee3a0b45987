#pragma once
// The host's main window: server, state and the last events, and the CWnd the plug-in talks to
// (0x040A refresh, 0x040B no application). UI thread only.
#include "platform/Wnd.h"

#include <QMainWindow>
#include <QTimer>

#include <functional>

class QLabel;
class QListWidget;

namespace Host
{

// What the window says while Connect waits for the tester's start signal.
inline constexpr const char* kWaitingForConnect = "Waiting for Connect";

class CHostWindow : public QMainWindow
{
public:
    // state: 0 restored, 1 minimised, 2 maximised.
    using PosChanged = std::function<void(HWND, int state, const QRect& frame)>;

    CHostWindow();
    ~CHostWindow() override;

    CWnd* GetWnd() { return &m_wnd; }
    // Moves the window to its cell of the screen when the tester gave a launch number (HostPlacement.h).
    void PlaceFromEnvironment();
    // Shows the window and paints it at once: Connect may block the UI thread for long before the event
    // loop runs, and a window that was never painted shows nothing meanwhile. Waits (at most a few
    // seconds) until the window is on the screen.
    void ShowPainted();
    void SetServer(const QString& text);
    void SetState(const QString& text);
    void AddEvent(const QString& text);
    void SetPosChangedHandler(PosChanged handler) { m_posChanged = std::move(handler); }
    unsigned GetRefreshCount() const { return m_nRefreshCount; }

protected:
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void ReportPos();
    bool IsSeen() const;
    void ShowRefreshCount();

    CWnd m_wnd;
    QLabel* m_pServer = nullptr;
    QLabel* m_pState = nullptr;
    QLabel* m_pRefresh = nullptr;
    QListWidget* m_pEvents = nullptr;
    PosChanged m_posChanged;
    unsigned m_nRefreshCount = 0;
    QTimer m_refreshShown; // single shot: the count is shown when it runs out
    unsigned m_nNoApplicationCount = 0;
};

} // namespace Host
