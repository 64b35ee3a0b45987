// The test server's screens: drawn once per clock step and shared, cut into steps of the update
// rate with --changing, and held still on request.
#include "appserver/ScreenCache.h"
#include "appserver/AppCatalog.h"
#include "tests/support/QtLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace AppServer;

namespace
{
// The same screen asked for until the clock has moved on, at most `limit`.
std::shared_ptr<const CScreenFrame> NextFrame(CScreenCache& cache, const APP_ENTRY& app,
                                              const SCREEN_MODEL& model,
                                              const std::shared_ptr<const CScreenFrame>& from,
                                              std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    std::shared_ptr<const CScreenFrame> frame = cache.Get(app, model, {});
    while (frame == from && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        frame = cache.Get(app, model, {});
    }
    return frame;
}

TEST(ScreenCacheTest, ChangingScreensMoveOnEveryStepUntilHeldStill)
{
    ORVA::Testing::EnsureQtApp(); // fonts for the drawing
    CAppCatalog catalog;
    catalog.LoadBuiltIn();
    const APP_ENTRY& app = catalog.Apps().front();
    const SCREEN_MODEL model = ModelForFirmware("");
    CScreenCache cache(catalog, 20); // steps of 50 ms

    const std::shared_ptr<const CScreenFrame> first = cache.Get(app, model, {});
    cache.HoldStill(true);
    EXPECT_EQ(NextFrame(cache, app, model, first, std::chrono::milliseconds(200)), first);
    cache.HoldStill(false);
    const std::shared_ptr<const CScreenFrame> second =
        NextFrame(cache, app, model, first, std::chrono::seconds(5));
    ASSERT_NE(second, first);
    EXPECT_NE(second->m_image, first->m_image); // the clock's step is drawn
}
} // namespace
