#pragma once
// The HTTP-like response framing shared by the control connection (APPCONFIG: status and body) and the
// screen connection (APPCONNECT: status only, nothing after the blank line is consumed).
// Both readers resume: a response whose bytes have not all arrived comes back NeedMore, and the same
// HttpResponse given again with the reader's next turn goes on where it stopped.
//
// Threads: called on the connection manager's worker thread, inside a session's callback.
#include "platform/Types.h"
#include "plugin/control/DataReader.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ORVA
{
// A real response header is a few hundred bytes; more is a broken or hostile peer.
inline constexpr std::size_t kMaxResponseHeader = 64 * 1024;
// Far above any application list with icons, and small enough to allocate without a second thought.
inline constexpr int kMaxContentLength = 16 * 1024 * 1024;

enum class HttpReadResult
{
    Ok,            // header read (and body, when asked for); nStatus holds the scanned status (0: none)
    NeedMore,      // the rest has not arrived: call again with the same response on the next turn
    ReceiveFailed, // the reader failed (for a connection: the manager has closed it)
    HeaderTooLong, // no terminator within kMaxResponseHeader bytes; the reader fails OverBound
    BadLength,     // Content-Length negative or above kMaxContentLength; the reader fails OverBound
};

struct HttpResponse
{
    int nStatus = 0;          // 0 when no status line could be scanned
    int nContentLength = 0;   // 0 without a "Content-Length" header (case matters)
    std::string header;       // the header text up to and including CR LF CR LF
    std::vector<BYTE> body;   // nContentLength bytes when the body was read (fewer while NeedMore)
    bool bHeaderDone = false; // the blank line has been read; a resumed read goes on with the body
};

// Reads the header from what the reader holds, up to and including the first CR LF CR LF: the bytes
// after the blank line stay in the reader for the stream that follows. Scans the status. Logs one line
// for HeaderTooLong. `response` starts empty and is given again after NeedMore.
HttpReadResult ReadHttpHeader(DataReader& reader, HttpResponse& response);
// ReadHttpHeader, then for a non-zero status the Content-Length bytes of body, the body growing with
// what arrives. Logs one line for BadLength. A result other than Ok and NeedMore leaves nStatus 0 and
// the body empty.
HttpReadResult ReadHttpResponse(DataReader& reader, HttpResponse& response);

// What went wrong, as the reader logs it (empty for Ok and ReceiveFailed, which the close reports).
std::string HttpReadError(HttpReadResult result);

// Scans "HTTP/%*d.%*d %d" from the start of the header; 0 when it does not scan.
int ScanHttpStatus(std::string_view header);
// The first "Content-Length" in the header scanned as "Content-Length: %d"; 0 without it. `valid` is
// cleared when the number does not fit an int.
int ScanContentLength(std::string_view header, bool& valid);
} // namespace ORVA
