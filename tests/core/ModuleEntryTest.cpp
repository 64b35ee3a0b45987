// The plug-in's exports and the lifetime of its one controller, against the real libi4700ORVA.so.
#include "tests/core/PluginProbe.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace
{
const std::vector<QString> kOrvaModule{QStringLiteral("orva.res.rcc")};

// "init 1 <address> <instance text>" -> {address, instance text}
std::pair<QString, QString> InitLine(const QString& line)
{
    const QStringList parts = line.split(QLatin1Char(' '));
    EXPECT_EQ(parts.size(), 4) << line.toStdString();
    EXPECT_EQ(parts.value(0), QStringLiteral("init"));
    EXPECT_EQ(parts.value(1), QStringLiteral("1"));
    return {parts.value(2), parts.value(3)};
}

class ModuleEntryTest : public ::testing::Test
{
protected:
    ProbeResult Run(const QStringList& commands)
    {
        EXPECT_TRUE(m_dir.isValid());
        ProbeResult result = RunPluginProbe(m_dir, QStringLiteral("host"), kOrvaModule, commands);
        EXPECT_EQ(result.nExitCode, 0) << result.strErrors.toStdString();
        return result;
    }
    QTemporaryDir m_dir;
};

TEST(ModuleEntryExports, AreExportedByName)
{
    void* handle = dlopen(ORVA_BIN_DIR "/libi4700ORVA.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    for (const char* name : {"Init", "Term", "ConfigInit"})
        EXPECT_NE(dlsym(handle, name), nullptr) << name;
    // The plug-in's own classes stay inside it.
    EXPECT_EQ(dlsym(handle, "_Z9GetModulev"), nullptr);
    dlclose(handle);
}

TEST_F(ModuleEntryTest, InitTwiceGivesTheSameObject)
{
    const ProbeResult r = Run({"configinit", "init", "init", "term", "release"});
    ASSERT_EQ(r.lines.size(), 5) << r.lines.join('|').toStdString();
    EXPECT_EQ(r.lines[0], QStringLiteral("configinit 0"));
    const auto first = InitLine(r.lines[1]);
    const auto second = InitLine(r.lines[2]);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\}$"))
                    .match(first.second)
                    .hasMatch())
        << first.second.toStdString();
    EXPECT_EQ(r.lines[3], QStringLiteral("term 1"));
}

// A host that ends properly leaves nothing for the unload to destroy.
TEST_F(ModuleEntryTest, UnloadAfterTermAndReleaseDestroysNothing)
{
    const ProbeResult r = Run({"init", "sink", "term", "release", "unload"});
    ASSERT_EQ(r.lines.size(), 5) << r.lines.join('|').toStdString();
    EXPECT_EQ(r.lines[4], QStringLiteral("unloaded yes"));
    EXPECT_FALSE(r.strErrors.contains(QStringLiteral("never released"))) << r.strErrors.toStdString();
}

TEST_F(ModuleEntryTest, TermThenInitCreatesASecondController)
{
    const ProbeResult r = Run({"init", "term", "release", "init", "term", "release"});
    ASSERT_EQ(r.lines.size(), 6) << r.lines.join('|').toStdString();
    EXPECT_EQ(r.lines[2], QStringLiteral("release 0"));
    EXPECT_NE(InitLine(r.lines[0]).second, InitLine(r.lines[3]).second);
}

// The count after each call; a controller destroyed by Release is never handed out again.
TEST_F(ModuleEntryTest, ReferenceCountDestroysAtZero)
{
    const ProbeResult r = Run({"init", "addref", "addref", "release", "count", "release", "init"});
    ASSERT_EQ(r.lines.size(), 7) << r.lines.join('|').toStdString();
    EXPECT_EQ(r.lines[3], QStringLiteral("release 1"));
    EXPECT_EQ(r.lines[4], QStringLiteral("count 1"));
    EXPECT_EQ(r.lines[5], QStringLiteral("release 0"));
    EXPECT_NE(InitLine(r.lines[0]).second, InitLine(r.lines[6]).second);
}

TEST_F(ModuleEntryTest, ReleaseOnAFreshObjectDestroysIt)
{
    const ProbeResult r = Run({"init", "count", "release", "init"});
    ASSERT_EQ(r.lines.size(), 4) << r.lines.join('|').toStdString();
    EXPECT_EQ(r.lines[1], QStringLiteral("count 0"));
    EXPECT_EQ(r.lines[2], QStringLiteral("release 0"));
    EXPECT_NE(InitLine(r.lines[0]).second, InitLine(r.lines[3]).second);
}

TEST_F(ModuleEntryTest, ControllerAnswersTheFixedSlots)
{
    const ProbeResult r = Run({"init", "slots", "term", "release"});
    ASSERT_EQ(r.lines.size(), 4) << r.lines.join('|').toStdString();
    // Slot7 Slot10 Slot18 Slot19 Slot16 Slot17 OnEvent pages page-infos
    EXPECT_EQ(r.lines[1], QStringLiteral("slots 1 0 1 3 0 0 -1 0 0"));
}

// A host that never called Term leaves the controller to the unload, which must not reach the sink:
// the host may be gone by then.
TEST_F(ModuleEntryTest, UnloadDestroysAnUnreleasedControllerWithoutTheSink)
{
    const ProbeResult r = Run({"init", "sink", "unload"});
    ASSERT_EQ(r.lines.size(), 3) << r.lines.join('|').toStdString();
    EXPECT_EQ(r.lines[2], QStringLiteral("unloaded yes"));
    EXPECT_TRUE(r.strErrors.contains(QStringLiteral("controller the host never released")))
        << r.strErrors.toStdString();
    EXPECT_FALSE(r.lines.join('\n').contains(QStringLiteral("sink-event")));
}
} // namespace
