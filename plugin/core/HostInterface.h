#pragma once
// The interface between the client host and the plug-in. Host and plug-in both include this header and
// call each other only through these virtual operations; the slot order is the declaration order, which
// both sides get from this one file (nothing indexes slots by number: the Itanium ABI gives the virtual
// destructor two entries). Everything is inline, so each side has its own copy of the base behaviour and
// the objects carry their own vtables across the library boundary.
//
// Threads: every operation is called on the host's UI thread.
#include "platform/Types.h"
#include "plugin/base/ByteOrder.h"

#include <QString>

#include <cstdint>
#include <random>
#include <vector>

class CWnd;

// Messages the plug-in sends to the host's window (the one Connect is given); both parameters 0.
// An application is being opened, and from then on after every cycle of the connection worker.
inline constexpr UINT WM_HOST_REFRESH = WM_USER + 10; // 0x040A
// No application is shown: the server listed none, the user chose none, or closed the session window.
inline constexpr UINT WM_HOST_NO_APPLICATION = WM_USER + 11; // 0x040B

struct GUID
{
    DWORD Data1 = 0;
    WORD Data2 = 0;
    WORD Data3 = 0;
    BYTE Data4[8] = {};
};

// A random (version 4) identifier, as CoCreateGuid makes them.
inline GUID CreateRandomGuid()
{
    std::random_device device;
    std::uniform_int_distribution<unsigned> byte(0, 255);
    BYTE b[16];
    for (BYTE& v : b)
        v = static_cast<BYTE>(byte(device));
    b[6] = static_cast<BYTE>((b[6] & 0x0F) | 0x40); // version 4
    b[8] = static_cast<BYTE>((b[8] & 0x3F) | 0x80); // RFC 4122 variant
    GUID guid;
    guid.Data1 = ORVA::ReadBE32(b);
    guid.Data2 = ORVA::ReadBE16(b + 4);
    guid.Data3 = ORVA::ReadBE16(b + 6);
    for (int i = 0; i < 8; ++i)
        guid.Data4[i] = b[8 + i];
    return guid;
}

// The registry form: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, 38 characters, upper-case hex.
inline QString FormatGuid(const GUID& guid)
{
    auto hex = [](unsigned value, int digits)
    { return QStringLiteral("%1").arg(value, digits, 16, QLatin1Char('0')).toUpper(); };
    QString text = QStringLiteral("{") + hex(guid.Data1, 8) + QLatin1Char('-') + hex(guid.Data2, 4) +
                   QLatin1Char('-') + hex(guid.Data3, 4) + QLatin1Char('-');
    for (int i = 0; i < 8; ++i)
    {
        if (i == 2)
            text += QLatin1Char('-');
        text += hex(guid.Data4[i], 2);
    }
    return text + QLatin1Char('}');
}

// The event object host and plug-in exchange; the host's event sink has this layout too.
class CEvents
{
public:
    CEvents() = default;
    CEvents(const CEvents&) = delete;
    CEvents& operator=(const CEvents&) = delete;

    virtual ~CEvents() { m_pSink = nullptr; }
    virtual void SetEventSink(CEvents* sink) { m_pSink = sink; }
    // `first` and `second` are pointer-sized: stream lists and cookie events pass addresses in them.
    virtual int OnEvent(unsigned code, std::intptr_t first, std::intptr_t second, void* data, void* sender)
    {
        return -1;
    }
    virtual void Delete() { delete this; }
    virtual void AddRef() { ++m_nRefCount; }
    virtual int GetRefCount() { return m_nRefCount; }
    // Destroys the object when the count is (or becomes) 0 — also when it was 0 already. The object
    // is gone after Delete, so the result is the constant 0, never the freed count.
    virtual int Release()
    {
        if (m_nRefCount > 0)
            --m_nRefCount;
        if (m_nRefCount == 0)
        {
            Delete();
            return 0;
        }
        return m_nRefCount;
    }

protected:
    int m_nRefCount = 0;
    CEvents* m_pSink = nullptr; // not owned; never reference-counted
};

class CMyPropertyPage; // never created by this plug-in

// A description of a configuration page; the owner of the array frees the entries it holds.
struct CPropertyPageInfo
{
    QString strName;
    std::vector<BYTE> data;
};

// The object handed to the host.
class C4700Plugin : public CEvents
{
public:
    C4700Plugin() : m_guid(CreateRandomGuid()) {}
    // Destroys the arrays, not their entries.
    ~C4700Plugin() override = default;

    virtual int Slot7() { return 0; }
    // `address` is the IPv4 address in host byte order.
    virtual int Connect(std::uint32_t address, int port, CWnd* hostWindow) { return 0; }
    virtual void Slot9() {}
    virtual int Slot10() { return 0; }
    virtual QString GetName() { return {}; }
    virtual QString GetDescription() { return {}; }
    virtual std::vector<CMyPropertyPage*>* GetPropertyPages() { return &m_pages; }
    virtual std::vector<CPropertyPageInfo*>* GetPropertyPageInfos() { return &m_pageInfos; }
    // `state`: 0 restored, 1 minimised, 2 maximised.
    virtual void OnHostWindowPosChanged(HWND hostWindow, int state, int x, int y, int width, int height) {}
    virtual int Slot16(std::intptr_t a, std::intptr_t b, std::intptr_t c) { return 0; }
    virtual int Slot17(std::intptr_t a, std::intptr_t b) { return 0; }
    virtual int Slot18() { return m_nValue; }
    virtual int Slot19() { return 3; }
    virtual void OnLanguageChanged(int language) {}

    QString GetInstanceText() const { return FormatGuid(m_guid); }

protected:
    std::vector<CMyPropertyPage*> m_pages;
    std::vector<CPropertyPageInfo*> m_pageInfos;
    GUID m_guid;
    int m_nValue = 1;
};

// The phone's user script, told to the plug-in through the environment by a host started with
// --script (the plug-in reads them when Connect is called): the script, how many iterations it runs
// (none: until the host ends), and a CSV file of per-phone data with the row offset of this tester's
// phones and whether each phone draws its row at random.
inline constexpr const char* kScriptVariable = "ORVA_SCRIPT";
inline constexpr const char* kScriptIterationsVariable = "ORVA_SCRIPT_ITERATIONS";
inline constexpr const char* kScriptDataVariable = "ORVA_SCRIPT_DATA";
inline constexpr const char* kScriptDataOffsetVariable = "ORVA_SCRIPT_DATA_OFFSET";
inline constexpr const char* kScriptDataRandomVariable = "ORVA_SCRIPT_DATA_RANDOM";
// Set by a host started with --record: the script the person's session is written into.
inline constexpr const char* kRecordVariable = "ORVA_RECORD";

// The plug-in's exports, bound by name.
extern "C"
{
    using PFN_ConfigInit = int (*)(void*);
    using PFN_Init = int (*)(C4700Plugin**);
    using PFN_Term = int (*)();
}
