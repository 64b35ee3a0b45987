#pragma once
// CMosaicWindow: the dialog's modeless Mosaic window. It shows every phone of the latest Start as a
// tile (CMosaic), refreshed once a second on the UI thread while it is shown; clicking a tile asks
// that phone's host to bring its windows forward. The tiles fit the window: as many columns as its
// width holds, scaled down so that every phone shows without scrolling while they stay large enough
// to see, laid out again whenever the window is resized. Closing it only hides it.
#include "tester/Mosaic.h"

#include <QWidget>

#include <memory>

class QLabel;
class QScrollArea;
class QTimer;

namespace Tester
{

class CClientProcesses;
class CMosaicCanvas;

class CMosaicWindow : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kRefreshMs = 1000;

    // `processes` outlives the window (the dialog owns both).
    explicit CMosaicWindow(CClientProcesses& processes, QWidget* parent = nullptr);
    ~CMosaicWindow() override;

    // Composes again (the timer calls it once a second while the window is shown).
    void Refresh();
    const CMosaic& Mosaic() const { return *m_pMosaic; }
    // The widget the tiles are drawn on (tests click it), and where phone `slot`'s tile lies on it.
    QWidget* Canvas() const;
    QRect TileOnCanvas(int slot) const;
    // A tile was clicked: its phone's windows are asked forward. False when its host is not there.
    bool BringForward(int slot);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Lays the tiles out again for the window's size.
    void FitTiles();

    CClientProcesses& m_processes;
    // The mosaic of the area it was made for: a new Start makes a new area and a new mosaic.
    std::shared_ptr<Results::CResultsArea> m_pArea;
    std::unique_ptr<CMosaic> m_pMosaic;
    QLabel* m_pStatus = nullptr;
    QScrollArea* m_pScroll = nullptr;
    CMosaicCanvas* m_pCanvas = nullptr;
    QSize m_fittedTo; // the mosaic's image size the tiles were last laid out for
    QTimer* m_pTimer = nullptr;
};

} // namespace Tester
