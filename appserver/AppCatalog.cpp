/*
 * Holds the list of offered applications and turns it into one ready-made byte sequence for
 * phones. Entries come either from a fixed set of three or from a text file: Load reads the file
 * and passes its text to Parse, which splits, checks and fills in icons. Both routes end in
 * BuildBody, so the stored entries and the stored body agree. Parse works on a local list and
 * replaces the stored one only when every line has passed.
 */
#include "appserver/AppCatalog.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <fstream>
#include <sstream>

namespace AppServer
{
namespace
{
constexpr int kIconSize = 28;                // the chooser's icon cell
constexpr qint64 kMaxIconFile = 1024 * 1024; // an icon larger than this is no icon
constexpr std::size_t kMaxApps = 1000;       // the body goes to every phone; keep it sane
constexpr std::size_t kAppFields = 7;
} // namespace

// Paints in memory and returns the encoded PNG. The glyph index wraps, so 0, 3 and 6 all give the
// person; a negative index that is no multiple of 3 has a negative remainder and falls to the
// gear.
std::vector<std::uint8_t> CAppCatalog::MakeIcon(std::uint32_t rgb, int glyph)
{
    QImage image(kIconSize, kIconSize, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the image is encoded; a QPainter must be
        // finished with its image before others use it.
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgb(rgb));
        p.drawRoundedRect(QRectF(1, 1, kIconSize - 2, kIconSize - 2), 6, 6);
        p.setBrush(Qt::white);
        switch (glyph % 3)
        {
        case 0: // a person: head and shoulders
            p.drawEllipse(QRectF(10, 5, 8, 8));
            p.drawRoundedRect(QRectF(6, 15, 16, 8), 4, 4);
            break;
        case 1: // a letter: envelope
        {
            p.drawRect(QRectF(5, 8, 18, 12));
            // The flap is a line in the background colour over the white envelope. Without NoBrush
            // the path would also be filled.
            p.setPen(QPen(QColor::fromRgb(rgb), 1.5));
            QPainterPath flap;
            flap.moveTo(5, 8);
            flap.lineTo(14, 15);
            flap.lineTo(23, 8);
            p.setBrush(Qt::NoBrush);
            p.drawPath(flap);
            break;
        }
        default: // a gear: ring with teeth
            for (int i = 0; i < 8; ++i)
            {
                // Saving and restoring makes every tooth start from the unrotated state; otherwise
                // the angles would add up instead of being 0, 45, 90 and so on.
                p.save();
                p.translate(14, 14);
                p.rotate(45.0 * i);
                p.drawRect(QRectF(-2, -10, 4, 5));
                p.restore();
            }
            p.drawEllipse(QRectF(7, 7, 14, 14));
            p.setBrush(QColor::fromRgb(rgb));
            p.drawEllipse(QRectF(11, 11, 6, 6));
            break;
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return {bytes.begin(), bytes.end()};
}

void CAppCatalog::LoadBuiltIn()
{
    m_apps = {
        {"phonebook", "Phonebook", "Contacts", "", "0", "1", MakeIcon(0x2E7D32, 0)},
        {"messages", "Messages", "Inbox", "", "1", "0", MakeIcon(0x1565C0, 1)},
        {"settings", "Settings", "Phone settings", "", "0", "0", MakeIcon(0x616161, 2)},
    };
    BuildBody();
}

bool CAppCatalog::Load(const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        error = "cannot read " + path;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // For "conf/apps.txt" the base is "conf", for a bare file name it is ".". For "/apps.txt" it
    // is empty, which still works because Parse puts a '/' between base and icon path.
    auto slash = path.rfind('/');
    std::string baseDir = slash == std::string::npos ? "." : path.substr(0, slash);
    if (!Parse(text.str(), baseDir, error))
    {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool CAppCatalog::Parse(std::string_view text, const std::string& baseDir, std::string& error)
{
    std::vector<APP_ENTRY> apps;
    int lineNumber = 0;
    while (!text.empty())
    {
        ++lineNumber;
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        auto first = line.find_first_not_of(" \t");
        // Leading blanks matter only for this test. They are not stripped from an application
        // line, so an indented id keeps its spaces.
        if (first == std::string_view::npos || line[first] == '#')
            continue;
        auto fail = [&](const std::string& why)
        {
            error = "line " + std::to_string(lineNumber) + ": " + why;
            return false;
        };
        std::vector<std::string> fields;
        std::size_t start = 0;
        // Empty fields are kept, also at the end: "a|b|||||" has six bars and so gives seven
        // fields, the last one empty, which asks for a generated icon.
        while (true)
        {
            auto bar = line.find('|', start);
            fields.emplace_back(line.substr(start, bar == std::string_view::npos ? bar : bar - start));
            if (bar == std::string_view::npos)
                break;
            start = bar + 1;
        }
        if (fields.size() != kAppFields)
            return fail("expected id|name|text3|text4|flag5|flag6|icon");
        for (const auto& f : fields)
            if (f.find('$') != std::string::npos || f.find('\0') != std::string::npos)
                return fail("a field holds '$' or a zero byte");
        if (fields[0].empty())
            return fail("empty application id");
        if (apps.size() >= kMaxApps)
            return fail("more than 1000 applications");
        APP_ENTRY app{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], {}};
        // Colour and glyph follow from the position in the list. The fifth application has index
        // 4: colour step 0 and glyph 1, the envelope. The largest step, 3, gives 0xBE54DA, so no
        // colour channel carries into the next.
        if (fields[6].empty())
            app.icon = MakeIcon(0x8E24AA + 0x101010u * static_cast<std::uint32_t>(apps.size() % 4),
                                static_cast<int>(apps.size()));
        else
        {
            QString iconPath = QString::fromStdString(fields[6]);
            if (!iconPath.startsWith('/'))
                iconPath = QString::fromStdString(baseDir) + '/' + iconPath;
            QFile file(iconPath);
            if (!file.open(QIODevice::ReadOnly))
                return fail("cannot read icon " + iconPath.toStdString());
            // The size is tested before reading, so an oversized file is never loaded into memory.
            if (file.size() > kMaxIconFile)
                return fail("icon " + iconPath.toStdString() + " larger than 1 MiB");
            QByteArray bytes = file.readAll();
            app.icon.assign(bytes.begin(), bytes.end());
        }
        apps.push_back(std::move(app));
    }
    if (apps.empty())
    {
        error = "no applications";
        return false;
    }
    // The first change to the catalog; each failure above returns before it.
    m_apps = std::move(apps);
    BuildBody();
    return true;
}

// Exact, case-sensitive match. Duplicate ids are accepted by Parse, and the first one listed wins
// here. The pointer goes into m_apps and is invalid once the catalog is loaded again.
const APP_ENTRY* CAppCatalog::Find(std::string_view id) const
{
    for (const auto& app : m_apps)
        if (app.strId == id)
            return &app;
    return nullptr;
}

// An entry without texts might read "a$b$$$0$1$512$" followed by 512 raw bytes. Icon bytes may
// contain '$', so a reader must use the size to find the next entry.
void CAppCatalog::BuildBody()
{
    m_body.clear();
    auto field = [this](std::string_view s)
    {
        m_body.insert(m_body.end(), s.begin(), s.end());
        m_body.push_back('$');
    };
    for (const auto& app : m_apps)
    {
        field(app.strId);
        field(app.strName);
        field(app.strText3);
        field(app.strText4);
        field(app.strFlag5);
        field(app.strFlag6);
        field(std::to_string(app.icon.size()));
        m_body.insert(m_body.end(), app.icon.begin(), app.icon.end());
    }
}
} // namespace AppServer
