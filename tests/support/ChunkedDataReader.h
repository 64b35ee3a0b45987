#pragma once
// Bytes in memory handed out the way a socket's refills would: in pieces of the given sizes, taken in
// turn (the last size repeats), so a reader meets every boundary a peer's segments could put there.
// In the form of a socket that never waits, one piece arrives per turn: a read past it leaves the
// reader Waiting, and Resume (the next turn) lets the next piece in.
#include "plugin/control/DataReader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace ORVA::Testing
{
enum class Arrival
{
    AllAtOnce,  // every refill gets the next piece (the whole input is there from the start)
    OnePerTurn, // one piece per turn, as a socket read without waiting
};

class ChunkedDataReader : public DataReader
{
public:
    ChunkedDataReader(const void* data, std::size_t size, std::vector<std::size_t> pieces,
                      Arrival arrival = Arrival::AllAtOnce)
        : m_pData(static_cast<const std::uint8_t*>(data)), m_nSize(size), m_pieces(std::move(pieces)),
          m_eArrival(arrival)
    {
        m_pPos = m_pEnd = m_pData;
    }
    // Bytes taken by the readers so far.
    std::size_t GetPosition() const { return static_cast<std::size_t>(m_pPos - m_pData); }
    // Whether every byte has been handed out.
    bool AllArrived() const { return static_cast<std::size_t>(m_pEnd - m_pData) == m_nSize; }
    void Resume() override
    {
        DataReader::Resume();
        m_bArrivedThisTurn = false;
    }

protected:
    bool Refill(std::size_t) override
    {
        const std::size_t given = static_cast<std::size_t>(m_pEnd - m_pData);
        if (given == m_nSize)
            return Fail(EReadFailure::Closed, "the input ends");
        if (m_eArrival == Arrival::OnePerTurn && m_bArrivedThisTurn)
        {
            SetWaiting();
            return false;
        }
        m_bArrivedThisTurn = true;
        const std::size_t piece = m_pieces.empty() ? 1 : m_pieces[std::min(m_nRefills, m_pieces.size() - 1)];
        ++m_nRefills;
        m_pEnd = m_pData + given + std::clamp<std::size_t>(piece, 1, m_nSize - given);
        return true;
    }

private:
    const std::uint8_t* m_pData;
    std::size_t m_nSize;
    std::vector<std::size_t> m_pieces;
    std::size_t m_nRefills = 0;
    Arrival m_eArrival;
    bool m_bArrivedThisTurn = false;
};
} // namespace ORVA::Testing
