#pragma once
// The Prometheus endpoint of a run: GET /metrics answers the latest exposition text, anything else
// 404. The same small server serves the live web page of a run (StartPages): a few documents by path,
// each replaced whole while it runs. One thread of its own serves every connection from one poll loop, each
// with a deadline, so a scraper that connects and stalls neither holds the run nor the next scraper; it stops
// when the object goes.
#include <memory>
#include <string>

namespace Results
{
class CMetricsServer
{
public:
    // "127.0.0.1:PORT" (port 0 picks one). Only a loopback address unless `allowAnyAddress`; nullptr
    // with `error` set when the address is wrong or cannot be bound.
    static std::unique_ptr<CMetricsServer> Start(const std::string& address, bool allowAnyAddress,
                                                 std::string& error);
    // The same, serving only what SetDocument puts in place; `what` names the address in errors.
    static std::unique_ptr<CMetricsServer> StartPages(const std::string& address, bool allowAnyAddress,
                                                      const std::string& what, std::string& error);
    ~CMetricsServer();

    int GetPort() const;
    // Replaces the text served from now on (thread-safe).
    void SetText(std::string text);
    // Serves `body` as `contentType` at `path` ("/report.json") from now on (thread-safe).
    void SetDocument(const std::string& path, std::string contentType, std::string body);

private:
    struct Impl;
    explicit CMetricsServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_pImpl;
};
} // namespace Results
