#include "plugin/rfb/RFBFactory.h"

#include "common/results/PhoneRecorder.h"
#include "platform/Log.h"
#include "plugin/control/ConnectionManager.h"
#include "plugin/control/PhoneFailure.h"
#include "plugin/rfb/RFBConnection.h"
#include "plugin/rfb/RFBProtocol.h"
#include "plugin/rfb/RFBSecurity.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace ORVA
{
namespace
{
// atoi over a digit field that the caller has ended with a zero byte: leading blanks, a sign, digits.
int ParseDecimal(const std::uint8_t* text)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    int value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = value * 10 + (*text - '0'); // three digits at most: cannot overflow
    return negative ? -value : value;
}
} // namespace

std::int32_t CRFBFactory::ParseVersion(const std::uint8_t (&message)[12])
{
    std::uint8_t text[12];
    std::memcpy(text, message, sizeof text);
    text[7] = 0;
    text[11] = 0;
    if (std::memcmp(text, "RFB ", 4) != 0)
        return -1;
    const auto major = static_cast<std::int16_t>(ParseDecimal(text + 4));
    const auto minor = static_cast<std::int16_t>(ParseDecimal(text + 8));
    const std::int32_t version = MakeRfbVersion(major, minor);
    return version >= kRfbVersion33 ? kRfbVersion33 : version;
}

ReceiveResult CRFBFactory::OnReceive(DataReader& in)
{
    CConnectionManager* manager = GetConnectionManager();
    if (m_pSocket == nullptr || manager == nullptr)
        return ReceiveResult::Done;
    std::uint8_t message[12];
    if (!in.Read(message, sizeof message))
        return NotRead(in);
    const std::int32_t version = ParseVersion(message);
    if (version < 0)
    {
        // Not a ProtocolVersion at all: nothing after it can be an RFB stream. Not answered, closed
        // after this first one (a server streaming such bytes would otherwise cost a line per 12).
        constexpr std::string_view kNotRfb =
            "the server's ProtocolVersion does not start with \"RFB \"; not answered";
        Results::CPhoneRecorder::Get().Fail(Results::Phase::ScreenConnect, Results::Cause::RfbProtocol,
                                            kNotRfb);
        in.Fail(EReadFailure::Malformed, std::string(kNotRfb));
        if (m_pConnection != nullptr)
            m_pConnection->CloseOnError(std::string(kNotRfb));
        m_pSocket = nullptr;
        return ReceiveResult::Done;
    }
    // After the switch this factory is the retired stage: alive until the next switch, so its
    // socket can still be used for the answer.
    SOCKET_ENTRY* socket = m_pSocket;
    if (!SelectProtocol(version))
    {
        // No answer, as it should; the same offer again is counted, not logged again.
        const std::string offer = "the server offers RFB " + std::to_string(version >> 16) + "." +
                                  std::to_string(static_cast<std::int16_t>(version & 0xFFFF)) +
                                  ", below 3.3; not answered";
        Results::CPhoneRecorder::Get().Fail(Results::Phase::ScreenConnect, Results::Cause::RfbProtocol,
                                            offer);
        if (m_pConnection != nullptr)
            m_pConnection->LogRepeatable(offer);
        return ReceiveResult::Done;
    }
    m_pConnection->SetStep("security type");
    // Only 3.3 gets this far, so the answer is always the 12 bytes "RFB 003.003\n".
    char answer[32];
    std::snprintf(answer, sizeof answer, "RFB %03d.%03d\n", version >> 16, version & 0xFFFF);
    manager->Send(socket, answer, 12); // a failed send closes the connection, and OnClose reports it
    return ReceiveResult::Done;
}

bool CRFBFactory::SelectProtocol(std::int32_t version)
{
    if (version != kRfbVersion33 || m_pConnection == nullptr)
        return false;
    auto protocol = std::make_unique<CRFBProtocol33>(m_pSocket, m_pConnection);
    m_pConnection->SetProtocol(std::make_unique<CRFBSecurity>(m_pConnection, std::move(protocol)));
    return true;
}
} // namespace ORVA
