#pragma once
// Message boxes through one wrapper. With a GUI it is a real QMessageBox on the UI thread; headless it
// is one logged line and the scripted or default answer at once, so nothing ever waits for a person who
// is not there. Called on another thread, the box is handed to the UI thread (or only logged when
// headless) and the call returns the default answer at once: widgets live on the UI thread only. A set
// or scripted answer the box has no button for (IDYES for MB_OK) gives its default answer instead.
#include "platform/Types.h"

#include <QString>

class QWidget;

constexpr UINT MB_OK = 0x0000;
constexpr UINT MB_OKCANCEL = 0x0001;
constexpr UINT MB_YESNOCANCEL = 0x0003;
constexpr UINT MB_YESNO = 0x0004;
constexpr UINT MB_ICONSTOP = 0x0010;
constexpr UINT MB_ICONQUESTION = 0x0020;
constexpr UINT MB_ICONEXCLAMATION = 0x0030;
constexpr UINT MB_ICONINFORMATION = 0x0040;
constexpr UINT MB_DEFBUTTON1 = 0x0000;
constexpr UINT MB_DEFBUTTON2 = 0x0100;
constexpr UINT MB_DEFBUTTON3 = 0x0200;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

int AfxMessageBox(const QString& text, UINT type = MB_OK, const QString& caption = {});

namespace platform
{
// The answer of the next box only (tests), taking precedence over the scripted answer.
void SetNextMessageBoxAnswer(int answer);
// The answer of every box while headless (the host's --answer); 0 means the box's default button.
void SetScriptedMessageBoxAnswer(int answer);
// The window the process's message boxes open over (the host's main window; nullptr: none). A box asked
// for while a modal dialog runs opens over that dialog instead. UI thread.
void SetMessageBoxOwner(QWidget* owner);
// The button a box of this type answers by default: its first button unless MB_DEFBUTTONn says another.
int DefaultMessageBoxAnswer(UINT type);
} // namespace platform
