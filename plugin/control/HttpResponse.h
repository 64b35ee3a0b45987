#pragma once
// The HTTP-like response framing shared by the control connection (APPCONFIG: status and body) and the
// screen connection (APPCONNECT: status only, nothing after the blank line is consumed).
//
// Threads: called on the connection manager's worker thread, inside a session's callback.
#include "platform/Types.h"
#include "plugin/control/Session.h"

#include <cstddef>
#include <functional>
#include <span>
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
    ReceiveFailed, // a receive failed: the manager has closed the connection
    HeaderTooLong, // no terminator within kMaxResponseHeader bytes
    BadLength,     // Content-Length negative or above kMaxContentLength
};

struct HttpResponse
{
    int nStatus = 0;        // 0 when no status line could be scanned
    int nContentLength = 0; // 0 without a "Content-Length" header (case matters)
    std::string header;     // the header text up to and including CR LF CR LF
    std::vector<BYTE> body; // nContentLength bytes when the body was read
};

// Blocking receive of exactly the span's size; false on failure.
using ReceiveExact = std::function<bool(std::span<BYTE>)>;

// Reads the header one byte per receive (so nothing after the blank line is consumed) and scans its
// status and Content-Length. Logs one line for HeaderTooLong and BadLength.
HttpReadResult ReadHttpHeader(const ReceiveExact& receive, HttpResponse& response);
// ReadHttpHeader, then for a non-zero status the Content-Length bytes of body (received in chunks
// of at most 64 KiB, the buffer growing with what arrived).
// A result other than Ok leaves nStatus 0 and the body empty.
HttpReadResult ReadHttpResponse(const ReceiveExact& receive, HttpResponse& response);

// Convenience forms over the held connection manager's Receive on `entry`.
HttpReadResult ReadHttpHeader(SOCKET_ENTRY* entry, HttpResponse& response);
HttpReadResult ReadHttpResponse(SOCKET_ENTRY* entry, HttpResponse& response);

// What went wrong, as the reader logs it (empty for Ok and ReceiveFailed, which the close reports).
std::string HttpReadError(HttpReadResult result);

// Scans "HTTP/%*d.%*d %d" from the start of the header; 0 when it does not scan.
int ScanHttpStatus(std::string_view header);
// The first "Content-Length" in the header scanned as "Content-Length: %d"; 0 without it. `valid` is
// cleared when the number does not fit an int.
int ScanContentLength(std::string_view header, bool& valid);
} // namespace ORVA
