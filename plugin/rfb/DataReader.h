#pragma once
// Readers the decoders take their bytes from: straight from a socket while an update arrives, or from
// bytes already in memory (a kept rectangle, a fuzz input, a recorded stream).
#include <cstdint>

namespace ORVA
{
struct SOCKET_ENTRY;

class DataReader
{
public:
    virtual ~DataReader() = default;
    // True when exactly `count` bytes were copied to `dest`. Called on the thread that decodes.
    virtual bool Read(void* dest, unsigned count) = 0;
};

// Reads from a byte range it does not own; the range must outlive the reader.
class MemoryDataReader : public DataReader
{
public:
    MemoryDataReader(const void* data, std::uint32_t size)
        : m_pData(static_cast<const std::uint8_t*>(data)), m_nSize(size)
    {
    }
    bool Read(void* dest, unsigned count) override;
    std::uint32_t GetPosition() const { return m_nPos; }

private:
    const std::uint8_t* m_pData;
    std::uint32_t m_nSize;
    std::uint32_t m_nPos = 0;
};
// Reads from a connection through the connection manager's blocking receive: the worker thread waits
// until all bytes have arrived. False when the entry is gone, the peer closed or the socket failed;
// the manager has then closed the socket and reported OnClose. Worker thread only.
class SocketDataReader : public DataReader
{
public:
    explicit SocketDataReader(SOCKET_ENTRY* socket) : m_pSocket(socket) {}
    bool Read(void* dest, unsigned count) override;

private:
    SOCKET_ENTRY* m_pSocket;
};
} // namespace ORVA
