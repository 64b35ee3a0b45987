#pragma once
// The window that shows the emulated phone's screen: a modeless dialog (template 3002) whose picture
// (control 3005) sits at the client origin at the model's screen size, a two-pane status bar below it,
// docking to the host's main window, and the user's keys and mouse buttons passed to the controller.
// The picture control paints the frame bitmap itself, only the parts asked for, and only while
// somebody can see the window (not minimised, hidden, or on the offscreen platform): the bitmap
// stays exact all the same, and a window that becomes visible paints it whole. When a snapshot path
// is set, every new picture is also saved there as PNG (at most once a second, and the last one once
// more when the pictures stop).
//
// Threads: UI thread only. The controller marshals screen updates to it before it calls
// SetFrameBitmap or SetUpdateCount.
#include "platform/Bitmap.h"
#include "platform/Dialog.h"
#include "plugin/core/HostInterface.h"
#include "plugin/display/DockableWindow.h"
#include "plugin/display/ISessionWindowEventHandler.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QRegion>
#include <QString>
#include <QTimer>

#include <memory>

namespace ORVA
{
class CSessionUIStatusBar;

class CSessionWindow : public CDockableWindow<CDialog>
{
public:
    static constexpr UINT IDD = 3002;
    static constexpr int IDC_PICTURE = 3005;
    // The status bar's texts: pane formats (one argument, the state word) and the state words.
    static constexpr UINT IDS_PANE0_FORMAT = 5004;
    static constexpr UINT IDS_STATE_OFF = 5005;
    static constexpr UINT IDS_STATE_ON = 5006;
    static constexpr UINT IDS_PANE1_FORMAT = 5007;
    // Pictures are saved at most this often.
    static constexpr int kSnapshotIntervalMs = 1000;

    // Builds the window (hidden; IsWindow() is false when template 3002 cannot be found). The handler
    // is not owned; hwndHost is the window it docks to.
    CSessionWindow(ISessionWindowEventHandler* pEventHandler, HWND hwndHost, int nWidth, int nHeight,
                   CWnd* pParentWnd = nullptr);
    ~CSessionWindow() override;

    // The window told WM_HOST_NO_APPLICATION when the user closes this one (kept by its handle).
    void SetHostWnd(CWnd* pHostWnd);

    // Shows the bitmap, which this window owns from now on; the previous one is deleted. Without a
    // window the bitmap is deleted at once.
    void SetFrameBitmap(HBITMAP hBitmap);
    // The frame bitmap's picture changed in place within `changed` (window coordinates): only that
    // is painted again.
    void FramePictureChanged(const QRegion& changed);
    // Whether a change of the picture is painted now: the window is shown, not minimised, and on a
    // platform somebody looks at.
    bool IsSeen() const;
    // Tests: the offscreen platform counts as seen, so its painting can be watched.
    static void SetOffscreenSeen(bool seen);
    // The title becomes the base title followed by " <n> updates".
    void SetUpdateCount(UINT nCount);
    void SetBaseTitle(const QString& title);
    // Pane 0 or 1 on or off, with its text reloaded from the language module.
    void SetPaneState(int nPane, bool bOn);
    // Reloads both panes' texts (after a language change).
    void RefreshPanes();
    // The host window moved or changed size (hwndHost is not used): hides a docked, visible window on
    // a minimise (size type 1), else keeps it docked at its side.
    void OnHostWindowChanged(HWND hwndHost, int nSizeType, int x, int y, int cx, int cy);

    // Null when the window does not exist.
    CSessionUIStatusBar* GetStatusBar() const { return m_statusBar; }
    QLabel* GetPicture() const { return m_picture; }
    HBITMAP GetFrameBitmap() const { return m_hBitmap.get(); }

protected:
    BOOL OnInitDialog() override;
    // Puts the new window next to the host window, undocked.
    void OpenBesideHost();
    bool PreTranslateMessage(QEvent* event) override;
    void OnMove() override;
    void OnClose() override;
    // The phone's Return and Escape keys are keys, not a way to dismiss the window.
    void OnOK() override {}
    void OnCancel() override {}

private:
    struct BitmapDeleter
    {
        void operator()(DeviceBitmap* bitmap) const { DeleteObject(bitmap); }
    };

    void KeepStatusBarOnTop();
    void OnPictureChanged();
    // The picture control's paint events: the bitmap's picture, part by part.
    bool PaintPicture(QWidget* picture, const QRegion& region);
    void SaveSnapshot();

    QPointer<QLabel> m_picture;                // control 3005, owned by the dialog; painted by m_painter
    std::unique_ptr<QObject> m_painter;        // its event filter
    QPointer<CSessionUIStatusBar> m_statusBar; // owned by the dialog
    ISessionWindowEventHandler* m_pEventHandler;
    int m_nPictureWidth;
    int m_nPictureHeight;
    HWND m_hHostWnd = nullptr; // told when the user closes the window
    QString m_strBaseTitle;
    std::unique_ptr<DeviceBitmap, BitmapDeleter> m_hBitmap;
    bool m_bPaneOn[2] = {false, false};

    QTimer m_snapshotTimer; // single shot: the picture that arrived too soon after the last save
    QElapsedTimer m_lastSnapshot;
    bool m_bSnapshotPending = false;
};
} // namespace ORVA
