// The base behaviour of the host interface, which host and plug-in each compile from the same header.
#include "plugin/core/HostInterface.h"

#include <gtest/gtest.h>

#include <climits>

namespace
{
// A plug-in object that reports its own destruction.
class CCountedPlugin : public C4700Plugin
{
public:
    // Keeps a reference, so the flag must outlive the plug-in.
    explicit CCountedPlugin(bool& destroyed) : m_destroyed(destroyed) {}
    ~CCountedPlugin() override { m_destroyed = true; }

private:
    bool& m_destroyed;
};

TEST(HostInterfaceTest, ReleaseDestroysWhenTheCountReachesZero)
{
    bool destroyed = false;
    // A new object starts at count zero: two AddRef calls make 2, the first Release returns 1 and
    // the second returns 0 and deletes the object. GetRefCount is therefore read before the last
    // Release.
    auto* plugin = new CCountedPlugin(destroyed);
    plugin->AddRef();
    plugin->AddRef();
    EXPECT_EQ(plugin->Release(), 1);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(plugin->GetRefCount(), 1);
    EXPECT_EQ(plugin->Release(), 0);
    EXPECT_TRUE(destroyed);
}

TEST(HostInterfaceTest, ReleaseAtZeroDestroys)
{
    bool destroyed = false;
    auto* plugin = new CCountedPlugin(destroyed);
    // Without any AddRef the count is already zero, yet Release still answers 0 and destroys the
    // object, so the test must not delete it again.
    EXPECT_EQ(plugin->Release(), 0);
    EXPECT_TRUE(destroyed);
}

TEST(HostInterfaceTest, DeleteDestroys)
{
    bool destroyed = false;
    // Held through the base type, so the flag shows that Delete reaches the derived destructor.
    C4700Plugin* plugin = new CCountedPlugin(destroyed);
    plugin->Delete();
    EXPECT_TRUE(destroyed);
}

TEST(HostInterfaceTest, BaseAnswersOfEverySlot)
{
    // This object lives on the stack, so Release and Delete must not be called on it.
    C4700Plugin plugin;
    // Pointer-sized arguments travel whole; the base refuses every code.
    const std::intptr_t address = static_cast<std::intptr_t>(0x7FFF12345678);
    for (unsigned code : {0u, 0x2005u, 0x3002u, 0x5003u, UINT_MAX})
        EXPECT_EQ(plugin.OnEvent(code, address, -1, &plugin, &plugin), -1) << code;
    EXPECT_EQ(plugin.Slot7(), 0);
    EXPECT_EQ(plugin.Connect(0x7F000001, 5000, nullptr), 0);
    EXPECT_EQ(plugin.Slot10(), 0);
    EXPECT_TRUE(plugin.GetName().isEmpty());
    EXPECT_TRUE(plugin.GetDescription().isEmpty());
    EXPECT_TRUE(plugin.GetPropertyPages()->empty());
    EXPECT_TRUE(plugin.GetPropertyPageInfos()->empty());
    EXPECT_EQ(plugin.Slot16(1, 2, 3), 0);
    EXPECT_EQ(plugin.Slot17(1, 2), 0);
    EXPECT_EQ(plugin.Slot18(), 1);
    EXPECT_EQ(plugin.Slot19(), 3);
}

TEST(HostInterfaceTest, InstanceTextIsTheRegistryFormOfTheGuid)
{
    GUID guid;
    // The leading zeros check the padding: 0x0012ABCD must print as 0012ABCD, not 12ABCD. The
    // first two tail bytes form the fourth group, 8C01, and the other six the last one, where 0x00
    // and 0x0B also keep two digits.
    guid.Data1 = 0x0012ABCD;
    guid.Data2 = 0x0E0F;
    guid.Data3 = 0x4A5B;
    const BYTE tail[8] = {0x8C, 0x01, 0x00, 0xFF, 0x10, 0x20, 0xA0, 0x0B};
    std::copy(std::begin(tail), std::end(tail), guid.Data4);
    EXPECT_EQ(FormatGuid(guid).toStdString(), "{0012ABCD-0E0F-4A5B-8C01-00FF1020A00B}");

    C4700Plugin a, b;
    // 32 hex digits, four hyphens and two braces make 38 characters. Two objects alive together
    // must have different texts.
    EXPECT_EQ(a.GetInstanceText().size(), 38);
    EXPECT_NE(a.GetInstanceText(), b.GetInstanceText());
}
} // namespace
