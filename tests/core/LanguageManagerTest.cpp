// Finding, missing and replacing the language module, against the real plug-in and real module files.
#include "tests/core/PluginProbe.h"

#include <gtest/gtest.h>

namespace
{
const QString kOrva = QStringLiteral("orva.res.rcc");
const QString kI4700 = QStringLiteral("i4700orva.res.rcc");

std::string Dump(const ProbeResult& r)
{
    return (r.lines.join('|') + QStringLiteral("\nstderr: ") + r.strErrors).toStdString();
}

// The directory is used as it is: upper-case letters and a space stay.
const QString kMixedCaseDir = QStringLiteral("Apps/Phone Host");

TEST(LanguageManagerTest, ModuleNextToTheExecutableIsLoaded)
{
    QTemporaryDir dir;
    const ProbeResult r = RunPluginProbe(dir, kMixedCaseDir, {kOrva}, {"init", "name", "desc", "chain5000"});
    ASSERT_EQ(r.nExitCode, 0) << Dump(r);
    ASSERT_EQ(r.lines.size(), 4) << Dump(r);
    EXPECT_EQ(r.lines[1], QStringLiteral("name ") + SourceString("orva", 5000));
    EXPECT_EQ(r.lines[2], QStringLiteral("desc ") + SourceString("orva", 5001));
    EXPECT_EQ(r.lines[3], QStringLiteral("chain5000 ") + SourceString("orva", 5000));
    EXPECT_FALSE(r.strErrors.contains(QStringLiteral("Can not load"))) << Dump(r);
}

TEST(LanguageManagerTest, MissingModuleIsNamedAndLeavesEmptyTexts)
{
    QTemporaryDir dir;
    const ProbeResult r = RunPluginProbe(dir, kMixedCaseDir, {}, {"init", "name", "desc", "chain5000"});
    ASSERT_EQ(r.nExitCode, 0) << Dump(r);
    ASSERT_EQ(r.lines.size(), 4) << Dump(r);
    EXPECT_EQ(r.lines[1], QStringLiteral("name "));
    EXPECT_EQ(r.lines[2], QStringLiteral("desc "));
    EXPECT_EQ(r.lines[3], QStringLiteral("chain5000 "));
    EXPECT_TRUE(
        r.strErrors.contains(QStringLiteral("Can not load ") + r.strDir + kOrva + QStringLiteral(" file!")))
        << Dump(r);
}

TEST(LanguageManagerTest, LanguageChangeReplacesTheModuleInTheChain)
{
    ASSERT_NE(SourceString("orva", 5000), SourceString("i4700orva", 5000));
    QTemporaryDir dir;
    const ProbeResult r = RunPluginProbe(dir, kMixedCaseDir, {kOrva, kI4700},
                                         {"init", "chain5000", "lang", "name", "chain5000"});
    ASSERT_EQ(r.nExitCode, 0) << Dump(r);
    ASSERT_EQ(r.lines.size(), 5) << Dump(r);
    EXPECT_EQ(r.lines[1], QStringLiteral("chain5000 ") + SourceString("orva", 5000));
    EXPECT_EQ(r.lines[3], QStringLiteral("name ") + SourceString("i4700orva", 5000));
    EXPECT_EQ(r.lines[4], QStringLiteral("chain5000 ") + SourceString("i4700orva", 5000));
}

// The old module is freed before the new one is looked for: a failed change leaves nothing that
// could still reach the freed module, neither the explicit handle nor the chain.
TEST(LanguageManagerTest, FailedLanguageChangeNamesTheFileAndDropsTheOldModule)
{
    QTemporaryDir dir;
    const ProbeResult r =
        RunPluginProbe(dir, kMixedCaseDir, {kOrva}, {"init", "name", "lang", "name", "chain5000"});
    ASSERT_EQ(r.nExitCode, 0) << Dump(r);
    ASSERT_EQ(r.lines.size(), 5) << Dump(r);
    EXPECT_EQ(r.lines[1], QStringLiteral("name ") + SourceString("orva", 5000));
    EXPECT_EQ(r.lines[3], QStringLiteral("name "));
    EXPECT_EQ(r.lines[4], QStringLiteral("chain5000 "));
    EXPECT_TRUE(
        r.strErrors.contains(QStringLiteral("Can not load ") + r.strDir + kI4700 + QStringLiteral(" file!")))
        << Dump(r);
}
} // namespace
