#include "tester/ORVATestDlg.h"

#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Process.h"
#include "platform/Profile.h"
#include "tester/AboutDlg.h"
#include "tester/ClientProcesses.h"
#include "tester/DeviceTypes.h"
#include "tester/DialogUnits.h"
#include "tester/IPAddressCtrl.h"
#include "tester/TaskDialog.h"
#include "tester/TesterResources.h"
#include "tester/TesterSettings.h"

#if __has_include("common/BitmapEx.h")
#include "common/BitmapEx.h"
#define ORVA_TESTER_HAS_BITMAPEX 1
#endif

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFile>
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
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
std::string FromQ(const QString& text)
{
    return text.toStdString();
}

QLineEdit* DigitsEdit(QWidget* parent, int maxLength)
{
    auto* edit = new QLineEdit(parent);
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
    if (maxLength > 0)
        edit->setMaxLength(maxLength);
    return edit;
}

template <typename T> T* Place(T* widget, int id, const QRect& rect)
{
    if (id != 0)
        widget->setObjectName(QString::number(id));
    widget->setGeometry(rect);
    return widget;
}
} // namespace

CORVATestDlg::CORVATestDlg(CProfile& profile, std::string moduleDir,
                           std::unique_ptr<CClientProcesses> processes, QWidget* parent)
    : QDialog(parent), m_profile(profile), m_strModuleDir(std::move(moduleDir)),
      m_pProcesses(std::move(processes)), m_strProcessName(m_pProcesses->GetImageName())
{
    // Created before any client starts, so the clients find it with its manual reset.
    m_hConnectEvent = CNamedEvent::Create(kConnectEventName, true, false);
    if (!m_hConnectEvent)
        LogLine("cannot create the connect event \"%s\"; Connect will do nothing", kConnectEventName);
    CreateControls();
}

CORVATestDlg::~CORVATestDlg()
{
    StopThreads();
    if (m_hHelpBitmap != nullptr)
        DeleteObject(m_hHelpBitmap);
}

void CORVATestDlg::CreateControls()
{
    setWindowTitle(QStringLiteral("ORVA Tester ver.1.2.1"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(DluSize(196, 173));
    // The template's 8-point font, which the dialog-unit sizes assume.
    QFont templateFont = font();
    templateFont.setPointSize(8);
    setFont(templateFont);

    Place(new QGroupBox(QStringLiteral("Server"), this), 0, DluRect(7, 4, 182, 74));
    auto* ipLabel = Place(new QLabel(QStringLiteral("&IP"), this), 0, DluRect(14, 17, 24, 9));
    m_pServerIP = Place(new CIPAddressCtrl(this), IDC_SERVER_IP, DluRect(44, 15, 92, 13));
    ipLabel->setBuddy(m_pServerIP->Field(0));
    auto* portLabel = Place(new QLabel(QStringLiteral("&Port"), this), 0, DluRect(14, 33, 24, 9));
    m_pPort = Place(DigitsEdit(this, 5), IDC_PORT, DluRect(44, 31, 40, 13));
    portLabel->setBuddy(m_pPort);
    auto* copiesLabel = Place(new QLabel(QStringLiteral("&Copies"), this), 0, DluRect(96, 33, 30, 9));
    m_pCopies = Place(DigitsEdit(this, kCopiesFieldDigits), IDC_COPIES, DluRect(130, 31, 40, 13));
    copiesLabel->setBuddy(m_pCopies);
    m_pLaunched = Place(new QLabel(QStringLiteral("Launched"), this), IDC_LAUNCHED, DluRect(14, 47, 160, 9));
    m_pStart = Place(new QPushButton(QStringLiteral("Start"), this), IDC_START, DluRect(14, 59, 50, 14));
    m_pCloseAll =
        Place(new QPushButton(QStringLiteral("Close All"), this), IDC_CLOSE_ALL, DluRect(70, 59, 50, 14));
    m_pConnect =
        Place(new QPushButton(QStringLiteral("Connect"), this), IDC_CONNECT, DluRect(126, 59, 50, 14));
    m_pConnect->setEnabled(false);

    Place(new QGroupBox(QStringLiteral("Settings"), this), 0, DluRect(7, 81, 182, 70));
    m_pLightClient = Place(new QCheckBox(QStringLiteral("&Light client"), this), IDC_LIGHT_CLIENT,
                           DluRect(14, 93, 68, 10));
    m_pOneTimeConnection = Place(new QCheckBox(QStringLiteral("At &one time connection"), this),
                                 IDC_ONE_TIME_CONNECTION, DluRect(84, 93, 103, 10));
    m_pDefaultAppCheck = Place(new QCheckBox(QStringLiteral("Default &Application"), this),
                               IDC_DEFAULT_APP_CHECK, DluRect(14, 107, 88, 10));
    m_pDefaultApp = Place(DigitsEdit(this, 0), IDC_DEFAULT_APP, DluRect(104, 105, 40, 13));
    m_pDefaultApp->setEnabled(false);
    Place(new QGroupBox(QStringLiteral("Set &Type"), this), 0, DluRect(12, 120, 172, 28));
    m_pSetType = Place(new QComboBox(this), IDC_SET_TYPE, DluRect(18, 131, 50, 13));
    m_pFullScreen =
        Place(new QCheckBox(QStringLiteral("&Full Screen"), this), IDC_FULL_SCREEN, DluRect(74, 132, 54, 10));
    m_pResolution =
        Place(new QLabel(QStringLiteral("resolution"), this), IDC_RESOLUTION, DluRect(132, 131, 46, 13));
    m_pResolution->setAlignment(Qt::AlignCenter);
    m_pResolution->setFrameStyle(QFrame::Panel | QFrame::Sunken);

    m_pSave = Place(new QPushButton(QStringLiteral("Save"), this), IDOK_SAVE, DluRect(139, 155, 50, 14));
    m_pSave->setDefault(true);
    m_pSave->setAutoDefault(true);
    m_pExit = Place(new QPushButton(QStringLiteral("Exit"), this), IDCANCEL_EXIT, DluRect(85, 155, 50, 14));
    m_pExit->hide();

    // Only the user's own edits count as changes: textEdited and clicked never fire for UpdateData.
    connect(m_pSave, &QPushButton::clicked, this, &CORVATestDlg::OnSave);
    connect(m_pExit, &QPushButton::clicked, this, &CORVATestDlg::OnExit);
    connect(m_pDefaultAppCheck, &QCheckBox::clicked, this, &CORVATestDlg::OnDefaultApp);
    connect(m_pSetType, &QComboBox::currentIndexChanged, this, &CORVATestDlg::UpdateTypeLabel);
    connect(m_pFullScreen, &QCheckBox::clicked, this, &CORVATestDlg::OnFullScreen);
    connect(m_pOneTimeConnection, &QCheckBox::clicked, this, &CORVATestDlg::OnOneTimeConnection);
    for (QLineEdit* edit : {m_pCopies, m_pPort, m_pDefaultApp})
        connect(edit, &QLineEdit::textEdited, this, &CORVATestDlg::OnSettingChanged);
    connect(m_pLightClient, &QCheckBox::clicked, this, &CORVATestDlg::OnSettingChanged);
    connect(m_pServerIP, &CIPAddressCtrl::FieldChanged, this, &CORVATestDlg::OnServerIPChanged);
    connect(m_pStart, &QPushButton::clicked, this, &CORVATestDlg::OnStart);
    connect(m_pCloseAll, &QPushButton::clicked, this, &CORVATestDlg::OnCloseAll);
    connect(m_pConnect, &QPushButton::clicked, this, &CORVATestDlg::OnConnect);

    m_pSystemMenu = new QMenu(this);
    connect(m_pSystemMenu, &QMenu::aboutToShow, this, &CORVATestDlg::OnInitMenuPopup);
}

QWidget* CORVATestDlg::GetDlgItem(int id) const
{
    return findChild<QWidget*>(QString::number(id), Qt::FindDirectChildrenOnly);
}

int CORVATestDlg::DoModal()
{
    OnInitDialog();
    if (m_bEndAtStart)
        return result();
    return exec();
}

void CORVATestDlg::OnInitDialog()
{
    AddSystemMenuItems();

    bool alreadyRunning = false;
    m_hRunGuard = CNamedEvent::Create(kRunGuardName, false, false, &alreadyRunning);
    if (alreadyRunning)
    {
        LogLine("another ORVA tester is running; this one ends");
        m_bEndAtStart = true;
        m_hRunGuard.reset();
    }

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
            const QSignalBlocker blocker(m_pSetType);
            AddDeviceNames();
            m_pSetType->setCurrentIndex(0);
        }
        m_strType = m_pSetType->currentText();
        m_bDefaultApp = m_bLightClient = m_bFullScreen = m_bOneTimeConnection = false;
        m_strDefaultApp.clear();
        UpdateData(false);
        SaveSettings();
    }
    else
    {
        m_strServerIP = ToQ(m_profile.GetProfileString(kSection, kServerIP));
        m_strServerPort = ToQ(m_profile.GetProfileString(kSection, kServerPort));
        m_strNumberCopies = ToQ(m_profile.GetProfileString(kSection, kNumberCopies));
        const std::string defaultApp = m_profile.GetProfileString(kSection, kDefaultApp, "0");
        m_bDefaultApp = defaultApp != "0";
        m_strDefaultApp = m_bDefaultApp ? ToQ(defaultApp) : QString();
        m_pDefaultApp->setEnabled(m_bDefaultApp);
        m_bLightClient = IsTrue(m_profile.GetProfileString(kSection, kUseLightClient, "false"));

        const int type = m_profile.GetProfileInt(kSection, kSetType, ORVA::kDefaultDeviceType);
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

        UpdateData(false);
        UpdateTypeLabel();
    }

    m_bStopCounting = false;
    m_countingThread = std::thread(&CORVATestDlg::CountingThread, this);
    m_bInitialized = true;

    if (m_bEndAtStart)
        done(1);
}

void CORVATestDlg::AddDeviceNames()
{
    // The list is sorted, as a sorted combo box inserts: without regard to case.
    for (const ORVA::DeviceModel& model : ORVA::kDeviceModels)
    {
        const QString name = ToQ(model.pszName);
        int at = 0;
        while (at < m_pSetType->count() && m_pSetType->itemText(at).compare(name, Qt::CaseInsensitive) <= 0)
            ++at;
        m_pSetType->insertItem(at, name);
    }
}

void CORVATestDlg::UpdateData(bool saveAndValidate)
{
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
        return;
    }
    if (m_pServerIP->GetWindowText() != m_strServerIP)
        m_pServerIP->SetWindowText(m_strServerIP);
    m_pPort->setText(m_strServerPort);
    m_pCopies->setText(m_strNumberCopies);
    m_pDefaultAppCheck->setChecked(m_bDefaultApp);
    m_pDefaultApp->setText(m_strDefaultApp);
    m_pLightClient->setChecked(m_bLightClient);
    m_pFullScreen->setChecked(m_bFullScreen);
    m_pOneTimeConnection->setChecked(m_bOneTimeConnection);
    const QSignalBlocker blocker(m_pSetType);
    const int index = m_pSetType->findText(m_strType);
    if (index >= 0)
        m_pSetType->setCurrentIndex(index);
}

void CORVATestDlg::UpdateTypeLabel()
{
    UpdateData(true);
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
    if (const ORVA::DeviceModel* model = ORVA::FindDeviceModel(FromQ(m_strType)))
        m_profile.WriteProfileInt(kSection, kSetType, model->nCode);
    m_profile.WriteProfileString(kSection, kFullScreen, BoolText(m_bFullScreen));
    m_profile.WriteProfileString(kSection, kOneTimeConnection, BoolText(m_bOneTimeConnection));
    m_profile.WriteProfileString(kSection, kDefaultApp, m_bDefaultApp ? FromQ(m_strDefaultApp) : "0");
    m_profile.WriteProfileString(kSection, kUseLightClient, BoolText(m_bLightClient));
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
        if (answer == IDCANCEL)
            return;
        if (answer == IDYES)
            SaveSettings();
    }
    done(IDCANCEL);
}

void CORVATestDlg::reject()
{
    OnExit();
}

void CORVATestDlg::done(int result)
{
    StopThreads();
    QDialog::done(result);
}

void CORVATestDlg::OnStart()
{
    SaveSettings();
    const int copies = LeadingNumber(FromQ(m_strNumberCopies), kMaxCopies);
    m_pStart->setEnabled(false);
    for (int i = 0; i < copies; ++i)
    {
        if (m_pProcesses->Launch() < 0)
            LogLine("client host %d of %d did not start", i + 1, copies);
        QThread::msleep(kLaunchPauseMs);
    }
    m_pStart->setEnabled(true);
}

void CORVATestDlg::OnCloseAll()
{
    if (m_nRunning.load() == 0)
        return;
    JoinFinishedCloseAllThreads();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    CClientProcesses* processes = m_pProcesses.get();
    m_closeAllThreads.push_back({std::thread(
                                     [processes, finished]
                                     {
                                         processes->TerminateAll();
                                         *finished = true;
                                     }),
                                 finished});
}

void CORVATestDlg::OnConnect()
{
    if (!m_hConnectEvent)
        return;
    m_hConnectEvent->SetEvent();
    QThread::msleep(kConnectPulseMs);
    m_hConnectEvent->ResetEvent();
}

void CORVATestDlg::CountingThread()
{
    std::unique_lock<std::mutex> lock(m_stopMutex);
    while (!m_bStopCounting.load())
    {
        lock.unlock();
        const std::optional<int> count = m_pProcesses->Count();
        if (count)
            ShowRunningCount(*count);
        else
            QMetaObject::invokeMethod(
                this, [this] { m_pLaunched->setText(QStringLiteral("Error calculating")); },
                Qt::QueuedConnection);
        lock.lock();
        m_stopWake.wait_for(lock, std::chrono::milliseconds(kCountingPeriodMs),
                            [this] { return m_bStopCounting.load(); });
    }
}

void CORVATestDlg::ShowRunningCount(int count)
{
    m_nRunning = count;
    // The label belongs to the UI thread; a call still queued when the dialog goes is dropped.
    QMetaObject::invokeMethod(
        this, [this, count] { m_pLaunched->setText(QString::asprintf("Launched: %d", count)); },
        Qt::QueuedConnection);
}

void CORVATestDlg::JoinFinishedCloseAllThreads()
{
    for (auto it = m_closeAllThreads.begin(); it != m_closeAllThreads.end();)
    {
        if (it->pFinished->load())
        {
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
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_bStopCounting = true;
    }
    m_stopWake.notify_all();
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
    if (help.isEmpty())
        return;
    m_pSystemMenu->addSeparator();
    QAction* helpItem = m_pSystemMenu->addAction(help);
    helpItem->setData(IDM_HELP);
    // The F1 of the item's text works while the dialog has the focus.
    helpItem->setShortcut(QKeySequence(Qt::Key_F1));
    helpItem->setShortcutContext(Qt::WindowShortcut);
    addAction(helpItem);
#ifdef ORVA_TESTER_HAS_BITMAPEX
    if (HBITMAP loaded = LoadTesterBitmap(IDB_HELP))
    {
        CBitmapEx picture;
        picture.LoadFromBitmapHandle(loaded);
        const int size = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
        picture.ScaleNearest(size, size);
        picture.CreateDeviceBitmap(&m_hHelpBitmap);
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
    for (QAction* item : {helpItem, skinItem, aboutItem})
        connect(item, &QAction::triggered, this, [this, item] { OnSysCommand(item->data().toInt()); });
}

void CORVATestDlg::contextMenuEvent(QContextMenuEvent* event)
{
    if (!m_pSystemMenu->isEmpty())
        m_pSystemMenu->exec(event->globalPos());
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
        if (file.open(QIODevice::ReadOnly))
        {
            setStyleSheet(QString::fromUtf8(file.readAll()));
            m_bSkinOn = true;
        }
    }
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
