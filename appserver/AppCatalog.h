#pragma once
// The applications the server offers: the APPCONFIG response body, and the names a screen connection
// may ask for with x-application.
//
// Applications file, one application a line, '#' comments and blank lines allowed:
//   id|name|text3|text4|flag5|flag6|icon.png
// flag5/flag6 are sent as written ("1", "0" or empty); icon is a PNG path, relative to the file's
// folder, or empty for a generated icon. No field may hold '$' (the body's field end) or '|'.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace AppServer
{
struct APP_ENTRY
{
    std::string strId;
    std::string strName;
    std::string strText3;
    std::string strText4;
    std::string strFlag5;
    std::string strFlag6;
    std::vector<std::uint8_t> icon; // PNG bytes
};

class CAppCatalog
{
public:
    // Phonebook (flag 6), Messages (flag 5) and Settings, each with a generated 28 x 28 icon.
    void LoadBuiltIn();
    // False with "line N: why" (or a file error) in error; the catalog is then unchanged.
    bool Load(const std::string& path, std::string& error);
    bool Parse(std::string_view text, const std::string& baseDir, std::string& error);

    const std::vector<APP_ENTRY>& Apps() const { return m_apps; }
    const APP_ENTRY* Find(std::string_view id) const;
    // The response body: per application seven '$'-ended fields (the seventh the icon size) and the
    // icon bytes. Built once; the same bytes go to every phone.
    const std::vector<std::uint8_t>& Body() const { return m_body; }

    // A 28 x 28 PNG icon in the given colour with a simple glyph (index picks the glyph).
    static std::vector<std::uint8_t> MakeIcon(std::uint32_t rgb, int glyph);

private:
    void BuildBody();

    std::vector<APP_ENTRY> m_apps;
    std::vector<std::uint8_t> m_body;
};
} // namespace AppServer
