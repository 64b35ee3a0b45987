#include "common/results/ExitCode.h"
#include "platform/App.h"
#include "platform/Log.h"
#include "platform/Process.h"
#include "tester/MergeCommand.h"
#include "tester/ORVATestApp.h"
#include "tester/TesterOptions.h"

#include <QApplication>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

using namespace Tester;

namespace
{
QtMessageHandler g_qtDefaultHandler = nullptr;

// A tester started without a session has no runtime directory: Qt says so at every start, and it
// matters to nothing the tester does.
void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.startsWith(QStringLiteral("QStandardPaths: XDG_RUNTIME_DIR not set")))
        return;
    g_qtDefaultHandler(type, context, message);
}
} // namespace

int main(int argc, char** argv)
{
    SetLogProgramName("ORVATest");
    // A file-size limit makes a write fail (EFBIG), which the outputs report, instead of killing the
    // tester with its phones still running.
    std::signal(SIGXFSZ, SIG_IGN);
    // Whatever a run needs per host (its log, the count's reads of /proc) should never run short.
    platform::RaiseDescriptorLimit();
    if (argc > 1 && std::strcmp(argv[1], "merge") == 0)
        return RunMerge(argc, argv);
    std::string error;
    std::optional<TesterOptions> options = ParseTesterOptions(argc, argv, error);
    if (!options)
    {
        std::fprintf(stderr, "ORVATest: %s\n", error.c_str());
        return Results::ToInt(Results::ExitCode::BadInput);
    }
    if (options->bHelp)
    {
        std::fputs(TesterUsage().c_str(), stdout);
        return Results::ToInt(Results::ExitCode::AsAsked);
    }
    platform::SelectQtPlatform(options->bHeadless);
    g_qtDefaultHandler = qInstallMessageHandler(OnQtMessage);
    // Qt takes its own options out of the arguments; ours are already read.
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    QApplication::setApplicationName(QStringLiteral("ORVA Tester"));
    CORVATestApp tester(std::move(*options));
    return tester.InitInstance();
}
