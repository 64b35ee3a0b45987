#pragma once
// Resource modules and the resource chain. A language module is a Qt binary resource file
// (<base>.res.rcc) holding:
//   /strings.json       {"1": "OK", "5003": "...", ...}   string table, identifiers as keys
//   /icons/<id>.png      icons by identifier
//   /dialogs/<id>.json   dialog templates (DialogTemplate below)
// The chain is an ordered list of entries, each referring to one module; lookups by identifier walk it
// in order. Freeing a module takes it out of every entry at once, so no lookup reaches a freed module.
#include "platform/Types.h"

#include <QByteArray>
#include <QIcon>
#include <QRect>
#include <QString>

#include <optional>
#include <string>
#include <vector>

struct ResourceModule;
using HMODULE = ResourceModule*;
using HINSTANCE = ResourceModule*;

// Null when the file is missing or is not a resource file.
HMODULE LoadResourceModule(const std::string& path);
void FreeResourceModule(HMODULE module);
std::string GetModulePath(HMODULE module);

// One entry of the chain: a loaded module whose resources the lookups search. The entry lives in the
// chain from construction to destruction; SetModule changes the module it refers to.
class CResourceChainEntry
{
public:
    explicit CResourceChainEntry(HMODULE module);
    ~CResourceChainEntry();
    CResourceChainEntry(const CResourceChainEntry&) = delete;
    CResourceChainEntry& operator=(const CResourceChainEntry&) = delete;

    void SetModule(HMODULE module);
    HMODULE GetModule() const;
};

struct DialogControl
{
    int nId = 0;
    QString strKind; // "button", "defbutton", "list", "picture", "static", "edit", "check", "group", ...
    QString strText;
    QRect rect; // pixels, in the dialog's client coordinates
};

struct DialogTemplate
{
    QString strCaption;
    int nWidth = 0, nHeight = 0; // client size in pixels
    std::vector<DialogControl> controls;
};

// Explicit module: empty / nothing when the module is null or lacks the identifier.
QString LoadStringFrom(HMODULE module, UINT id);
QIcon LoadIconFrom(HMODULE module, UINT id);
std::optional<DialogTemplate> LoadDialogTemplateFrom(HMODULE module, UINT id);

// A template from its JSON text, for programs that carry their templates as Qt resources of their own;
// nothing when it is malformed (logged, with `origin` naming where it came from).
std::optional<DialogTemplate> ParseDialogTemplate(const QByteArray& json, const std::string& origin, UINT id);

// Through the chain: the current resource handle first (when set), then every entry in order.
QString AfxLoadString(UINT id);
QIcon AfxLoadIcon(UINT id);
std::optional<DialogTemplate> AfxLoadDialogTemplate(UINT id);

// MFC's current resource handle: searched before the chain when set. UI thread only.
HMODULE AfxGetResourceHandle();
void AfxSetResourceHandle(HMODULE module);
