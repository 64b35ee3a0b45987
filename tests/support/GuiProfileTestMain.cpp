// The main of GoogleTest binaries whose tests need an application object (windows, posted messages,
// the beep) and an application profile: a settings file of their own in a temporary folder, holding
// only its section, removed at the end.
#include "platform/Profile.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Test discovery runs the binary without the test environment: never look for a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        (std::string("orva-") + program_invocation_short_name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    SetAppProfilePath((dir / "settings.ini").string());
    std::ofstream(GetAppProfile().GetPath(), std::ios::trunc) << "[Settings]\n";
    const int result = RUN_ALL_TESTS();
    std::error_code error;
    std::filesystem::remove_all(dir, error);
    return result;
}
