#pragma once
// Shared by the in-process controller tests (tests/core, tests/phone): the Qt application, an event loop that
// runs until a condition holds, a host event sink that records what the controller raises, and server
// commands built from their wire bytes.
#include "plugin/control/ControlMessage.h"
#include "plugin/core/HostInterface.h"

#include "tests/support/QtLoop.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace controllertest
{
using namespace ORVA::Testing; // the Qt application, the event loop and the wait time-out

struct RecordedEvent
{
    unsigned nCode;
    std::intptr_t nFirst;
    std::intptr_t nSecond;
    bool bHasData;
};

// Answers 0 unless told otherwise; for the cookie events it writes `m_nCookieResult` through the
// result address, and a copy of the record is kept while the record is still valid.
class CRecordingSink : public CEvents
{
public:
    int OnEvent(unsigned code, std::intptr_t first, std::intptr_t second, void* data, void* sender) override
    {
        m_events.push_back({code, first, second, data != nullptr});
        if (m_onEvent)
            m_onEvent(code, first, second);
        if ((code == 0x4010 || code == 0x4011) && second != 0)
            *reinterpret_cast<int*>(second) = m_nCookieResult;
        auto refused = m_refused.find(code);
        return refused != m_refused.end() ? refused->second : 0;
    }
    std::vector<RecordedEvent> Take()
    {
        std::vector<RecordedEvent> out;
        out.swap(m_events);
        return out;
    }
    std::vector<RecordedEvent> m_events;
    std::map<unsigned, int> m_refused; // code -> answer
    int m_nCookieResult = 0;
    std::function<void(unsigned, std::intptr_t, std::intptr_t)> m_onEvent;
};

inline void PutBE32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A server command as it comes off the wire: the 20-byte header, written here word by word, and the
// payload.
inline std::unique_ptr<ORVA::CControlMessage> MakeCommand(std::uint32_t type,
                                                          std::vector<std::uint8_t> payload = {})
{
    std::vector<std::uint8_t> wire;
    PutBE32(wire, static_cast<std::uint32_t>(payload.size()));
    PutBE32(wire, type);
    PutBE32(wire, 0);
    PutBE32(wire, 0);
    PutBE32(wire, 0);
    wire.insert(wire.end(), payload.begin(), payload.end());
    auto message = std::make_unique<ORVA::CControlMessage>(nullptr);
    ORVA::MemoryDataReader reader(wire.data(), static_cast<std::uint32_t>(wire.size()));
    if (message->Read(reader) != ORVA::ControlReadResult::Ok)
        return nullptr;
    return message;
}

inline std::unique_ptr<ORVA::CControlMessage> MakeDial(const std::string& number)
{
    std::vector<std::uint8_t> payload(ORVA::kDialNumberSize, 0);
    std::memcpy(payload.data(), number.data(), std::min(number.size(), ORVA::kDialNumberSize));
    return MakeCommand(ORVA::kControlTypeDial, payload);
}

inline std::unique_ptr<ORVA::CControlMessage> MakeCookie(std::uint8_t flags, std::uint8_t kind,
                                                         const std::string& name, const std::string& value)
{
    std::vector<std::uint8_t> payload = {flags, kind, static_cast<std::uint8_t>(name.size()),
                                         static_cast<std::uint8_t>(value.size())};
    payload.insert(payload.end(), name.begin(), name.end());
    payload.insert(payload.end(), value.begin(), value.end());
    return MakeCommand(ORVA::kControlTypeCookie, payload);
}
} // namespace controllertest
