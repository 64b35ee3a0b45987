// Resource modules on Qt binary resource files. Each load registers the file under a map root of its
// own ("/orva-module-<n>"), so the same file loaded twice, or two modules with the same layout, never
// shadow each other, and unregistering one leaves the others whole.
//
// Dialog templates (/dialogs/<id>.json):
//   { "caption": "...", "width": 320, "height": 240,
//     "controls": [ { "id": 3002, "kind": "list", "text": "", "rect": [x, y, width, height] }, ... ] }
#include "platform/Resources.h"

#include "platform/Log.h"

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QResource>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

// Loads resource files as modules and answers lookups by identifier for strings, icons and dialog
// templates. Loading parses the string table once into memory, while icons and templates are read
// from the registered file at each lookup. A single mutex guards the set of live modules, the
// chain entries and the current handle; a handle is checked against that set before it is
// dereferenced. Chain lookups take a snapshot of the search order, then ask each module in turn
// until one answers.
struct ResourceModule
{
    std::string strPath;
    QString strRoot; // map root the file is registered under
    std::unordered_map<UINT, QString> strings;
};

namespace
{
// A language module holds a few dozen strings and two small templates; anything far larger is not one.
constexpr qint64 kMaxResourceBytes = 1 << 20;
// Dialogs are laid out in pixels on one screen; larger sizes mean a broken template.
constexpr int kMaxDialogExtent = 10000;
// A dialog with more controls than this is not one the plug-in builds.
constexpr qsizetype kMaxDialogControls = 256;

struct ChainState
{
    std::mutex mutex;
    std::unordered_set<const ResourceModule*> live;
    // Chain entries in construction order, each with the module it refers to (null when none).
    std::vector<std::pair<const CResourceChainEntry*, HMODULE>> entries;
    HMODULE hCurrent = nullptr;
    unsigned nNextRoot = 0;
};

ChainState& State()
{
    // Built on first use. A static chain entry calls this from its constructor, so the state is
    // complete before that entry and outlives it at exit.
    static ChainState state;
    return state;
}

// Caller holds the chain mutex.
bool IsLive(const ChainState& state, HMODULE module)
{
    // Compares the pointer value without following it, so a handle whose module is already deleted
    // can be tested.
    return module != nullptr && state.live.count(module) != 0;
}

// Reads one file of a registered module; empty when it is missing or too large.
std::optional<QByteArray> ReadModuleFile(const QString& root, const QString& name)
{
    // The colon sends the path to Qt's resource system: root "/orva-module-3" and name
    // "/strings.json" open ":/orva-module-3/strings.json".
    QFile file(QStringLiteral(":") + root + name);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Checked before readAll so that an oversized file is never pulled into memory; exactly
    // 1048576 bytes still passes.
    if (file.size() > kMaxResourceBytes)
    {
        LogLine("resource %s%s is larger than %lld bytes; ignored", qPrintable(root), qPrintable(name),
                static_cast<long long>(kMaxResourceBytes));
        return std::nullopt;
    }
    return file.readAll();
}

// Runs before the module enters the live set, so it fills the map without the mutex. A missing or
// unusable table leaves the map empty and does not fail the load.
void ParseStrings(ResourceModule& module)
{
    auto bytes = ReadModuleFile(module.strRoot, QStringLiteral("/strings.json"));
    if (!bytes)
        return;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(*bytes, &error);
    // A parse error yields a null document, so this test covers both broken JSON and valid JSON of
    // another type, such as an array.
    if (!doc.isObject())
    {
        LogLine("string table of %s is not a JSON object: %s", module.strPath.c_str(),
                qPrintable(error.errorString()));
        return;
    }
    const QJsonObject table = doc.object();
    for (auto it = table.begin(); it != table.end(); ++it)
    {
        bool ok = false;
        // Keys are decimal: "5003" becomes 5003, while "abc" or "-1" clears ok and loses only that
        // entry.
        const uint id = it.key().toUInt(&ok);
        if (!ok || !it.value().isString())
        {
            LogLine("string table of %s: entry \"%s\" skipped", module.strPath.c_str(), qPrintable(it.key()));
            continue;
        }
        module.strings[id] = it.value().toString();
    }
}

// Accepts whole numbers from minimum to kMaxDialogExtent inclusive and leaves out untouched on
// failure. An absent key arrives as an undefined value and fails too.
bool ReadExtent(const QJsonValue& value, int minimum, int& out)
{
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    // The range tests must come first, since casting a double that does not fit an int is
    // undefined. The cast then exposes fractions: 12.5 becomes 12 and is refused.
    if (d < minimum || d > kMaxDialogExtent || d != static_cast<int>(d))
        return false;
    out = static_cast<int>(d);
    return true;
}

// All or nothing: one malformed control rejects the whole template. An absent caption or controls
// array is accepted as empty. The id serves only the log messages.
std::optional<DialogTemplate> ParseDialog(const QByteArray& bytes, const std::string& path, UINT id)
{
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (!doc.isObject())
    {
        LogLine("dialog template %u of %s is not a JSON object", id, path.c_str());
        return std::nullopt;
    }
    const QJsonObject obj = doc.object();
    DialogTemplate dlg;
    dlg.strCaption = obj.value(QStringLiteral("caption")).toString();
    const QJsonArray controls = obj.value(QStringLiteral("controls")).toArray();
    if (!ReadExtent(obj.value(QStringLiteral("width")), 0, dlg.nWidth) ||
        !ReadExtent(obj.value(QStringLiteral("height")), 0, dlg.nHeight) ||
        controls.size() > kMaxDialogControls)
    {
        LogLine("dialog template %u of %s has a bad size or too many controls", id, path.c_str());
        return std::nullopt;
    }
    for (const QJsonValue& value : controls)
    {
        const QJsonObject c = value.toObject();
        const QJsonArray r = c.value(QStringLiteral("rect")).toArray();
        DialogControl control;
        int x = 0, y = 0, w = 0, h = 0;
        // The size test guards the indexing after it. Identifiers pass the same check as sizes, so
        // they must lie within 0 to 10000. A rect of [-5, 10, 80, 20] passes; a negative width
        // does not. An array element that is not an object has no rect and fails here.
        if (r.size() != 4 || !ReadExtent(c.value(QStringLiteral("id")), 0, control.nId) ||
            !ReadExtent(r[0], -kMaxDialogExtent, x) || !ReadExtent(r[1], -kMaxDialogExtent, y) ||
            !ReadExtent(r[2], 0, w) || !ReadExtent(r[3], 0, h))
        {
            LogLine("dialog template %u of %s has a malformed control", id, path.c_str());
            return std::nullopt;
        }
        control.strKind = c.value(QStringLiteral("kind")).toString();
        control.strText = c.value(QStringLiteral("text")).toString();
        control.rect = QRect(x, y, w, h);
        dlg.controls.push_back(std::move(control));
    }
    return dlg;
}

// The modules to search for a lookup through the chain, in order, with duplicates removed.
std::vector<HMODULE> SearchOrder()
{
    ChainState& state = State();
    std::lock_guard lock(state.mutex);
    std::vector<HMODULE> order;
    auto add = [&](HMODULE module)
    {
        if (IsLive(state, module) && std::find(order.begin(), order.end(), module) == order.end())
            order.push_back(module);
    };
    // With B current and entries A, B and null, the order is B, A.
    add(state.hCurrent);
    for (const auto& entry : state.entries)
        add(entry.second);
    // A copy, so callers search without holding the mutex; it is not recursive, and their lookups
    // lock it again.
    return order;
}
} // namespace

std::optional<DialogTemplate> ParseDialogTemplate(const QByteArray& json, const std::string& origin, UINT id)
{
    return ParseDialog(json, origin, id);
}

HMODULE LoadResourceModule(const std::string& path)
{
    const QString qpath = QString::fromStdString(path);
    const QFileInfo info(qpath);
    if (!info.isFile())
        return nullptr;
    auto module = std::make_unique<ResourceModule>();
    module->strPath = path;
    {
        ChainState& state = State();
        std::lock_guard lock(state.mutex);
        // The first load gets "/orva-module-1". A number is used up even when registration then
        // fails.
        module->strRoot = QStringLiteral("/orva-module-%1").arg(++state.nNextRoot);
    }
    // Must precede ParseStrings, which reads through this root.
    if (!QResource::registerResource(qpath, module->strRoot))
        return nullptr;
    ParseStrings(*module);
    ChainState& state = State();
    std::lock_guard lock(state.mutex);
    // The module becomes visible to lookups only here, with its strings complete; they are not
    // changed afterwards, so readers need the mutex only against freeing.
    state.live.insert(module.get());
    return module.release();
}

// Withdraws the module under the mutex, then destroys it outside. String lookups hold the mutex
// while they use the module, so none can still be inside it at the delete. When two threads free
// the same handle, only the first gets past the live check.
void FreeResourceModule(HMODULE module)
{
    ChainState& state = State();
    {
        std::lock_guard lock(state.mutex);
        if (!IsLive(state, module))
            return;
        state.live.erase(module);
        // Entries stay in place with a null module, so a later SetModule keeps their position in
        // the search order.
        for (auto& entry : state.entries)
            if (entry.second == module)
                entry.second = nullptr;
        if (state.hCurrent == module)
            state.hCurrent = nullptr;
    }
    // Qt matches a registration by file and root together, so both must equal those given at load.
    QResource::unregisterResource(QString::fromStdString(module->strPath), module->strRoot);
    delete module;
}

std::string GetModulePath(HMODULE module)
{
    ChainState& state = State();
    std::lock_guard lock(state.mutex);
    return IsLive(state, module) ? module->strPath : std::string();
}

CResourceChainEntry::CResourceChainEntry(HMODULE module)
{
    ChainState& state = State();
    std::lock_guard lock(state.mutex);
    // The record is keyed by this object's address and appended, so entries built later are
    // searched later. A handle that is not live is stored as null.
    state.entries.emplace_back(this, IsLive(state, module) ? module : nullptr);
}

CResourceChainEntry::~CResourceChainEntry()
{
    ChainState& state = State();
    std::lock_guard lock(state.mutex);
    // Drops only this entry's record; the module stays loaded.
    std::erase_if(state.entries, [this](const auto& entry) { return entry.first == this; });
}

void CResourceChainEntry::SetModule(HMODULE module)
{
    ChainState& state = State();
    std::lock_guard lock(state.mutex);
    for (auto& entry : state.entries)
        if (entry.first == this)
            entry.second = IsLive(state, module) ? module : nullptr;
}

HMODULE CResourceChainEntry::GetModule() const
{
    ChainState& state = State();
    std::lock_guard lock(state.mutex);
    for (const auto& entry : state.entries)
        if (entry.first == this)
            return entry.second;
    return nullptr;
}

// Served from memory under the mutex, returning a copy that remains valid after the module is
// freed.
QString LoadStringFrom(HMODULE module, UINT id)
{
    ChainState& state = State();
    std::lock_guard lock(state.mutex);
    if (!IsLive(state, module))
        return {};
    const auto it = module->strings.find(id);
    return it == module->strings.end() ? QString() : it->second;
}

QIcon LoadIconFrom(HMODULE module, UINT id)
{
    QString root;
    {
        ChainState& state = State();
        std::lock_guard lock(state.mutex);
        if (!IsLive(state, module))
            return {};
        // Copied so that reading and decoding run without the mutex. If the module is freed
        // meanwhile, its root is gone and the open fails; a later load gets a different root.
        root = module->strRoot;
    }
    // Pixmaps need the GUI application; without one there is nothing to show an icon in anyway.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr)
        return {};
    auto bytes = ReadModuleFile(root, QStringLiteral("/icons/%1.png").arg(id));
    if (!bytes)
        return {};
    QImage image;
    if (!image.loadFromData(*bytes, "PNG"))
        return {};
    return QIcon(QPixmap::fromImage(image));
}

std::optional<DialogTemplate> LoadDialogTemplateFrom(HMODULE module, UINT id)
{
    QString root;
    std::string path;
    {
        ChainState& state = State();
        std::lock_guard lock(state.mutex);
        if (!IsLive(state, module))
            return std::nullopt;
        root = module->strRoot;
        path = module->strPath;
    }
    auto bytes = ReadModuleFile(root, QStringLiteral("/dialogs/%1.json").arg(id));
    if (!bytes)
        return std::nullopt;
    return ParseDialog(*bytes, path, id);
}

QString AfxLoadString(UINT id)
{
    for (HMODULE module : SearchOrder())
    {
        ChainState& state = State();
        std::lock_guard lock(state.mutex);
        // Checked again because the module may have been freed since the snapshot was taken.
        if (!IsLive(state, module))
            continue;
        const auto it = module->strings.find(id);
        // Finding the key ends the search even if its text is empty, so a module can blank out a
        // string from a later one.
        if (it != module->strings.end())
            return it->second;
    }
    return {};
}

QIcon AfxLoadIcon(UINT id)
{
    for (HMODULE module : SearchOrder())
    {
        QIcon icon = LoadIconFrom(module, id);
        // An icon that is missing or does not decode comes back null, and the search moves on.
        if (!icon.isNull())
            return icon;
    }
    return {};
}

std::optional<DialogTemplate> AfxLoadDialogTemplate(UINT id)
{
    // A malformed template is logged and passed over, so a later module can still supply the
    // dialog.
    for (HMODULE module : SearchOrder())
        if (auto dlg = LoadDialogTemplateFrom(module, id))
            return dlg;
    return std::nullopt;
}

HMODULE AfxGetResourceHandle()
{
    ChainState& state = State();
    std::lock_guard lock(state.mutex);
    return state.hCurrent;
}

void AfxSetResourceHandle(HMODULE module)
{
    ChainState& state = State();
    std::lock_guard lock(state.mutex);
    // Null or a handle that is not live clears the current module, leaving lookups to the entries
    // alone.
    state.hCurrent = IsLive(state, module) ? module : nullptr;
}
