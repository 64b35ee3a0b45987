/*
 * Gives decoders all-or-nothing reads, either copied from memory behind an advancing position or
 * received through the connection manager.
 */
#include "plugin/rfb/DataReader.h"

#include "plugin/control/ConnectionManager.h"

#include <cstring>

namespace ORVA
{
bool MemoryDataReader::Read(void* dest, unsigned count)
{
    if (dest == nullptr || m_pData == nullptr || m_nPos >= m_nSize)
        return false;
    // The check above keeps this subtraction from wrapping, whereas m_nPos + count could overflow.
    if (count > m_nSize - m_nPos)
        return false;
    if (count != 0)
        std::memcpy(dest, m_pData + m_nPos, count);
    m_nPos += count;
    return true;
}

bool SocketDataReader::Read(void* dest, unsigned count)
{
    CConnectionManager* manager = GetConnectionManager();
    if (manager == nullptr || m_pSocket == nullptr || dest == nullptr)
        return false;
    return manager->Receive(m_pSocket, dest, count);
}
} // namespace ORVA
