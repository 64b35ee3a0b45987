/*
 * Create checks the target folder, makes a one-slot area and publishes it through the environment,
 * so it has to run before anything reads those variables. SetRun then fills in the run details,
 * which Write combines with the area's contents and the exit code into the JSON file.
 */
#include "host/HostResults.h"

#include "common/results/outputs/JsonOutput.h"
#include "platform/Log.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace Host
{

bool CHostResults::Create(const std::string& path, bool scripted, std::string& error)
{
    const std::filesystem::path file(path);
    // A bare name such as run.json has no parent path, so the current folder is checked instead.
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    // A path such as out/ has an empty file name and skips access(), so errno is used below only
    // when access() failed.
    if (file.filename().empty() || ::access(folder.c_str(), W_OK) != 0)
    {
        error = "--results " + path + ": cannot write into " + folder.string() + ": " +
                (file.filename().empty() ? std::string("no file name") : std::string(std::strerror(errno)));
        return false;
    }
    m_pArea = Results::CResultsArea::Create(1, scripted ? Results::ScriptRegions::PerPhone
                                                        : Results::ScriptRegions::None);
    if (!m_pArea)
    {
        error = "--results: the results area cannot be made (see the line above)";
        return false;
    }
    if (std::getenv(Results::kAreaVariable) != nullptr)
        LogLine("--results: recording into this host's own results area, not the tester's");
    ::setenv(Results::kAreaVariable, m_pArea->GetName().c_str(), 1);
    ::setenv(Results::kPhoneVariable, "1", 1);
    m_strPath = path;
    m_run.copies = 1;
    m_run.startedAtMs = Results::WallMs();
    // The last byte stays zero, so even a truncated name is terminated.
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0)
        m_run.name = host;
    return true;
}

void CHostResults::SetRun(const std::string& server, int type)
{
    m_run.server = server;
    m_run.type = type;
}

bool CHostResults::Write(int exitCode)
{
    // Without a successful Create there is no area, so callers may call this unconditionally.
    if (!m_pArea || m_bWritten)
        return false;
    // Set before the attempt: a failed write is not retried.
    m_bWritten = true;
    Results::RunInfo run = m_run;
    run.endedAtMs = Results::WallMs();
    Results::CRunSummary summary = Results::CRunSummary::FromArea(*m_pArea, {}, run);
    summary.exitCode = exitCode;
    // The plug-in opened the area long ago; the name must not outlive a host that ends without unwinding.
    m_pArea->Unlink();
    if (const Results::OutputResult written = Results::CJsonOutput(m_strPath).Write(summary); !written.Ok())
    {
        LogLine("%s", written.error.c_str());
        return false;
    }
    LogLine("results written to %s", m_strPath.c_str());
    return true;
}

} // namespace Host
