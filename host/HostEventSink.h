#pragma once
// The host's event sink: every event the plug-in raises is logged as one line and answered with 0,
// or with 1 for the codes the command line refuses. UI thread only.
#include "plugin/core/HostInterface.h"

#include <QString>

#include <functional>
#include <set>

namespace Host
{

class CHostEventSink : public CEvents
{
public:
    explicit CHostEventSink(std::set<unsigned> refused) : m_refused(std::move(refused)) {}

    int OnEvent(unsigned code, std::intptr_t first, std::intptr_t second, void* data, void* sender) override;
    void SetShowEvent(std::function<void(const QString&)> show) { m_show = std::move(show); }

    // "event 0x<code> first=<v> second=<v>": values in decimal, addresses in 0x hex.
    static QString FormatEvent(unsigned code, std::intptr_t first, std::intptr_t second);

private:
    std::set<unsigned> m_refused;
    std::function<void(const QString&)> m_show;
};

} // namespace Host
