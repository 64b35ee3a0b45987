#pragma once
// The tester's own resources (bitmap 131, icons 129/132/1015, strings 18/101/103, dialog 102), compiled into
// it as Qt resources. UI thread.
#include "platform/Bitmap.h"
#include "platform/Resources.h"

#include <QIcon>
#include <QString>

namespace Tester
{

constexpr int IDR_MAINFRAME = 129;
constexpr int IDB_HELP = 131;
constexpr int IDI_ABOUT = 132;
constexpr int IDI_ABOUT_PICTURE = 1015;
constexpr int IDS_SKINNED = 18;
constexpr int IDS_ABOUTBOX = 101;
constexpr int IDS_HELP = 103;

// Empty when the string is not there.
QString LoadTesterString(int id);
// A null icon when the icon is not there.
QIcon LoadTesterIcon(int id);
// Dialog template `id` (tester/res/dialog<id>.json), in the language modules' format; nothing when it
// is missing or malformed.
std::optional<DialogTemplate> LoadTesterDialogTemplate(int id);
// A new 32-bit device bitmap the caller deletes; null when the bitmap is not there.
HBITMAP LoadTesterBitmap(int id);

} // namespace Tester
