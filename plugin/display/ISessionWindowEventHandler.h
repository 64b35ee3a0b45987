#pragma once
// What the session window tells the controller. Called on the UI thread from the window's own event
// handling; the handler may destroy the window from inside any of these calls.
#include "platform/Types.h"

namespace ORVA
{
class ISessionWindowEventHandler
{
public:
    // The user closed the window (it is already hidden).
    virtual void OnWindowClosed() = 0;
    // A translated key went down (nReleased 0) or up (nReleased 1); nKeySym is an RFB key symbol.
    virtual void OnKey(UINT nKeySym, UINT nReleased) = 0;
    // A mouse button went down (nPressed 1) or up (0) at this point of the window's client area, which
    // is the framebuffer's pixel position.
    virtual void OnPointer(const POINT* pPoint, UINT nPressed) = 0;

protected:
    ~ISessionWindowEventHandler() = default;
};
} // namespace ORVA
