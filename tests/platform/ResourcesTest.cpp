// Resource modules and the resource chain, on the real language modules and on small modules the test
// builds with Qt's rcc.
#include "platform/Resources.h"

#include "tests/platform/PlatformTestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

namespace
{
// The path is joined from adjacent string literals, so ORVA_BIN_DIR has to be defined as a quoted
// string.
const std::string kOrvaModule = ORVA_BIN_DIR "/orva.res.rcc";
const std::string kI4700Module = ORVA_BIN_DIR "/i4700orva.res.rcc";

// Builds a module from {name inside the module: contents}; returns its path.
std::string BuildModule(const QTemporaryDir& dir, const QString& name,
                        const std::map<QString, QByteArray>& files)
{
    // The contents go to a directory of their own next to the output, so several modules can be
    // built in one temporary directory as long as their names differ.
    const QString root = dir.filePath(name + QStringLiteral(".src"));
    QString qrc = QStringLiteral("<RCC><qresource prefix=\"/\">");
    // Each file is written under the path it will have in the module, and listed relative to the
    // .qrc file in the same root. The QFile closes at the end of each pass, so its data is on disk
    // before rcc runs.
    for (const auto& [file, contents] : files)
    {
        const QString path = root + QLatin1Char('/') + file;
        EXPECT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(contents);
        qrc += QStringLiteral("<file>") + file + QStringLiteral("</file>");
    }
    qrc += QStringLiteral("</qresource></RCC>");
    QFile qrcFile(root + QStringLiteral("/module.qrc"));
    EXPECT_TRUE(qrcFile.open(QIODevice::WriteOnly));
    qrcFile.write(qrc.toUtf8());
    // This file object lives on past the rcc run, so it is closed by hand; otherwise buffered text
    // might not be there for rcc to read.
    qrcFile.close();
    const QString output = dir.filePath(name + QStringLiteral(".res.rcc"));
    QProcess rcc;
    rcc.start(QStringLiteral(ORVA_RCC_PATH),
              {QStringLiteral("--binary"), qrcFile.fileName(), QStringLiteral("-o"), output});
    // These checks are EXPECT because ASSERT cannot be used in a function that returns a value. If
    // rcc fails, the path is returned all the same and the caller's check for a null module stops
    // the test.
    EXPECT_TRUE(rcc.waitForFinished(platformtest::kWaitMs));
    EXPECT_EQ(rcc.exitCode(), 0) << rcc.readAllStandardError().toStdString();
    return output.toStdString();
}

class ResourcesTest : public ::testing::Test
{
protected:
    // Runs once before the first test of the suite, not before each one.
    static void SetUpTestSuite() { platformtest::EnsureQtApp(); }
};

TEST_F(ResourcesTest, LanguageModuleHoldsEveryResourceThePlugInTakes)
{
    for (const std::string& path : {kOrvaModule, kI4700Module})
    {
        HMODULE module = LoadResourceModule(path);
        ASSERT_NE(module, nullptr) << path;
        EXPECT_EQ(GetModulePath(module), path);
        for (UINT id : {1u, 2u, 3000u, 5000u, 5001u, 5003u, 5004u, 5005u, 5006u, 5007u, 5011u})
            EXPECT_FALSE(LoadStringFrom(module, id).isEmpty()) << path << " string " << id;
        // The formats take one text argument.
        for (UINT id : {5004u, 5007u, 5011u})
            EXPECT_NE(LoadStringFrom(module, id).arg(QStringLiteral("X")), LoadStringFrom(module, id)) << id;
        EXPECT_FALSE(LoadIconFrom(module, 130).isNull());

        const auto chooser = LoadDialogTemplateFrom(module, 3000);
        ASSERT_TRUE(chooser.has_value());
        std::vector<int> ids;
        for (const DialogControl& c : chooser->controls)
            ids.push_back(c.nId);
        // The order matters too: the list has to come first, as the next line takes it from
        // position 0.
        EXPECT_EQ(ids, (std::vector<int>{3002, 1, 2}));
        EXPECT_EQ(chooser->controls[0].strKind, QStringLiteral("list"));
        const auto session = LoadDialogTemplateFrom(module, 3002);
        ASSERT_TRUE(session.has_value());
        ASSERT_EQ(session->controls.size(), 1u);
        EXPECT_EQ(session->controls[0].nId, 3005);
        EXPECT_EQ(session->controls[0].rect.topLeft(), QPoint(0, 0));
        // The id 4242 is in neither module, and an unknown id has to give an empty result rather
        // than an error.
        EXPECT_FALSE(LoadDialogTemplateFrom(module, 4242).has_value());
        EXPECT_TRUE(LoadStringFrom(module, 4242).isEmpty());
        FreeResourceModule(module);
    }
}

TEST_F(ResourcesTest, MissingOrForeignFilesAreNoModule)
{
    QTemporaryDir dir;
    EXPECT_EQ(LoadResourceModule(dir.filePath("none.res.rcc").toStdString()), nullptr);
    // A directory can be opened on some paths of the platform, so it is tried apart from the
    // missing file. The text file that follows has the right extension but the wrong contents.
    EXPECT_EQ(LoadResourceModule(dir.path().toStdString()), nullptr);
    QFile text(dir.filePath("text.res.rcc"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not a resource file\n");
    text.close();
    EXPECT_EQ(LoadResourceModule(text.fileName().toStdString()), nullptr);
    // Null handles answer nothing.
    EXPECT_TRUE(LoadStringFrom(nullptr, 5000).isEmpty());
    EXPECT_TRUE(LoadIconFrom(nullptr, 130).isNull());
    EXPECT_FALSE(LoadDialogTemplateFrom(nullptr, 3000).has_value());
    EXPECT_EQ(GetModulePath(nullptr), "");
}

// Each load has a map root of its own: two loads of one file are two modules, and freeing one leaves
// the other whole.
TEST_F(ResourcesTest, TheSameFileLoadedTwiceIsTwoIndependentModules)
{
    HMODULE a = LoadResourceModule(kOrvaModule);
    HMODULE b = LoadResourceModule(kOrvaModule);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    FreeResourceModule(a);
    // With a shared map root, freeing the first module would take these resources away from the
    // second.
    EXPECT_FALSE(LoadStringFrom(b, 5000).isEmpty());
    EXPECT_FALSE(LoadIconFrom(b, 130).isNull());
    EXPECT_TRUE(LoadDialogTemplateFrom(b, 3000).has_value());
    FreeResourceModule(b);
}

TEST_F(ResourcesTest, ChainSearchesTheCurrentHandleFirstThenEntriesInOrder)
{
    QTemporaryDir dir;
    // String 1 is in both modules and shows which is searched first; 7 and 8 are in one module
    // each and show that the search goes on after a miss.
    HMODULE first = LoadResourceModule(
        BuildModule(dir, "first", {{"strings.json", R"({"1": "first one", "7": "only in first"})"}}));
    HMODULE second = LoadResourceModule(
        BuildModule(dir, "second", {{"strings.json", R"({"1": "second one", "8": "only in second"})"}}));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    {
        // Entries join the chain as they are constructed, so first is searched before second while
        // no current handle is set.
        CResourceChainEntry a(first);
        CResourceChainEntry b(second);
        EXPECT_EQ(AfxLoadString(1), QStringLiteral("first one"));
        EXPECT_EQ(AfxLoadString(8), QStringLiteral("only in second"));
        // The current handle is asked before the entries, so string 1 now comes from second
        // although its entry is the later one. String 7 is not there and is still found through
        // the chain.
        AfxSetResourceHandle(second);
        EXPECT_EQ(AfxGetResourceHandle(), second);
        EXPECT_EQ(AfxLoadString(1), QStringLiteral("second one"));
        EXPECT_EQ(AfxLoadString(7), QStringLiteral("only in first"));
        AfxSetResourceHandle(nullptr);
        // An entry without a module stays in place but is passed over. With the current handle
        // cleared as well, only second is left, so 7 is no longer found.
        a.SetModule(nullptr);
        EXPECT_EQ(AfxLoadString(1), QStringLiteral("second one"));
        EXPECT_TRUE(AfxLoadString(7).isEmpty());
    }
    // Destroyed entries leave the chain.
    EXPECT_TRUE(AfxLoadString(8).isEmpty());
    FreeResourceModule(first);
    FreeResourceModule(second);
}

TEST_F(ResourcesTest, FreedModuleLeavesEveryEntryAndTheCurrentHandle)
{
    HMODULE module = LoadResourceModule(kOrvaModule);
    ASSERT_NE(module, nullptr);
    // Taken while the module is loaded, as the text to compare the chain lookup with.
    const QString name = LoadStringFrom(module, 5000);
    CResourceChainEntry a(module);
    CResourceChainEntry b(module);
    AfxSetResourceHandle(module);
    EXPECT_EQ(AfxLoadString(5000), name);
    EXPECT_FALSE(AfxLoadIcon(130).isNull());
    EXPECT_TRUE(AfxLoadDialogTemplate(3002).has_value());

    // Two entries and the current handle all refer to this module. Freeing it has to clear the
    // three of them, or a later lookup would follow a dangling handle.
    FreeResourceModule(module);
    EXPECT_EQ(a.GetModule(), nullptr);
    EXPECT_EQ(b.GetModule(), nullptr);
    EXPECT_EQ(AfxGetResourceHandle(), nullptr);
    EXPECT_TRUE(AfxLoadString(5000).isEmpty());
    EXPECT_TRUE(AfxLoadIcon(130).isNull());
    EXPECT_FALSE(AfxLoadDialogTemplate(3002).has_value());
    // A stale handle is refused, not followed; freeing it again does nothing.
    a.SetModule(module);
    EXPECT_EQ(a.GetModule(), nullptr);
    FreeResourceModule(module);
}

// A broken template or string table is refused with a logged line; the rest of the module still works,
// and a lookup through the chain goes on to the next module.
TEST_F(ResourcesTest, MalformedContentsAreRefusedWithoutLosingTheRest)
{
    QTemporaryDir dir;
    // Each entry breaks one rule: a string key that is no number, a string value that is a number,
    // invalid JSON, a negative width, a rect of three numbers, a coordinate beyond the int range,
    // a fractional width, an array in place of an object, and an image that is no PNG. String 5000
    // and dialog 1 are well formed and have to keep working.
    const std::map<QString, QByteArray> files{
        {"strings.json", R"({"5000": "kept", "x1": "bad key", "5001": 12})"},
        {"dialogs/1.json", R"({"caption": "ok", "width": 10, "height": 10, "controls": []})"},
        {"dialogs/2.json", "{ not json"},
        {"dialogs/3.json", R"({"width": -5, "height": 10, "controls": []})"},
        {"dialogs/4.json", R"({"width": 10, "height": 10, "controls": [{"id": 1, "rect": [0, 0, 10]}]})"},
        {"dialogs/5.json",
         R"({"width": 10, "height": 10, "controls": [{"id": 1, "rect": [0, 0, 1e12, 5]}]})"},
        {"dialogs/6.json", R"({"width": 10.5, "height": 10, "controls": []})"},
        {"dialogs/3002.json", "[]"},
        {"icons/130.png", "not a png"},
    };
    HMODULE broken = LoadResourceModule(BuildModule(dir, "broken", files));
    // Broken entries do not make the load itself fail; they are refused when they are asked for.
    ASSERT_NE(broken, nullptr);
    // The capture has to begin before the template lookups, because their log lines are what the
    // end of the test searches for.
    platformtest::CStderrCapture capture;
    EXPECT_EQ(LoadStringFrom(broken, 5000), QStringLiteral("kept"));
    EXPECT_TRUE(LoadStringFrom(broken, 5001).isEmpty());
    EXPECT_TRUE(LoadDialogTemplateFrom(broken, 1).has_value());
    for (UINT id : {2u, 3u, 4u, 5u, 6u})
        EXPECT_FALSE(LoadDialogTemplateFrom(broken, id).has_value()) << id;
    EXPECT_TRUE(LoadIconFrom(broken, 130).isNull());

    HMODULE good = LoadResourceModule(kOrvaModule);
    ASSERT_NE(good, nullptr);
    {
        // The broken module stands first on purpose. Its own 3002 and icon 130 are refused, so the
        // control id 3005 and the icon can only come from the good module behind it.
        CResourceChainEntry first(broken);
        CResourceChainEntry second(good);
        const auto dlg = AfxLoadDialogTemplate(3002);
        ASSERT_TRUE(dlg.has_value());
        EXPECT_EQ(dlg->controls.at(0).nId, 3005);
        EXPECT_FALSE(AfxLoadIcon(130).isNull());
    }
    const std::string log = capture.Text();
    EXPECT_NE(log.find("dialog template 2"), std::string::npos) << log;
    // Templates 4 and 5 are the ones with a bad control; template 2 fails earlier, as its text is
    // not JSON.
    EXPECT_NE(log.find("malformed control"), std::string::npos) << log;
    FreeResourceModule(broken);
    FreeResourceModule(good);
}
} // namespace
