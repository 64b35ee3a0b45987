// A failed language change stops there, a refused device
// image keeps its headers, and the chooser's module handle is the language manager's own
// variable.
#include "FaultTestSupport.h"

#include "common/BitmapEx.h"
#include "platform/App.h"
#include "platform/MessageBox.h"
#include "platform/Resources.h"
#include "plugin/core/Module.h"
#include "plugin/core/ORVAPlugin.h"
#include "plugin/display/SessionUIStatusBar.h"
#include "plugin/display/SessionWindow.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace ORVA;
using namespace faulttest;

namespace
{
constexpr std::uint32_t kLoopback = 0x7F000001;

// LoadLanguageModule failing in OnLanguageChanged must stop there; the panes were
// refreshed anyway, from a chain that no longer holds a language module, and came out empty.
TEST(PluginFaultsTest, FailedLanguageChangeLeavesThePanesAlone)
{
    WriteSettings("UserName=tester\nPassword=secret\nSetType=3815\nDefaultApp=1\n");
    platform::SetHeadless(true);
    platform::SetScriptedMessageBoxAnswer(IDOK);
    // The templates come from the real module; the module object's own language manager finds no
    // "i4700orva" next to the test program, so the language change fails as it does for a phone
    // whose module is missing.
    HMODULE language = LoadResourceModule(ORVA_BIN_DIR "/i4700orva.res.rcc");
    ASSERT_NE(language, nullptr);
    auto chain = std::make_unique<CResourceChainEntry>(language);
    CScriptedServer server;
    server.Run(
        [](int fd, int index)
        {
            if (ReadHeader(fd).empty())
                return;
            if (index == 0)
            {
                const std::string body = "app1$First$a$b$1$1$0$";
                WriteAll(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\n\r\n" + body);
            }
            else
                WriteAll(fd, std::string("HTTP/1.0 200 OK\r\n\r\n"));
            WaitForEof(fd, 10000);
        },
        2);
    {
        auto plugin = std::make_unique<CORVAPlugin>();
        ASSERT_EQ(plugin->Connect(kLoopback, server.Port(), nullptr), 1);
        CSessionWindow* window = plugin->GetSessionWindow();
        ASSERT_NE(window, nullptr);
        CSessionUIStatusBar* bar = window->GetStatusBar();
        ASSERT_NE(bar, nullptr);
        ASSERT_FALSE(bar->GetPaneText(0).isEmpty());
        bar->SetPane(0, QStringLiteral("kept"), false);
        GetModule().Attach(); // a language manager of its own, whose load fails
        plugin->OnLanguageChanged(0);
        EXPECT_EQ(bar->GetPaneText(0), QStringLiteral("kept"));
        plugin.reset();
        GetModule().Detach();
    }
    chain.reset();
    FreeResourceModule(language);
}

// The chooser reads its texts through the address of the language manager's own handle
// variable, so it sees a reload; a copy of the handle would keep naming the freed module.
TEST(PluginFaultsTest, ModuleHandleVariableIsTheLanguageManagersOwn)
{
    platform::SetHeadless(true);
    platform::SetScriptedMessageBoxAnswer(IDOK);
    EXPECT_EQ(GetModule().GetResourceHandleVariable(), nullptr);
    GetModule().Attach();
    const HMODULE* variable = GetModule().GetResourceHandleVariable();
    ASSERT_NE(variable, nullptr);
    EXPECT_EQ(*variable, GetModule().GetResourceHandle());
    GetModule().LoadLanguage("i4700orva");
    EXPECT_EQ(GetModule().GetResourceHandleVariable(), variable); // the same variable after a reload
    EXPECT_EQ(*variable, GetModule().GetResourceHandle());
    GetModule().Detach();
}

// A 2 x 2 bottom-up BMP image of `bits` bits per pixel, with `missing` bytes cut off its end.
std::vector<BYTE> Bmp(WORD bits, std::size_t missing = 0)
{
    const std::size_t row = ((2 * bits / 8) + 3) & ~std::size_t{3};
    const std::size_t palette = bits == 8 ? 16 * 4 : 0;
    std::vector<BYTE> image(54 + palette + 2 * row, 0x40);
    BITMAPFILEHEADER file{};
    file.bfType = 'B' | ('M' << 8);
    file.bfSize = static_cast<DWORD>(image.size());
    file.bfOffBits = static_cast<DWORD>(54 + palette);
    BITMAPINFOHEADER info{};
    info.biSize = 40;
    info.biWidth = 2;
    info.biHeight = 2;
    info.biPlanes = 1;
    info.biBitCount = bits;
    std::memcpy(image.data(), &file, sizeof file);
    std::memcpy(image.data() + sizeof file, &info, sizeof info);
    image.resize(image.size() - missing);
    return image;
}

// A device image that LoadFromImage refuses kept no headers; they are kept, only the
// pixels go.
TEST(PluginFaultsTest, RefusedImageKeepsItsHeadersOnlyThePixelsGo)
{
    CBitmapEx bitmap;
    const std::vector<BYTE> good = Bmp(24);
    bitmap.LoadFromImage(good.data(), good.size());
    ASSERT_NE(bitmap.GetPixels(), nullptr);

    const std::vector<BYTE> fourBits = Bmp(4); // below 8 bits: loading stops after the headers
    bitmap.LoadFromImage(fourBits.data(), fourBits.size());
    EXPECT_EQ(bitmap.GetPixels(), nullptr);
    EXPECT_EQ(+bitmap.GetInfoHeader().biBitCount, 4);
    EXPECT_EQ(+bitmap.GetInfoHeader().biWidth, 2);
    EXPECT_EQ(+bitmap.GetInfoHeader().biHeight, 2);
    EXPECT_EQ(+bitmap.GetFileHeader().bfType, 'B' | ('M' << 8));

    const std::vector<BYTE> cut = Bmp(8, 3); // pixel rows shorter than the headers describe
    bitmap.LoadFromImage(cut.data(), cut.size());
    EXPECT_EQ(bitmap.GetPixels(), nullptr);
    EXPECT_EQ(+bitmap.GetInfoHeader().biBitCount, 8);
    EXPECT_EQ(+bitmap.GetInfoHeader().biWidth, 2);
    EXPECT_EQ(bitmap.GetImageBytes(), 0);
}
} // namespace
