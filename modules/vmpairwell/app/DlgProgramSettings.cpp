/*
 * Builds the settings dialog, fills it when it opens and stores the choices on OK. The constructor
 * lays out the controls; exec() then runs OnInitDialog once to load them from the shared settings
 * object and from the registry, which alone holds the start-up choice. OK checks the port first,
 * then writes the settings and the start-up entry; Cancel writes nothing. Both buttons and Qt's
 * own ways of closing end in OnOK or OnCancel, which call the base class's done() to finish.
 */
#include "DlgProgramSettings.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>

#include "BCGPButtonEx.h"
#include "BCGPStaticEx.h"
#include "CustomToolTipCtrl.h"
#include "DialogBackground.h"
#include "ImageButton.h"
#include "StaticTooltip.h"
#include "VmFsPathT.h"
#include "VmHelpers.h"
#include "VmHyperLink.h"
#include "winsys.h"

const char CStartupEntry::kRunKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const char CStartupEntry::kValueName[] = "Pairwell";

// Spaces around the value and one opening quote are dropped, then the text must begin with
// modulePath. For "C:\P\a.exe" /silent in quotes as Write stores it, the first 10 characters after
// the quote are compared and the switch is looked for from offset 10. An empty value or path never
// matches, and minimized is left untouched on false.
bool CStartupEntry::Matches(const std::string& value, const std::string& modulePath, bool& minimized) {
  std::string v = value;
  size_t b = v.find_first_not_of(' ');
  size_t e = v.find_last_not_of(' ');
  v = b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
  if (!v.empty() && v[0] == '"') v.erase(0, 1);
  if (v.empty() || modulePath.empty() || v.compare(0, modulePath.size(), modulePath) != 0) return false;
  // Searching only behind the path keeps a folder whose name contains the switch from counting as
  // one.
  minimized = v.find("/silent", modulePath.size()) != std::string::npos;
  return true;
}

bool CStartupEntry::Read(const std::string& modulePath, bool& minimized) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  char buffer[255] = {};
  // One byte is held back so the zero-filled buffer stays terminated even when the stored string
  // has no terminator of its own.
  DWORD size = sizeof(buffer) - 1;
  DWORD type = 0;
  std::string value;
  // A missing value or one that is not a string leaves value empty, which Matches turns down.
  if (RegQueryValueExA(key, kValueName, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ))
    value.assign(buffer, strnlen(buffer, size));
  RegCloseKey(key);
  return Matches(value, modulePath, minimized);
}

bool CStartupEntry::Write(const std::string& modulePath, bool enabled, bool minimized) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, kRunKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr,
                      &key, nullptr) != ERROR_SUCCESS)
    return false;
  LONG rc;
  if (enabled) {
    // The quotes keep a path with spaces together as one program name when Windows runs the entry.
    std::string value = "\"" + modulePath + "\"";
    if (minimized) value += " /silent";
    // The size counts the terminating zero, as REG_SZ data must.
    rc = RegSetValueExA(key, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>(value.size() + 1));
  } else {
    rc = RegDeleteValueA(key, kValueName);
    // An entry that is already absent is the wanted result, so it counts as success.
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

namespace {
const COLORREF kTextColour = RGB(100, 100, 100);

// Both roles are set because labels take their colour from WindowText and buttons from ButtonText,
// and the helper serves both kinds.
void SetTextColour(QWidget* w, COLORREF c) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::WindowText, UI::ToQColor(c));
  pal.setColor(QPalette::ButtonText, UI::ToQColor(c));
  w->setPalette(pal);
}

// The line keeps 12 pixels free on both sides: in the 450-pixel dialog it starts at 12 and is 426
// wide. The parent owns it.
QFrame* EtchedLine(QWidget* parent, int y, int width) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  line->setGeometry(12, y, width - 24, 2);
  return line;
}
}  // namespace

CDlgProgramSettings::CDlgProgramSettings(CRefCountPtr<CSettings> settings, QWidget* parent)
    : QDialog(parent), m_settings(settings), m_modulePath(Platform::ModuleFileName()) {
  BuildControls();
}

CDlgProgramSettings::~CDlgProgramSettings() = default;

// Every control is a child of the dialog, so Qt deletes them with it and the member pointers own
// nothing. Positions are fixed pixels, which is why the dialog's size is fixed too.
void CDlgProgramSettings::BuildControls() {
  setWindowTitle("Advanced Settings");
  setFixedSize(450, 396);
  QFont f = font();
  f.setPixelSize(12);
  setFont(f);

  m_frame = new QLabel(this);
  UI::SetDlgCtrlID(m_frame, 1103);
  // This label stays hidden and only marks the place where paintEvent draws the picture.
  m_frame->setGeometry(14, 12, 48, 48);
  m_frame->hide();
  auto* intro = new UI::CBCGPStaticEx("Configure Pairwell settings below.", this);
  UI::SetDlgCtrlID(intro, 1104);
  intro->move(76, 28);
  intro->FitToText();

  auto makeCheck = [this](const char* text, int id, int x, int y) {
    auto* b = new UI::CBCGPButtonEx(text, this, UI::CBCGPButtonEx::CheckBox);
    UI::SetDlgCtrlID(b, id);
    // The width makes each box end at x = 404, clear of the icons at 416: a box at 24 is 380 wide,
    // the indented one at 44 is 360.
    b->setGeometry(x, y, 404 - x, 22);
    return b;
  };
  auto makeLabel = [this](const char* text, int id, int x, int y) {
    auto* l = new UI::CBCGPStaticEx(text, this);
    UI::SetDlgCtrlID(l, id);
    l->move(x, y);
    l->FitToText();
    return l;
  };
  auto makeIcon = [this](int id, int x, int y) {
    auto* icon = new UI::CStaticTooltip(this);
    UI::SetDlgCtrlID(icon, id);
    icon->move(x, y);
    return icon;
  };

  EtchedLine(this, 70, width());
  QLabel* general = makeLabel("General options:", 1108, 14, 78);
  m_autoStart = makeCheck("Launch at log-in", 1038, 24, 98);
  m_minimized = makeCheck("Launch minimized", 1118, 44, 120);
  m_toTray = makeCheck("Always minimize to tray when closing the program window", 1039, 24, 142);
  UI::CStaticTooltip* i1111 = makeIcon(1111, 416, 101);
  UI::CStaticTooltip* i1114 = makeIcon(1114, 416, 123);
  UI::CStaticTooltip* i1112 = makeIcon(1112, 416, 145);

  EtchedLine(this, 186, width());
  QLabel* sync = makeLabel("Sync options:", 1109, 14, 194);
  m_autoSync = makeCheck("Autosync", 1041, 24, 214);
  m_notify = makeCheck("Show notification window during synchronization", 1042, 24, 236);
    UI::CStaticTooltip* i1113 = makeIcon(1113, 416, 217);
  UI::CStaticTooltip* i1115 = makeIcon(1115, 416, 239);

  EtchedLine(this, 268, width());
  QLabel* network = makeLabel("Network options:", 1110, 14, 276);
  QLabel* portLabel = makeLabel("Listening port:", 1102, 24, 301);
  m_port = new QLineEdit(this);
  UI::SetDlgCtrlID(m_port, 1040);
  m_port->setGeometry(120, 298, 70, 22);
  UI::CStaticTooltip* i1116 = makeIcon(1116, 198, 301);

  m_learnMore = new VmHyperLink("Learn more...", this);
  UI::SetDlgCtrlID(m_learnMore, 1083);
  m_learnMore->move(14, 358);
  m_learnMore->SubclassWindow();

  m_ok = new UI::CImageButton(262, 260, 261, this);
  m_ok->setText("OK");
  m_ok->move(270, 352);
  m_cancel = new UI::CImageButton(262, 260, 261, this);
  m_cancel->setText("Cancel");
  m_cancel->move(358, 352);
  m_ok->setDefault(true);
  connect(m_ok, &QPushButton::clicked, this, [this] { OnOK(); });
  connect(m_cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
  connect(m_autoStart, &QPushButton::clicked, this, [this] { OnAutoStartClicked(); });

  for (QWidget* w : std::initializer_list<QWidget*>{m_autoStart, m_minimized, m_toTray, m_autoSync, m_notify, portLabel,
                                                    intro, general, sync, network})
    SetTextColour(w, kTextColour);

  m_toolTip = new UI::CCustomToolTipCtrl(this);
  // Each row ties an icon to the control it explains, and both get the same two texts, so hovering
  // over either shows the same tip.
  struct Tip {
    QWidget* icon;
    QWidget* control;
    UINT label;
    UINT description;
  } tips[] = {{i1111, m_autoStart, 157, 149}, {i1114, m_minimized, 156, 164}, {i1112, m_toTray, 289, 150},
              {i1113, m_autoSync, 290, 151},  {i1115, m_notify, 291, 152},    {i1116, m_port, 292, 153}};
  for (const Tip& t : tips) {
    std::string label = Platform::LoadResString(t.label);
    std::string description = Platform::LoadResString(t.description);
    m_toolTip->AddToolWithDescription(t.icon, label, description);
    m_toolTip->AddToolWithDescription(t.control, label, description);
    t.icon->resize(t.icon->sizeHint());
  }
  m_toolTip->Activate(true);
}

// The flag is set so that a later exec() does not load the values again over changes already made
// in the controls.
void CDlgProgramSettings::OnInitDialog() {
  m_initialised = true;
  m_autoSync->SetCheck(m_settings->GetAutoSync());
  m_toTray->SetCheck(m_settings->GetMinimizeToTray());
  m_notify->SetCheck(m_settings->GetShowNotificationWindow());
  // This preset stays when no start-up entry is found, so a user who then turns on the start-up
  // box finds the minimized box already ticked.
  m_minimized->SetCheck(1);
  m_port->setText(QString::number(m_settings->GetListeningPort()));

  bool minimized = false;
  if (CStartupEntry::Read(m_modulePath, minimized)) {
    m_autoStart->SetCheck(1);
    m_minimized->SetCheck(minimized);
  } else {
    m_autoStart->SetCheck(0);
  }
  m_picture.LoadFromResource(263);
  m_learnMore->SetURL(Platform::LoadResString(299));
  m_learnMore->SetColours(RGB(0, 0, 0), RGB(0, 0, 0), (COLORREF)-1);
  // Brings the dependent box in line with the state just loaded, without waiting for a first
  // click.
  OnAutoStartClicked();
}

void CDlgProgramSettings::OnAutoStartClicked() { m_minimized->setEnabled(m_autoStart->GetCheck() == 1); }

// The port is checked before anything is stored, so a refused port leaves both the settings and
// the registry as they were.
bool CDlgProgramSettings::OnOK() {
  bool ok = false;
  int port = m_port->text().trimmed().toInt(&ok, 10);
  if (!ok || !CSettings::IsValidPort(port)) {
    // Text that does not parse, such as "abc" or an empty field, gets the integer message; a
    // number that IsValidPort refuses gets the range message.
    MessageBoxA(nullptr, ok ? "Enter a port number between 1 and 65535." : "Enter an integer.", "Velmora Pairwell",
                MB_OK | MB_ICONEXCLAMATION);
    m_port->setFocus();
    m_port->selectAll();
    return false;
  }
  m_settings->SetListeningPort(port);
  m_settings->SetAutoSync(m_autoSync->GetCheck() == 1);
  m_settings->SetShowNotificationWindow(m_notify->GetCheck() == 1);
  m_settings->SetMinimizeToTray(m_toTray->GetCheck() == 1);
  bool autoStart = m_autoStart->GetCheck() == 1;
  // With the start-up box off, the minimized flag is passed as false whatever its greyed box
  // shows, and Write deletes the entry. The dialog closes whether or not the write succeeds.
  CStartupEntry::Write(m_modulePath, autoStart, autoStart && m_minimized->GetCheck() == 1);
  // The qualified call goes past the override below, which would call OnOK again without end.
  QDialog::done(QDialog::Accepted);
  return true;
}

void CDlgProgramSettings::OnCancel() { QDialog::done(QDialog::Rejected); }

// Callers get the Windows codes IDOK and IDCANCEL in place of Qt's Accepted and Rejected.
int CDlgProgramSettings::exec() {
  if (!m_initialised) OnInitDialog();
  int r = QDialog::exec();
  return r == QDialog::Accepted ? IDOK : IDCANCEL;
}

// Enter and Escape come here: Enter is OK (which may refuse), Escape Cancel.
void CDlgProgramSettings::done(int r) {
  // Any code other than Accepted is treated as Cancel.
  if (r == QDialog::Accepted)
    OnOK();
  else
    OnCancel();
}

// The background goes first because it would cover the picture otherwise.
void CDlgProgramSettings::paintEvent(QPaintEvent*) {
  QPainter p(this);
  UI::DrawDialogBackground(p, rect());
  m_picture.Draw(p, m_frame->x(), m_frame->y());
}

