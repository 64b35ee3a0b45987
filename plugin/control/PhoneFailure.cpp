/*
 * Writes a failure to the log and to the phone's results with the same text. ReportConnectFailure
 * derives the cause and the text from an errno value and hands both to ReportFailure.
 */
#include "plugin/control/PhoneFailure.h"

#include "common/results/PhoneRecorder.h"
#include "platform/Log.h"

#include <cerrno>
#include <cstring>

namespace ORVA
{
void ReportFailure(Results::Phase phase, Results::CauseKey cause, std::string_view what,
                   std::string_view example)
{
    // A view need not end in a zero, so its length goes along as the precision.
    LogLine("%.*s: %.*s", static_cast<int>(what.size()), what.data(), static_cast<int>(example.size()),
            example.data());
    Results::CPhoneRecorder::Get().Fail(phase, cause, example);
}

Results::Cause ConnectFailureCause(int error)
{
    switch (error)
    {
    case ECONNREFUSED:
        return Results::Cause::ConnectRefused;
    case ETIMEDOUT:
        return Results::Cause::ConnectTimeout;
    default:
        return Results::Cause::Unreachable;
    }
}

void ReportConnectFailure(Results::Phase phase, std::string_view what, int error)
{
    // strerror's text stays valid until the next call on this thread; it is used at once.
    const char* text = error != 0 ? std::strerror(error) : "no server address";
    ReportFailure(phase, {ConnectFailureCause(error), 0}, what, text);
}

std::string_view StatusLine(std::string_view header)
{
    // Without a CR LF, find gives npos and substr returns the whole text.
    return header.substr(0, header.find("\r\n"));
}
} // namespace ORVA
