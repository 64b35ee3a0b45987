/*
 * Runs the tester's main dialog: builds its controls from a resource template, moves settings
 * between profile, members and controls, and launches, counts, connects and closes the host
 * processes. UpdateData copies between members and controls in either direction, and SaveSettings
 * reads the controls before it writes the profile. Start and Record save first, then begin a new
 * run and hand it to the launch loop. The counting thread and the close-all threads leave widgets
 * to the UI thread, passing on an atomic count and queued calls. OnInitDialog runs before the
 * event loop; done() stops the launch loop and joins the threads before the dialog ends.
 */
#include "tester/ORVATestDlg.h"

#include "common/results/ResultsArea.h"
#include "common/script/UserScript.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Process.h"
#include "platform/Profile.h"
#include "tester/AboutDlg.h"
#include "tester/ClientProcesses.h"
#include "tester/DeviceTypes.h"
#include "tester/DialogTextFit.h"
#include "tester/IPAddressCtrl.h"
#include "tester/LaunchLoop.h"
#include "tester/MosaicWindow.h"
#include "tester/ResultsWindow.h"
#include "tester/TaskDialog.h"
#include "tester/TesterResources.h"
#include "tester/TesterSettings.h"
#include "tester/WindowPlacement.h"

#if __has_include("common/BitmapEx.h")
#include "common/BitmapEx.h"
// Without this header the tester still builds: m_hHelpBitmap then stays null and the Help item has
// no icon.
#define ORVA_TESTER_HAS_BITMAPEX 1
#endif

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSignalBlocker>
#include <QStyle>
#include <QThread>

#include <chrono>
#include <filesystem>
#include <system_error>

namespace Tester
{

using namespace TesterSettings;

namespace
{
constexpr const char* kConnectEventName = "ConnectToORVA";
constexpr const char* kRunGuardName = "ORVA Tester Dialog Run";
constexpr int kLaunchPauseMs = 100;
constexpr int kCountingPeriodMs = 100;
constexpr int kConnectPulseMs = 1000;

QString ToQ(std::string_view text)
{
    // A string_view need not end in a null character, so the length is passed along. Bytes are
    // read as UTF-8, which is also what FromQ produces, so text survives the way to the profile
    // and back.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
std::string FromQ(const QString& text)
{
    return text.toStdString();
}

QLineEdit* DigitsEdit(QWidget* parent, int maxLength)
{
    auto* edit = new QLineEdit(parent);
    // The pattern also accepts an empty field, so code that reads the text must cope with no
    // digits at all. The validator is a child of the edit and is deleted with it.
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
    // 0 means no limit here; CreateControls sets the lengths of the port and copies fields
    // afterwards.
    if (maxLength > 0)
        edit->setMaxLength(maxLength);
    return edit;
}

// A control of the tester's template, by kind: the plug-in's kinds and the tester's own (ipaddress,
// digits, combo, frame). Null for a kind it does not know.
QWidget* CreateControl(const DialogControl& control, QWidget* parent)
{
    // The new control belongs to `parent` through Qt, so the caller never deletes it. Its id,
    // position and buddy label are set by CreateControls.
    const QString& kind = control.strKind;
    if (kind == QLatin1String("group"))
        return new QGroupBox(control.strText, parent);
    if (kind == QLatin1String("static"))
        return new QLabel(control.strText, parent);
    if (kind == QLatin1String("frame"))
    {
        auto* label = new QLabel(control.strText, parent);
        label->setAlignment(Qt::AlignCenter);
        label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        return label;
    }
    if (kind == QLatin1String("ipaddress"))
        return new CIPAddressCtrl(parent);
    if (kind == QLatin1String("digits"))
        return DigitsEdit(parent, 0);
    if (kind == QLatin1String("combo"))
        return new QComboBox(parent);
    if (kind == QLatin1String("edit"))
        return new QLineEdit(control.strText, parent);
    if (kind == QLatin1String("check"))
        return new QCheckBox(control.strText, parent);
    if (kind == QLatin1String("button") || kind == QLatin1String("defbutton"))
    {
        auto* button = new QPushButton(control.strText, parent);
        if (kind == QLatin1String("defbutton"))
        {
            button->setDefault(true);
            button->setAutoDefault(true);
        }
        return button;
    }
    return nullptr;
}
} // namespace

// After the move into m_pProcesses the parameter `processes` is empty, so the launch loop and the
// process name are taken from the member. That makes the order of these initialisers matter.
CORVATestDlg::CORVATestDlg(CProfile& profile, std::string moduleDir,
                           std::unique_ptr<CClientProcesses> processes, QWidget* parent)
    : QDialog(parent), m_profile(profile), m_strModuleDir(std::move(moduleDir)),
      m_pProcesses(std::move(processes)),
      m_pLaunchLoop(std::make_unique<CLaunchLoop>(*m_pProcesses, kLaunchPauseMs)),
      m_strProcessName(m_pProcesses->GetImageName())
{
    // Created before any client starts, so the clients find it with its manual reset.
    m_hConnectEvent = CNamedEvent::Create(kConnectEventName, true, false);
    if (!m_hConnectEvent)
        LogLine("cannot create the connect event \"%s\"; Connect will do nothing", kConnectEventName);
    CreateControls();
}

CORVATestDlg::~CORVATestDlg()
{
    // After done() this is a harmless repeat: joined threads are no longer joinable and the
    // close-all list is empty. It matters when the dialog is destroyed without done(), because
    // destroying a std::thread that is still joinable ends the program.
    StopThreads();
    // The window reads the client processes, which go before the dialog's children do.
    delete m_pResultsWindow;
    delete m_pMosaicWindow;
    // The bitmap made in AddSystemMenuItems is owned here; the menu icon was built from an image
    // of it.
    if (m_hHelpBitmap != nullptr)
        DeleteObject(m_hHelpBitmap);
}

void CORVATestDlg::CreateControls()
{
    const std::optional<DialogTemplate> dlg = LoadTesterDialogTemplate(IDD);
    if (!dlg)
        qFatal("the tester's dialog template %d is missing from its resources", IDD);
    setWindowTitle(dlg->strCaption);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(dlg->nWidth, dlg->nHeight);
    // The template's 8-point font, which its sizes assume.
    m_templateFont = font();
    m_templateFont.setPointSize(8);
    setFont(m_templateFont);
    // Gets the template's size, and below each widget with its template geometry, before
    // FitControlsToText changes anything. Later fits can then start from the template's measures.
    m_pTextFit = std::make_unique<CDialogTextFit>(QSize(dlg->nWidth, dlg->nHeight));

    // In template order, which is also the tab order; a label's mnemonic goes to the control after it.
    QLabel* labelWantingBuddy = nullptr;
    for (const DialogControl& control : dlg->controls)
    {
        QWidget* widget = CreateControl(control, this);
        if (widget == nullptr)
        {
            // The loop goes on before the buddy step below, so a label waiting for its control
            // keeps waiting for the next one that can be created.
            LogLine("tester dialog: control %d of unknown kind \"%s\" left out", control.nId,
                    qPrintable(control.strKind));
            continue;
        }
        // The object name is the key GetDlgItem looks up. Controls with id 0 get no name and
        // cannot be fetched later.
        if (control.nId != 0)
            widget->setObjectName(QString::number(control.nId));
        widget->setGeometry(control.rect);
        m_pTextFit->Add(widget);
        if (labelWantingBuddy != nullptr)
        {
            // An address control is made of several fields, and the mnemonic has to land in one
            // that takes typing, so the label is tied to the first. For example, a static "&Port"
            // followed by a digits field makes Alt+P focus that field.
            auto* address = qobject_cast<CIPAddressCtrl*>(widget);
            labelWantingBuddy->setBuddy(address != nullptr ? address->Field(0) : widget);
            labelWantingBuddy = nullptr;
        }
        if (control.strKind == QLatin1String("static") && control.strText.contains(QLatin1Char('&')))
            labelWantingBuddy = qobject_cast<QLabel*>(widget);
    }

    m_pServerIP = Control<CIPAddressCtrl>(IDC_SERVER_IP);
    m_pPort = Control<QLineEdit>(IDC_PORT);
    // Five digits hold the largest port, 65535. The length and the digits validator do not check
    // the range, so 99999 can be typed.
    m_pPort->setMaxLength(5);
    m_pCopies = Control<QLineEdit>(IDC_COPIES);
    m_pCopies->setMaxLength(kCopiesFieldDigits);
    m_pLaunched = Control<QLabel>(IDC_LAUNCHED);
    m_pStart = Control<QPushButton>(IDC_START);
    m_pCloseAll = Control<QPushButton>(IDC_CLOSE_ALL);
    m_pConnect = Control<QPushButton>(IDC_CONNECT);
    // Follows the one-time connection box: OnInitDialog sets it from the profile and
    // OnOneTimeConnection on each click.
    m_pConnect->setEnabled(false);
    m_pLightClient = Control<QCheckBox>(IDC_LIGHT_CLIENT);
    m_pOneTimeConnection = Control<QCheckBox>(IDC_ONE_TIME_CONNECTION);
    m_pDefaultAppCheck = Control<QCheckBox>(IDC_DEFAULT_APP_CHECK);
    m_pDefaultApp = Control<QLineEdit>(IDC_DEFAULT_APP);
    m_pDefaultApp->setEnabled(false);
    m_pSetType = Control<QComboBox>(IDC_SET_TYPE);
    m_pFullScreen = Control<QCheckBox>(IDC_FULL_SCREEN);
    m_pResolution = Control<QLabel>(IDC_RESOLUTION);
    m_pScript = Control<QLineEdit>(IDC_SCRIPT);
    m_pScriptBrowse = Control<QPushButton>(IDC_SCRIPT_BROWSE);
    m_pRecord = Control<QPushButton>(IDC_RECORD);
    m_pSave = Control<QPushButton>(IDOK_SAVE);
    m_pExit = Control<QPushButton>(IDCANCEL_EXIT);
    // With this button hidden, the dialog is left by Escape or the title bar's close button; both
    // reach OnExit through reject().
    m_pExit->hide();
    FitControlsToText();

    // Only the user's own edits count as changes: textEdited and clicked never fire for UpdateData.
    connect(m_pSave, &QPushButton::clicked, this, &CORVATestDlg::OnSave);
    connect(m_pExit, &QPushButton::clicked, this, &CORVATestDlg::OnExit);
    connect(m_pDefaultAppCheck, &QCheckBox::clicked, this, &CORVATestDlg::OnDefaultApp);
    // Unlike clicked and textEdited, this signal also fires when code changes the selection. Code
    // that fills or sets the combo box therefore holds a QSignalBlocker.
    connect(m_pSetType, &QComboBox::currentIndexChanged, this, &CORVATestDlg::UpdateTypeLabel);
    connect(m_pFullScreen, &QCheckBox::clicked, this, &CORVATestDlg::OnFullScreen);
    connect(m_pOneTimeConnection, &QCheckBox::clicked, this, &CORVATestDlg::OnOneTimeConnection);
    for (QLineEdit* edit : {m_pCopies, m_pPort, m_pDefaultApp, m_pScript})
        connect(edit, &QLineEdit::textEdited, this, &CORVATestDlg::OnSettingChanged);
    connect(m_pLightClient, &QCheckBox::clicked, this, &CORVATestDlg::OnSettingChanged);
    connect(m_pServerIP, &CIPAddressCtrl::FieldChanged, this, &CORVATestDlg::OnServerIPChanged);
    connect(m_pStart, &QPushButton::clicked, this, &CORVATestDlg::OnStart);
    connect(m_pCloseAll, &QPushButton::clicked, this, &CORVATestDlg::OnCloseAll);
    connect(m_pConnect, &QPushButton::clicked, this, &CORVATestDlg::OnConnect);
    connect(m_pScriptBrowse, &QPushButton::clicked, this, &CORVATestDlg::OnBrowseScript);
    connect(m_pRecord, &QPushButton::clicked, this, &CORVATestDlg::OnRecord);
    connect(m_pLaunchLoop.get(), &CLaunchLoop::Progress, this, &CORVATestDlg::UpdateLaunchedLabel);
    connect(m_pLaunchLoop.get(), &CLaunchLoop::Finished, this, &CORVATestDlg::OnLaunchFinished);

    m_pSystemMenu = new QMenu(this);
    connect(m_pSystemMenu, &QMenu::aboutToShow, this, &CORVATestDlg::OnInitMenuPopup);
}

void CORVATestDlg::FitControlsToText()
{
    // A font equal to the one the dialog has is not passed on again: going through another one is.
    setFont(QFont());
    setFont(m_templateFont);
    // Runs once when the controls exist and again after each skin change, since a style sheet can
    // change fonts and so the room the texts need.
    setFixedSize(m_pTextFit->Fit());
}

QWidget* CORVATestDlg::GetDlgItem(int id) const
{
    // Direct children only, so a widget inside a composite control cannot be taken for a template
    // control by its object name.
    return findChild<QWidget*>(QString::number(id), Qt::FindDirectChildrenOnly);
}

template <typename T> T* CORVATestDlg::Control(int id) const
{
    // Null both for a missing id and for a control of another kind. qFatal ends the program in
    // either case, so callers use the returned pointer without a check.
    T* control = qobject_cast<T*>(GetDlgItem(id));
    if (control == nullptr)
        qFatal("the tester's dialog template lacks control %d of the kind the dialog needs", id);
    return control;
}

int CORVATestDlg::DoModal()
{
    OnInitDialog();
    // OnInitDialog has already called done(1) in this case, so result() is 1 and the event loop is
    // never entered.
    if (m_bEndAtStart)
        return result();
    return exec();
}

void CORVATestDlg::OnInitDialog()
{
    AddSystemMenuItems();

    bool alreadyRunning = false;
    // The named event serves as a lock between tester processes: `alreadyRunning` tells that the
    // name was there before. The handle is a member, so it is held for as long as the dialog
    // object lives.
    m_hRunGuard = CNamedEvent::Create(kRunGuardName, false, false, &alreadyRunning);
    if (alreadyRunning)
    {
        LogLine("another ORVA tester is running; this one ends");
        // Initialisation still runs to its end; done(1) at the bottom then closes the dialog and
        // joins the counting thread started just before.
        m_bEndAtStart = true;
        m_hRunGuard.reset();
    }

    // Set to the opposite of the wanted state because ToggleSkin flips it. With "true" stored,
    // m_bSkinOn becomes false here and ToggleSkin then loads the skin and makes it true.
    m_bSkinOn = !IsTrue(m_profile.GetProfileString(kSection, kSkin, "true"));
    ToggleSkin();

    setWindowIcon(LoadTesterIcon(IDR_MAINFRAME));
    m_pFullScreen->setEnabled(false);

    if (!m_profile.CanRead())
    {
        AfxMessageBox(QStringLiteral("Cannot open settings.ini. Default settings is used"),
                      MB_ICONEXCLAMATION);
        m_strServerIP = QStringLiteral("127.0.0.1");
        m_strServerPort = QStringLiteral("44443");
        m_strNumberCopies = QStringLiteral("1");
        {
            // Adding the first name selects it and would call UpdateTypeLabel, whose
            // UpdateData(true) would overwrite the values just set with those of the still
            // unfilled controls.
            const QSignalBlocker blocker(m_pSetType);
            AddDeviceNames();
            m_pSetType->setCurrentIndex(0);
        }
        m_strType = m_pSetType->currentText();
        m_bDefaultApp = m_bLightClient = m_bFullScreen = m_bOneTimeConnection = false;
        m_strDefaultApp.clear();
        // The controls must be filled first, because SaveSettings reads them back into the members
        // before it writes.
        UpdateData(false);
        SaveSettings();
    }
    else
    {
        m_strServerIP = ToQ(m_profile.GetProfileString(kSection, kServerIP));
        m_strServerPort = ToQ(m_profile.GetProfileString(kSection, kServerPort));
        m_strNumberCopies = ToQ(m_profile.GetProfileString(kSection, kNumberCopies));
        // One setting holds both the check box and the text: "0" means unchecked with an empty
        // field, while a value such as "7" means checked with 7 in it. SaveSettings writes it back
        // the same way.
        const std::string defaultApp = m_profile.GetProfileString(kSection, kDefaultApp, "0");
        m_bDefaultApp = defaultApp != "0";
        m_strDefaultApp = m_bDefaultApp ? ToQ(defaultApp) : QString();
        m_pDefaultApp->setEnabled(m_bDefaultApp);
        m_bLightClient = IsTrue(m_profile.GetProfileString(kSection, kUseLightClient, "false"));
        m_strScript = ToQ(m_profile.GetProfileString(kSection, kScript));

        const int type = m_profile.GetProfileInt(kSection, kSetType, ORVA::kDefaultDeviceType);
        // Null for a code that no model has. The list then falls back to its first entry, and the
        // full screen box stays disabled.
        const ORVA::DeviceModel* model = ORVA::FindDeviceModel(type);
        {
            const QSignalBlocker blocker(m_pSetType);
            AddDeviceNames();
            const int index = model ? m_pSetType->findText(ToQ(model->pszName)) : -1;
            m_pSetType->setCurrentIndex(index >= 0 ? index : 0);
        }
        m_strType = m_pSetType->currentText();

        m_bFullScreen = IsTrue(m_profile.GetProfileString(kSection, kFullScreen, "false"));
        if (model && model->nFullScreenHeight != 0)
            m_pFullScreen->setEnabled(true);

        m_bOneTimeConnection = IsTrue(m_profile.GetProfileString(kSection, kOneTimeConnection, "false"));
        m_pConnect->setEnabled(m_bOneTimeConnection);

        // Must come before UpdateTypeLabel, which starts by reading the controls into the members.
        // m_bInitialized is still false, so that call does not mark the settings as changed.
        UpdateData(false);
        UpdateTypeLabel();
    }

    m_bStopCounting = false;
    // Started once the members and controls are filled. The thread reaches the label only through
    // queued calls, which run when the UI thread processes events.
    m_countingThread = std::thread(&CORVATestDlg::CountingThread, this);
    m_bInitialized = true;

    if (m_bEndAtStart)
        done(1);
    else
    {
        if (m_bShowResultsAtStart)
            ShowResults();
        if (m_bShowMosaicAtStart)
            ShowMosaic();
    }
}

void CORVATestDlg::AddDeviceNames()
{
    // The list is sorted, as a sorted combo box inserts: without regard to case.
    for (const ORVA::DeviceModel& model : ORVA::kDeviceModels)
    {
        const QString name = ToQ(model.pszName);
        int at = 0;
        // Stops at the first entry that sorts after the name, so a name that differs only in case
        // goes behind the one already there. With "Alpha" and "Gamma" listed, "Beta" stops at 1
        // and is inserted between them; a name after both stops at 2 and is appended.
        while (at < m_pSetType->count() && m_pSetType->itemText(at).compare(name, Qt::CaseInsensitive) <= 0)
            ++at;
        m_pSetType->insertItem(at, name);
    }
}

void CORVATestDlg::UpdateData(bool saveAndValidate)
{
    // True copies the controls into the members, false the members into the controls. Calling it
    // with false while the user has unread edits loses them, so handlers read first.
    if (saveAndValidate)
    {
        m_strServerIP = m_pServerIP->GetWindowText();
        m_strServerPort = m_pPort->text();
        m_strNumberCopies = m_pCopies->text();
        m_bDefaultApp = m_pDefaultAppCheck->isChecked();
        m_strDefaultApp = m_pDefaultApp->text();
        m_bLightClient = m_pLightClient->isChecked();
        m_bFullScreen = m_pFullScreen->isChecked();
        m_bOneTimeConnection = m_pOneTimeConnection->isChecked();
        m_strType = m_pSetType->currentText();
        m_strScript = m_pScript->text().trimmed();
        return;
    }
    // Written only when it differs, so the refresh at the end of UpdateTypeLabel leaves an address
    // the user is typing alone.
    if (m_pServerIP->GetWindowText() != m_strServerIP)
        m_pServerIP->SetWindowText(m_strServerIP);
    m_pPort->setText(m_strServerPort);
    m_pCopies->setText(m_strNumberCopies);
    m_pDefaultAppCheck->setChecked(m_bDefaultApp);
    m_pDefaultApp->setText(m_strDefaultApp);
    m_pLightClient->setChecked(m_bLightClient);
    m_pFullScreen->setChecked(m_bFullScreen);
    m_pOneTimeConnection->setChecked(m_bOneTimeConnection);
    m_pScript->setText(m_strScript);
    // UpdateTypeLabel itself ends in this branch; without the blocker, a selection changed here
    // would call it again from inside.
    const QSignalBlocker blocker(m_pSetType);
    const int index = m_pSetType->findText(m_strType);
    // A name that is not in the list gives -1 and leaves the selection as it is.
    if (index >= 0)
        m_pSetType->setCurrentIndex(index);
}

void CORVATestDlg::UpdateTypeLabel()
{
    UpdateData(true);
    // Off unless the model found below has a full screen height, so an unknown type leaves the box
    // disabled and the label empty.
    m_pFullScreen->setEnabled(false);
    const ORVA::DeviceModel* model = ORVA::FindDeviceModel(FromQ(m_strType));
    if (model == nullptr)
        m_pResolution->clear();
    else
    {
        m_pFullScreen->setEnabled(model->nFullScreenHeight != 0);
        m_pResolution->setText(ToQ(ResolutionLabel(*model, m_bFullScreen)));
    }
    if (m_bInitialized)
        m_bModified = true;
    UpdateData(false);
}

void CORVATestDlg::OnFullScreen()
{
    // m_bFullScreen keeps its old value until the next UpdateData(true), so the box itself is
    // asked.
    m_pResolution->setText(ToQ(ResolutionLabel(FullScreenDeviceModel(), m_pFullScreen->isChecked())));
    if (m_bInitialized)
        m_bModified = true;
}

void CORVATestDlg::OnDefaultApp()
{
    UpdateData(true);
    if (m_bDefaultApp)
    {
        m_pDefaultApp->setEnabled(true);
        const std::string stored = m_profile.GetProfileString(kSection, kDefaultApp);
        // Ticking the box brings back the saved value: a stored "7" is shown again, while an empty
        // or "0" setting becomes "1", since "0" would be read as unchecked at the next start.
        m_pDefaultApp->setText(stored.empty() || stored == "0" ? QStringLiteral("1") : ToQ(stored));
    }
    else
        m_pDefaultApp->setEnabled(false);
    m_bModified = true;
}

void CORVATestDlg::OnOneTimeConnection()
{
    if (m_bInitialized)
        m_bModified = true;
    m_pConnect->setEnabled(m_pOneTimeConnection->isChecked());
}

void CORVATestDlg::OnSettingChanged()
{
    if (m_bInitialized)
        m_bModified = true;
}

void CORVATestDlg::OnServerIPChanged()
{
    const QString text = m_pServerIP->GetWindowText();
    // A notification that leaves the address as it was does not mark the settings as changed.
    if (text != m_strServerIP)
    {
        m_strServerIP = text;
        m_bModified = true;
    }
}

void CORVATestDlg::SaveSettings()
{
    UpdateData(true);
    m_strServerIP = m_pServerIP->GetWindowText();
    // A failed write is not reported: the profile keeps the old file whole and logs the cause.
    m_profile.WriteProfileString(kSection, kServerIP, FromQ(m_strServerIP));
    m_profile.WriteProfileString(kSection, kServerPort, FromQ(m_strServerPort));
    m_profile.WriteProfileString(kSection, kNumberCopies, FromQ(m_strNumberCopies));
    // The profile holds the model's code, not its name; OnInitDialog turns it back into a name. If
    // the name matches no model, the stored type is left as it was.
    if (const ORVA::DeviceModel* model = ORVA::FindDeviceModel(FromQ(m_strType)))
        m_profile.WriteProfileInt(kSection, kSetType, model->nCode);
    m_profile.WriteProfileString(kSection, kFullScreen, BoolText(m_bFullScreen));
    m_profile.WriteProfileString(kSection, kOneTimeConnection, BoolText(m_bOneTimeConnection));
    m_profile.WriteProfileString(kSection, kDefaultApp, m_bDefaultApp ? FromQ(m_strDefaultApp) : "0");
    m_profile.WriteProfileString(kSection, kUseLightClient, BoolText(m_bLightClient));
    m_profile.WriteProfileString(kSection, kScript, FromQ(m_strScript));
    m_bModified = false;
}

void CORVATestDlg::OnSave()
{
    SaveSettings();
}

void CORVATestDlg::OnExit()
{
    if (m_bModified)
    {
        CTaskDialog dialog;
        dialog.SetWindowTitle(QStringLiteral("Save?"));
        dialog.SetMainInstruction(QStringLiteral("Do you want to save the changes?"));
        dialog.SetMainIcon(CTaskDialog::Icon::Warning);
        dialog.SetCommonButtons(CTaskDialog::kYesButton | CTaskDialog::kNoButton |
                                CTaskDialog::kCancelButton);
        dialog.SetDefaultButton(IDYES);
        const int answer = dialog.DoModal();
        // Returning without done() keeps the dialog open, with its changes still unsaved and its
        // threads running.
        if (answer == IDCANCEL)
            return;
        if (answer == IDYES)
            SaveSettings();
    }
    done(IDCANCEL);
}

void CORVATestDlg::reject()
{
    // Qt calls reject() for Escape and for the window's close button, so both ask about unsaved
    // changes.
    OnExit();
}

void CORVATestDlg::done(int result)
{
    // The hosts already started keep running, as they do whenever the dialog ends.
    m_pLaunchLoop->Stop();
    // May wait for a close-all pass that is still running; only then does the dialog end.
    StopThreads();
    QDialog::done(result);
}

void CORVATestDlg::OnStart()
{
    // Saved before anything starts because the hosts are given the settings file and not the
    // dialog's values. It also refreshes m_strNumberCopies and m_strScript, which are used below.
    SaveSettings();
    const int copies = LeadingNumber(FromQ(m_strNumberCopies), kMaxCopies);
    if (copies <= 0)
        return;
    std::vector<std::string> hostArguments;
    if (!m_strScript.isEmpty())
    {
        // As the headless run does: a script that cannot run stops Start before any host starts.
        const std::string script = std::filesystem::absolute(FromQ(m_strScript)).string();
        if (const std::optional<std::string> wrong = ORVA::Script::CUserScript::Check(script))
        {
            AfxMessageBox(ToQ("The script cannot run, nothing was started:\n" + *wrong), MB_OK | MB_ICONSTOP);
            return;
        }
        hostArguments = {"--script", script};
    }
    // Decided before the next statement moves the arguments away. With a script the area gets a
    // script region for each phone, without one none.
    const Results::ScriptRegions scriptRegions =
        hostArguments.empty() ? Results::ScriptRegions::None : Results::ScriptRegions::PerPhone;
    // Set on every Start, even when empty; otherwise the arguments of an earlier scripted Start or
    // of Record would go to the new hosts as well.
    m_pProcesses->SetHostArguments(std::move(hostArguments));
    // Each Start is a run of its own for the Results window; without an area the hosts still run.
    Results::CResultsArea::RemoveStale();
    // The run and its area must be in place before the Results window follows it and before the
    // launch loop starts the first host.
    m_pProcesses->BeginRun(Results::CResultsArea::Create(copies, scriptRegions));
    FollowRunInResults();
    // Start and Record share the launch loop, so both stay disabled until OnLaunchFinished.
    m_pStart->setEnabled(false);
    m_pRecord->setEnabled(false);
    m_pLaunchLoop->Start(copies);
}

void CORVATestDlg::OnBrowseScript()
{
    const QString start = m_pScript->text().isEmpty() ? ToQ(m_strModuleDir) : m_pScript->text();
    const QString picked = QFileDialog::getOpenFileName(this, QStringLiteral("User script"), start,
                                                        QStringLiteral("Lua scripts (*.lua);;All files (*)"));
    if (picked.isEmpty())
        return;
    m_pScript->setText(picked);
    // setText does not fire textEdited, so the change is marked by hand.
    OnSettingChanged();
}

void CORVATestDlg::OnRecord()
{
    const QString picked =
        QFileDialog::getSaveFileName(this, QStringLiteral("Record a user into"), ToQ(m_strModuleDir),
                                     QStringLiteral("Lua scripts (*.lua)"));
    if (picked.isEmpty())
        return;
    // "user" becomes "user.lua", while "user.lua" stays as it is.
    RecordTo(FromQ(picked.endsWith(QLatin1String(".lua")) ? picked : picked + QStringLiteral(".lua")));
}

void CORVATestDlg::RecordTo(const std::string& path)
{
    SaveSettings();
    // One phone, without a user of its own: the person at its window is the user.
    m_pProcesses->SetHostArguments({"--record", std::filesystem::absolute(path).string()});
    Results::CResultsArea::RemoveStale();
    m_pProcesses->BeginRun(Results::CResultsArea::Create(1));
    FollowRunInResults();
    m_pStart->setEnabled(false);
    m_pRecord->setEnabled(false);
    m_pLaunchLoop->Start(1);
}

bool CORVATestDlg::IsLaunching() const
{
    return m_pLaunchLoop->IsRunning();
}

void CORVATestDlg::OnLaunchFinished()
{
    m_pStart->setEnabled(true);
    m_pRecord->setEnabled(true);
    UpdateLaunchedLabel();
}

void CORVATestDlg::OnCloseAll()
{
    // A launch still going on is stopped first, so every host it started is among those closed.
    const bool wasLaunching = m_pLaunchLoop->IsRunning();
    m_pLaunchLoop->Stop();
    // The count comes from polling and can still be 0 just after the first host started. A launch
    // that was going on therefore leads to a close pass whatever the count says; the flag is read
    // before Stop() because it would be lost afterwards.
    if (m_nRunning.load() == 0 && !wasLaunching)
        return;
    JoinFinishedCloseAllThreads();
    // Shared by the thread and its list entry, so it stays valid while the entry is moved or
    // erased.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The thread gets this pointer instead of the dialog. It stays valid because StopThreads joins
    // each of these threads before m_pProcesses is destroyed.
    CClientProcesses* processes = m_pProcesses.get();
    try
    {
        m_closeAllThreads.push_back({std::thread(
                                         [processes, finished]
                                         {
                                             // The flag is set after this returns, as the thread's
                                             // last step, so joining a thread marked as finished
                                             // hardly waits.
                                             processes->TerminateAll();
                                             *finished = true;
                                         }),
                                     finished});
    }
    catch (const std::system_error& e)
    {
        // Under a process limit no thread may start: closing here holds the dialog for the grace
        // time, where giving up would leave every host running.
        LogLine("Close All on the dialog's own thread: %s", e.what());
        processes->TerminateAll();
    }
}

void CORVATestDlg::OnConnect()
{
    if (!m_hConnectEvent)
        return;
    m_pProcesses->MarkConnect();
    m_hConnectEvent->SetEvent();
    // The event resets manually, so it stays set for the whole second and lets through every host
    // that waits on it in that time. A host that begins to wait after the reset needs another
    // click. The UI thread sleeps meanwhile.
    QThread::msleep(kConnectPulseMs);
    m_hConnectEvent->ResetEvent();
}

void CORVATestDlg::CountingThread()
{
    std::unique_lock<std::mutex> lock(m_stopMutex);
    while (!m_bStopCounting.load())
    {
        // Counting runs without the lock, so StopThreads can set the stop flag without waiting for
        // a slow count.
        lock.unlock();
        // No value means the count failed. The label then says so, and m_nRunning keeps the last
        // good count.
        const std::optional<int> count = m_pProcesses->Count();
        if (count)
            ShowRunningCount(*count);
        else
            QMetaObject::invokeMethod(
                this, [this] { m_pLaunched->setText(QStringLiteral("Error calculating")); },
                Qt::QueuedConnection);
        lock.lock();
        // The pause comes after the count, so a count that takes 20 ms is repeated about every 120
        // ms. The predicate ends the wait at once when the dialog stops the thread.
        m_stopWake.wait_for(lock, std::chrono::milliseconds(kCountingPeriodMs),
                            [this] { return m_bStopCounting.load(); });
    }
}

void CORVATestDlg::ShowRunningCount(int count)
{
    // Stored before the call is queued. If several calls pile up, each shows the newest count and
    // not the one it was queued for.
    m_nRunning = count;
    // The label belongs to the UI thread; a call still queued when the dialog goes is dropped.
    QMetaObject::invokeMethod(this, &CORVATestDlg::UpdateLaunchedLabel, Qt::QueuedConnection);
}

void CORVATestDlg::UpdateLaunchedLabel()
{
    // While launching it reads, for example, "Launched: 3 (Launching 4 of 10)". The first number
    // is the polled count and the others come from the launch loop, so they need not agree.
    QString text = QString::asprintf("Launched: %d", m_nRunning.load());
    if (m_pLaunchLoop->IsRunning())
        text += QString::asprintf(" (Launching %d of %d)", m_pLaunchLoop->GetNumber(),
                                  m_pLaunchLoop->GetCopies());
    m_pLaunched->setText(text);
}

void CORVATestDlg::JoinFinishedCloseAllThreads()
{
    for (auto it = m_closeAllThreads.begin(); it != m_closeAllThreads.end();)
    {
        if (it->pFinished->load())
        {
            // Joined before the entry is erased, since destroying or overwriting a joinable
            // std::thread ends the program. erase() returns the next entry, so the iterator is
            // advanced only in the other branch.
            it->thread.join();
            it = m_closeAllThreads.erase(it);
        }
        else
            ++it;
    }
}

void CORVATestDlg::StopThreads()
{
    {
        // Setting the flag under the mutex closes the gap between the counting thread's test of it
        // and its going to sleep. Without the lock the wake-up could fall into that gap and be
        // lost for a whole period.
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_bStopCounting = true;
    }
    m_stopWake.notify_all();
    // Not joinable when the thread was never started or was joined earlier. The counting thread
    // only queues calls and never waits for the UI thread, so joining it from here cannot
    // deadlock.
    if (m_countingThread.joinable())
        m_countingThread.join();
    // A close-all pass is bounded by the termination grace time; waiting keeps it off a dead dialog.
    for (CloseAllThread& t : m_closeAllThreads)
        t.thread.join();
    m_closeAllThreads.clear();
}

void CORVATestDlg::AddSystemMenuItems()
{
    const QString help = LoadTesterString(IDS_HELP);
    // Without the help text no item is added at all, not even Skin and About; the context menu
    // then shows Results and Mosaic alone.
    if (help.isEmpty())
        return;
    m_pSystemMenu->addSeparator();
    QAction* helpItem = m_pSystemMenu->addAction(help);
    helpItem->setData(IDM_HELP);
    // The F1 of the item's text works while the dialog has the focus.
    helpItem->setShortcut(QKeySequence(Qt::Key_F1));
    helpItem->setShortcutContext(Qt::WindowShortcut);
    // A shortcut works only when its action belongs to a widget of the active window, so the
    // dialog gets the action as well as the menu.
    addAction(helpItem);
#ifdef ORVA_TESTER_HAS_BITMAPEX
    if (HBITMAP loaded = LoadTesterBitmap(IDB_HELP))
    {
        CBitmapEx picture;
        picture.LoadFromBitmapHandle(loaded);
        const int size = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
        picture.ScaleNearest(size, size);
        picture.CreateDeviceBitmap(&m_hHelpBitmap);
        // `picture` has taken over the pixels by now, so the loaded handle is released. The scaled
        // bitmap in m_hHelpBitmap is a separate one, which the destructor deletes.
        DeleteObject(loaded);
    }
#endif
    if (m_hHelpBitmap != nullptr)
        helpItem->setIcon(QIcon(QPixmap::fromImage(BitmapToImage(m_hHelpBitmap))));

    QAction* skinItem = m_pSystemMenu->addAction(LoadTesterString(IDS_SKINNED));
    skinItem->setData(IDM_SKIN);
    skinItem->setCheckable(true);
    skinItem->setChecked(m_bSkinOn);
    m_pSystemMenu->addSeparator();
    QAction* aboutItem = m_pSystemMenu->addAction(LoadTesterString(IDS_ABOUTBOX));
    aboutItem->setData(IDM_ABOUTBOX);
    // The id stored in each action's data is what OnSysCommand switches on, so a new item needs
    // its data set, a place in this list and a case there.
    for (QAction* item : {helpItem, skinItem, aboutItem})
        connect(item, &QAction::triggered, this, [this, item] { OnSysCommand(item->data().toInt()); });
}

void CORVATestDlg::contextMenuEvent(QContextMenuEvent* event)
{
    // The temporary unique_ptr lives until the end of this statement, so the menu exists until
    // exec() returns and is deleted then.
    CreateContextMenu()->exec(event->globalPos());
}

void CORVATestDlg::moveEvent(QMoveEvent* event)
{
    QDialog::moveEvent(event);
    TellHostsTheFrame();
}

void CORVATestDlg::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    TellHostsTheFrame();
}

void CORVATestDlg::TellHostsTheFrame()
{
    // The frame, title bar included: a host window over the title bar hides it as much as over Start.
    const QRect frame = frameGeometry();
    m_pProcesses->SetTesterRect(
        QString::asprintf("%d,%d,%d,%d", frame.x(), frame.y(), frame.width(), frame.height()).toStdString());
}

std::unique_ptr<QMenu> CORVATestDlg::CreateContextMenu()
{
    auto menu = std::make_unique<QMenu>(this);
    // Only the actions of m_pSystemMenu are shown here, not the menu itself, so its aboutToShow
    // never fires and the skin's check mark is refreshed by hand.
    OnInitMenuPopup();
    if (!m_pSystemMenu->isEmpty())
    {
        // The actions stay owned by m_pSystemMenu and survive this menu; the Results and Mosaic
        // items below belong to it and go with it.
        menu->addActions(m_pSystemMenu->actions());
        menu->addSeparator();
    }
    QAction* results = menu->addAction(QString::fromUtf8("Results…"));
    connect(results, &QAction::triggered, this, &CORVATestDlg::ShowResults);
    QAction* mosaic = menu->addAction(QString::fromUtf8("Mosaic…"));
    connect(mosaic, &QAction::triggered, this, &CORVATestDlg::ShowMosaic);
    return menu;
}

void CORVATestDlg::ShowMosaic()
{
    if (m_pMosaicWindow == nullptr)
    {
        // Made at the first call and reused afterwards. The member is set before the placing,
        // which reads both window pointers.
        m_pMosaicWindow = new CMosaicWindow(*m_pProcesses, this);
        PlaceBesideDialog(*m_pMosaicWindow);
    }
    m_pMosaicWindow->show();
    m_pMosaicWindow->raise();
}

CResultsWindow& CORVATestDlg::ResultsWindow()
{
    if (m_pResultsWindow == nullptr)
    {
        // May be made without being shown: Start and Record call this so that the window can
        // follow the run from its beginning.
        m_pResultsWindow = new CResultsWindow(*m_pProcesses, this);
        m_pResultsWindow->SetSettings(&m_profile);
        PlaceBesideDialog(*m_pResultsWindow);
    }
    return *m_pResultsWindow;
}

void CORVATestDlg::FollowRunInResults()
{
    // From Start on, shown or not: the Results window opened later still draws the whole run.
    ResultsWindow().FollowRun();
}

void CORVATestDlg::ShowResults()
{
    ResultsWindow();
    m_pResultsWindow->show();
    m_pResultsWindow->raise();
}

void CORVATestDlg::PlaceBesideDialog(QWidget& window)
{
    // The list holds the window being placed as well, and a null pointer for a window not made
    // yet.
    WindowPlacement::PlaceBeside(window, *this, {m_pResultsWindow, m_pMosaicWindow});
}

void CORVATestDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Restoring a minimised dialog sends another show event; without this check it would move
    // windows the user has placed elsewhere.
    if (m_bShownOnce)
        return;
    m_bShownOnce = true;
    // Opened at start (--results-window, --mosaic-window), before the dialog had its place.
    std::vector<const QWidget*> placed;
    for (QWidget* window : {static_cast<QWidget*>(m_pResultsWindow), static_cast<QWidget*>(m_pMosaicWindow)})
    {
        if (window != nullptr && window->isVisible())
        {
            WindowPlacement::PlaceBeside(*window, *this, placed);
            // Each window placed is passed on to the next, so Mosaic is placed with regard to
            // Results when both are open.
            placed.push_back(window);
        }
    }
}

void CORVATestDlg::OnInitMenuPopup()
{
    for (QAction* item : m_pSystemMenu->actions())
    {
        if (item->data().toInt() == IDM_SKIN)
            item->setChecked(m_bSkinOn);
    }
}

void CORVATestDlg::OnSysCommand(int id)
{
    switch (id)
    {
    case IDM_ABOUTBOX:
        ShowAbout();
        break;
    case IDM_HELP:
        OpenHelp();
        break;
    case IDM_SKIN:
        ToggleSkin();
        break;
    default:
        break;
    }
}

void CORVATestDlg::ToggleSkin()
{
    if (m_bSkinOn)
    {
        setStyleSheet(QString());
        m_bSkinOn = false;
    }
    else
    {
        // The skin is loaded from exactly the file that was found, not looked up again by name.
        const std::string path = DirectoryOf(m_profile.GetPath()) + std::string(kSkinFileName);
        QFile file(ToQ(path));
        // If the skin file cannot be opened, m_bSkinOn stays false and the dialog keeps its plain
        // look.
        if (file.open(QIODevice::ReadOnly))
        {
            setStyleSheet(QString::fromUtf8(file.readAll()));
            m_bSkinOn = true;
        }
    }
    FitControlsToText();
    // Writes the state actually reached and not the one asked for. This also happens at start,
    // where OnInitDialog applies the stored setting through this method.
    m_profile.WriteProfileString(kSection, kSkin, BoolText(m_bSkinOn));
}

void CORVATestDlg::OpenHelp()
{
    // A missing help file or opener is not reported.
    platform::ShellOpen(m_strModuleDir + std::string(kHelpFileName));
}

void CORVATestDlg::ShowAbout()
{
    CAboutDlg about(this);
    about.exec();
}

} // namespace Tester
