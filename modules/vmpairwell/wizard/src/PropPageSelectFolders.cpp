/*
 * Lets the user pick the Outlook profiles and folders to synchronize, as simple rows of checkboxes
 * or as a tree merged from both computers. When the page becomes active online, it asks the
 * partner for its profiles and then its folders, and each answer is a wait the user can cancel.
 * Offline it shows only the stored choice, and Next saves nothing. Online, Next writes both views
 * into m_trees and marks the visible one as active. The profile names must be settled before the
 * folder trees are read, because those reads use them.
 */
#include "PropPageSelectFolders.h"

#include <QPainter>

#include "FolderTreesMergeProcessor.h"
#include "NotificationSenders.h"
#include "Notifs.h"
#include "PairwellWizardBase.h"
#include "PartnerWait.h"
#include "ProfMan.h"
#include "VmExceptionText.h"
#include "VmHelpers.h"
#include "WizardText.h"
#include "winsys.h"

namespace {
// Lists the entries in combo order, so an index found by SelectString is also an index in the
// combo.
std::vector<std::string> ComboEntries(const QComboBox& combo) {
  std::vector<std::string> entries;
  for (int i = 0; i < combo.count(); ++i) entries.push_back(combo.itemText(i).toStdString());
  return entries;
}

// Fills a combo and selects the stored name by the select-string search; when
// nothing matches, the fallback becomes the stored name and is selected.
void FillCombo(QComboBox& combo, const std::vector<std::string>& names, std::string& stored,
               const std::string& fallback) {
  combo.clear();
  for (const std::string& n : names) combo.addItem(QString::fromStdString(n));
  int index = WizardText::SelectString(names, stored);
  if (index < 0) {
    stored = fallback;
    index = WizardText::SelectString(names, stored);
  }
  // If the fallback is not found either, the index is negative and the combo shows no selection.
  combo.setCurrentIndex(index);
}

void SetLabelColour(QLabel& label, COLORREF colour) {
  label.setStyleSheet(QString("color: rgb(%1,%2,%3)").arg(GetRValue(colour)).arg(GetGValue(colour)).arg(GetBValue(colour)));
}
}  // namespace

CPropPageSelectFolders::CPropPageSelectFolders(CPairwellWizardBase* wizard, const CMessageStorePtr& store,
                                               const CSettingsPtr& settings)
    : CPairwellWizardPage(wizard, IDD, "Choose Folders to Synchronize", 211, 209),
      m_store(store),
      m_settings(settings),
      m_trees(new CFolderAssocDescTreeVector()),
      m_viewButton(198, 196, 197, this),
      m_profilesButton(QString(), this),
      m_localCombo(this),
      m_remoteCombo(this),
      m_localLabel(QStringLiteral("Profiles on this PC:"), this),
      m_remoteLabel(QStringLiteral("Profiles on other PC:"), this),
      m_link(QStringLiteral("Learn more..."), this),
      m_keyLabel(QStringLiteral("Key:"), this),
      m_greenLabel(QStringLiteral("Green - folders on this PC"), this),
      m_redLabel(QStringLiteral("Red - folders on other PC"), this),
      m_blackLabel(QStringLiteral("Black - folders on both PCs"), this),
      m_offlineIcon(this),
      m_offlineText(this) {
  Build();
}

CPropPageSelectFolders::CPropPageSelectFolders(CPairwellWizardBase* wizard, const CMessageStorePtr& store,
                                               const CSettingsPtr& settings, const CSynchroGroupPtr& group,
                                               BYTE partnerOnline)
    : CPropPageSelectFolders(wizard, store, settings) {
  // The delegated constructor has already built the controls, so only the data changes here: a
  // group brings its stored trees and profile names.
  if (group) {
    m_trees = group->GetFolderAssocTrees();
    m_remoteProfile = group->GetRemoteProfile();
    m_localProfile = group->GetLocalProfile();
  }
  // In edit mode ProfileChanged refuses a switch to another profile.
  m_editMode = 1;
  m_online = partnerOnline ? 1 : 0;
}

CPropPageSelectFolders::~CPropPageSelectFolders() = default;

// Creates the controls and connects them, but leaves sizes that depend on content or pictures to
// OnInitDialog.
void CPropPageSelectFolders::Build() {
  for (int row = 0; row < CSimpleFolderAssocs::RowCount; ++row) {
    const CSimpleFolderAssocs::RowInfo& info = CSimpleFolderAssocs::kRows[row];
    m_kindBoxes[row] = std::make_unique<UI::CImageCheckbox>(QString::fromLatin1(info.label), this);
    m_includeBoxes[row] = std::make_unique<UI::CImageCheckbox>(QStringLiteral("Include subfolders"), this);
    UI::SetDlgCtrlID(m_kindBoxes[row].get(), info.kindBox);
    UI::SetDlgCtrlID(m_includeBoxes[row].get(), info.includeBox);
    for (UI::CImageCheckbox* box : {m_kindBoxes[row].get(), m_includeBoxes[row].get()})
      connect(box, &QPushButton::clicked, this, [this] { UpdateControls(); });
  }
  UI::SetDlgCtrlID(&m_viewButton, 1003);
  UI::SetDlgCtrlID(&m_profilesButton, 1004);
  UI::SetDlgCtrlID(&m_localCombo, 1031);
  UI::SetDlgCtrlID(&m_remoteCombo, 1032);
  UI::SetDlgCtrlID(&m_localLabel, 1071);
  UI::SetDlgCtrlID(&m_remoteLabel, 1072);
  UI::SetDlgCtrlID(&m_link, 1083);
  UI::SetDlgCtrlID(&m_keyLabel, 1085);
  UI::SetDlgCtrlID(&m_greenLabel, 1086);
  UI::SetDlgCtrlID(&m_redLabel, 1087);
  UI::SetDlgCtrlID(&m_blackLabel, 1088);
  UI::SetDlgCtrlID(&m_offlineIcon, 1112);
  UI::SetDlgCtrlID(&m_offlineText, 1089);
  m_localLabel.setGeometry(kMargin, 126, 130, 20);
  m_localCombo.setGeometry(kMargin + 130, 124, 160, 24);
  m_remoteLabel.setGeometry(330, 126, 130, 20);
  m_remoteCombo.setGeometry(460, 124, 160, 24);
  m_offlineText.setFixedHeight(18);
  connect(&m_viewButton, &QPushButton::clicked, this, &CPropPageSelectFolders::OnToggleView);
  connect(&m_profilesButton, &QPushButton::clicked, this, &CPropPageSelectFolders::OnToggleProfiles);
  // The activated signal comes only from a choice by the user, so setting an index in code does
  // not start a reload.
  connect(&m_localCombo, &QComboBox::activated, this, [this] { OnLocalProfileChanged(); });
  connect(&m_remoteCombo, &QComboBox::activated, this, [this] { OnRemoteProfileChanged(); });
}

int CPropPageSelectFolders::GetPort() const { return m_settings ? m_settings->GetListeningPort() : 5998; }

// Loads pictures and texts, then lays the page out and ticks the stored rows. A failure is
// reported and closes the wizard as cancelled, since the page cannot work half prepared.
BOOL CPropPageSelectFolders::OnInitDialog() {
  try {
    m_profilesButton.EnableDefaultClickProcessing(true);
    for (int row = 0; row < CSimpleFolderAssocs::RowCount; ++row) {
      m_kindBoxes[row]->SetIcon(CSimpleFolderAssocs::kRows[row].picture);
      m_kindBoxes[row]->SizeToContent();
      m_includeBoxes[row]->SizeToContent();
    }
    m_viewButton.SubclassWindow();
    GetHeader().Setup(Platform::LoadResString(120), GetHeaderRect());
    FillLocalProfilesCombo();
    m_link.SubclassWindow();
    m_link.SetURL(Platform::LoadResString(162), "");
    m_link.SetColours(RGB(0, 0, 0), RGB(0, 0, 0), RGB(0, 0, 0));
    m_tree.Create(this, m_online ? FALSE : TRUE);
    m_keyPicture.LoadFromResource(238, "PNG");
    m_offlinePicture.LoadFromResource(290, "PNG");
    SetLabelColour(m_keyLabel, RGB(70, 70, 70));
    SetLabelColour(m_greenLabel, RGB(34, 177, 76));
    SetLabelColour(m_redLabel, RGB(237, 28, 36));
    for (QLabel* l : {&m_keyLabel, &m_greenLabel, &m_redLabel, &m_blackLabel}) l->adjustSize();
    // Must come after the boxes, labels and pictures have their sizes, because the layout is
    // computed from them.
    LayoutSimpleView();
    SetAssocsTableData();
  } catch (...) {
    ReportException(std::current_exception());
    m_wizard->EndAsCancel();
  }
  return TRUE;
}

BOOL CPropPageSelectFolders::OnSetActive() {
  try {
    // As the first page, as in the editor, it has nothing to go back to.
    m_wizard->ShowButton(CPairwellWizardBase::kIdBack, m_wizard->GetPageIndex(this) > 0);
    m_wizard->ShowButton(CPairwellWizardBase::kIdNext, true);
    m_wizard->ShowButton(CPairwellWizardBase::kIdFinish, false);
    m_wizard->ShowButton(CPairwellWizardBase::kIdCancel, true);
    // Both fills come before the tree is reloaded: each may replace a stored profile name that no
    // longer matches with the default one, and the reload reads folders by these names.
    if (m_online) {
      FillRemoteProfilesCombo();
      FillLocalProfilesCombo();
    }
    // Takes up the view that was active when the trees were stored.
    if (m_trees->GetActiveIndex() == FolderAssocViewAdvanced) m_advanced = 1;
    ReloadFoldersTreeCtrl();
    const std::string name = m_wizard->GetRemoteComputerName();
    // The text takes the computer's name in two places.
    m_offlineText.setText(
        QString::fromStdString(FormatStr(Platform::LoadResString(130).c_str(), name.c_str(), name.c_str())));
    m_offlineText.adjustSize();
    UpdateControls();
  } catch (const CPartnerWaitCancelled&) {
    // Without the partner's profiles and folders the page cannot be used:
    // back to the page before it, or, as the editor's first page, out.
    const int index = m_wizard->GetPageIndex(this);
    // The wait also ends when the wizard itself is closed, and then no other page may be
    // activated.
    if (index > 0 && m_wizard->isVisible())
      m_wizard->SetActivePage(index - 1);
    else
      m_wizard->EndAsCancel();
  } catch (...) {
    ReportException(std::current_exception());
    m_wizard->EndAsCancel();
  }
  return TRUE;
}

// Reads the profiles of this computer and selects the stored one, or the default if the stored one
// is not found. A missing default profile is an error, while an empty list leaves the combo as it
// is.
void CPropPageSelectFolders::FillLocalProfilesCombo() {
  ProfMan::CProfManProfilesArray profiles;
  profiles.Load();
  std::vector<std::string> names;
  for (const auto& entry : profiles) names.push_back(entry.second->GetName());
  CRefCountPtr<ProfMan::CProfManProfile> def = profiles.GetDefaultProfile();
  if (!def)
    throw Error::VmExceptionText(Platform::LoadResString(139), "PropPageSelectFolders",
                                 "CPropPageSelectFolders::FillLocalProfilesCombo", 571);
  if (names.empty()) return;
  // While this is set, ProfileChanged ignores the combos, as the change does not come from the
  // user.
  m_filling = true;
  FillCombo(m_localCombo, names, m_localProfile, def->GetName());
  m_filling = false;
}

// Sends one request to the partner and returns its reply. The request is both made and sent on the
// other thread, so makeRequest must own its data and stay away from the page's members. Each call
// has its own sender, so a request abandoned by a cancel shares none with the next. Callers must
// check the type of the reply.
Notifs::CNotifPtr CPropPageSelectFolders::AskPartner(const QString& waitText,
                                                     std::function<Notifs::CNotifPtr()> makeRequest, int connectMs) {
  const std::string host = m_wizard->GetRemoteComputerName();
  const int port = GetPort();
  return CPartnerWait::Ask<Notifs::CNotifPtr>(*m_wizard, waitText, [makeRequest, host, port, connectMs] {
    Notifs::CNotifPtr request = makeRequest();
    CNotificationSenderPtr sender(new CNotificationSender());
    sender->SendWithTimeout(*request, host, port, connectMs);
    return sender->GetResponse();
  });
}

void CPropPageSelectFolders::FillRemoteProfilesCombo() {
  Notifs::CNotifPtr reply =
      AskPartner(CPartnerWait::ProfilesText(m_wizard->GetRemoteComputerName()),
                 [] { return Notifs::CNotifPtr(new Notifs::CNotifEnumProfiles()); }, kProfilesConnectMs);
  // A reply of another kind gives null here and counts as a failure, like an empty list below.
  auto* profiles = dynamic_cast<Notifs::CNotifEnumProfilesResponse*>(reply.Get());
  if (!profiles)
    throw Error::VmExceptionText(Platform::LoadResString(136), "PropPageSelectFolders",
                                 "CPropPageSelectFolders::FillRemoteProfilesCombo", 602);
  std::vector<std::string> names = profiles->GetProfiles();
  if (names.empty())
    throw Error::VmExceptionText(Platform::LoadResString(135), "PropPageSelectFolders",
                                 "CPropPageSelectFolders::FillRemoteProfilesCombo", 606);
  m_filling = true;
  FillCombo(m_remoteCombo, names, m_remoteProfile, profiles->GetDefaultProfile());
  m_filling = false;
}

CFolderDescNodePtr CPropPageSelectFolders::GetRemoteFoldersTree() {
  // Copied because the request is built on the other thread, while the user could change the
  // member here.
  const std::string profile = m_remoteProfile;
  Notifs::CNotifPtr reply =
      AskPartner(CPartnerWait::FoldersText(m_wizard->GetRemoteComputerName()),
                 [profile] { return Notifs::CNotifPtr(new Notifs::CNotifGetFoldersTree(profile)); }, kTreeConnectMs);
  auto* tree = dynamic_cast<Notifs::CNotifGetFoldersTreeResponse*>(reply.Get());
  if (!tree || !tree->GetTree())
    throw Error::VmExceptionText(Platform::LoadResString(138), "PropPageSelectFolders",
                                 "CPropPageSelectFolders::GetRemoteFoldersTree", 640);
  return CFolderDescNodePtr(tree->GetTree().Get());
}

// Rebuilds the tree control. Online it merges the folders of both chosen profiles and passes the
// stored advanced tree along; offline it shows a copy of that stored tree. The control is touched
// only at the end, so a cancelled wait or an error before that leaves the earlier tree on screen.
void CPropPageSelectFolders::ReloadFoldersTreeCtrl() {
  CFolderAssocDescNodePtr show;
  CFolderAssocDescNodePtr stored;
  if (m_online) {
    CFolderDescNodePtr local(m_store->GetFoldersTree(m_localProfile).Get());
    CFolderDescNodePtr remote = GetRemoteFoldersTree();
    show = CFolderAssocDescNodePtr(CFolderTreesMergeProcessor().Merge(local, remote).Get());
    stored = CFolderAssocDescNodePtr(m_trees->GetAt(FolderAssocViewAdvanced).Get());
  } else if (CFolderAssocDescTreePtr tree = m_trees->GetAt(FolderAssocViewAdvanced)) {
    // A copy is shown, so the control does not work on the stored tree itself.
    CFolderAssocDescTreePtr copy = tree->Clone();
    copy->SetWorkingMode(tree->GetWorkingMode());
    show = CFolderAssocDescNodePtr(copy.Get());
  }
  // Offline this means that no advanced tree was stored.
  if (!show)
    throw Error::VmExceptionText(Platform::LoadResString(137), "PropPageSelectFolders",
                                 "CPropPageSelectFolders::ReloadFoldersTreeCtrl", 190);
  m_tree.Fill(show, stored);
}

// Ticks the boxes from the stored simple tree. Rows stored as unchecked are not touched, so both
// of their boxes keep the state they had.
void CPropPageSelectFolders::SetAssocsTableData() {
  CFolderAssocDescTreePtr simple = m_trees->GetAt(FolderAssocViewSimple);
  if (!simple)
    throw Error::VmExceptionText(Platform::LoadResString(141), "PropPageSelectFolders",
                                 "CPropPageSelectFolders::SetAssocsTableData", 999);
  CSimpleFolderAssocs rows;
  rows.ReadFrom(*simple);
  for (int row = 0; row < CSimpleFolderAssocs::RowCount; ++row) {
    if (rows.checked[row]) m_kindBoxes[row]->SetCheck(1);
    if (rows.checked[row]) m_includeBoxes[row]->SetCheck(rows.include[row] ? 1 : 0);
  }
}

CSimpleFolderAssocs CPropPageSelectFolders::ReadBoxes() const {
  CSimpleFolderAssocs rows;
  for (int row = 0; row < CSimpleFolderAssocs::RowCount; ++row) {
    rows.checked[row] = m_kindBoxes[row]->GetCheck() != 0;
    rows.include[row] = m_includeBoxes[row]->GetCheck() != 0;
  }
  return rows;
}

// Rebuilds the simple tree from the boxes. It needs the partner's current folders, so it asks
// again and can throw a cancelled wait; the stored tree is not touched until the answer is there.
void CPropPageSelectFolders::GatherSimpleFolderAssocs() {
  CFolderDescNodePtr remote = GetRemoteFoldersTree();
  CFolderAssocDescTreePtr simple = m_trees->GetAt(FolderAssocViewSimple);
  if (!simple)
    throw Error::VmExceptionText("Failed to read saved folder tree settings", "PropPageSelectFolders",
                                 "CPropPageSelectFolders::GatherSimpleFolderAssocs", 755);
  const std::string profile = m_localProfile;
  CMessageStorePtr store = m_store;
  ReadBoxes().BuildInto(
      *simple, [&](uint32_t kind) { return store->GetDefaultFolderEntryId(profile, kind); }, remote);
}

void CPropPageSelectFolders::StoreAdvancedTree() {
  CFolderAssocDescTreePtr advanced = m_trees->GetAt(FolderAssocViewAdvanced);
  // Cleared first, so nothing from the earlier selection is carried over.
  advanced->RemoveChildren();
  m_tree.CopyTo(*advanced);
  advanced->SetWorkingMode(1);
}

void CPropPageSelectFolders::StoreFolderAssocs() {
  // Comes first because it waits for the partner: if that fails or is cancelled, the advanced tree
  // and the active index are still unchanged.
  GatherSimpleFolderAssocs();
  StoreAdvancedTree();
  // Both views are stored, but only the one on screen becomes active and is colorized.
  m_trees->SetActiveIndex(m_advanced ? FolderAssocViewAdvanced : FolderAssocViewSimple);
  CFolderAssocDescTreePtr active = m_trees->GetActive();
  CFolderAssocDescTreeColorizer(CFolderAssocDescNodePtr(active.Get())).Colorize();
}

long CPropPageSelectFolders::OnWizardNext() {
  // Offline the boxes are disabled and the partner cannot be asked, so the stored trees stay as
  // they are.
  if (!m_online) return 0;
  try {
    StoreFolderAssocs();
    if (!m_editMode) {
      m_localProfile = m_localCombo.currentText().toStdString();
      m_remoteProfile = m_remoteCombo.currentText().toStdString();
    }
    // Looks at the root of the active tree only: a selection made in the other view does not
    // count.
    if (m_trees->GetActive()->GetValue().GetState() == AssocNotSelected) {
      MessageBoxA(nullptr, Platform::LoadResString(177).c_str(), CPairwellWizardBase::kCaption, MB_OK);
      return kStay;
    }
    return 0;
  } catch (...) {
    // A cancelled wait is passed over silently here, and the user stays on the page.
    ReportException(std::current_exception());
    return kStay;
  }
}

void CPropPageSelectFolders::OnToggleView() {
  try {
    // Reloaded before the switch, so after a cancelled wait or an error the page stays in its
    // present view.
    ReloadFoldersTreeCtrl();
    m_advanced = m_advanced ? 0 : 1;
    UpdateControls();
    GetHeader().SetTitle(Platform::LoadResString(m_advanced ? 155 : 120));
    update();
  } catch (...) {
    ReportException(std::current_exception());
  }
}

void CPropPageSelectFolders::OnToggleProfiles() {
  m_profilesShown = m_profilesShown ? 0 : 1;
  // Showing the profile row moves everything below it by 30 pixels, so the page is laid out again
  // first.
  LayoutSimpleView();
  UpdateControls();
}

// Handles a choice in either combo, with stored as the matching member. The new name is written
// before the reload because the reload reads it from the member. In edit mode another profile is
// refused and the combo goes back; names that differ only in case count as the same.
void CPropPageSelectFolders::ProfileChanged(QComboBox& combo, std::string& stored) {
  if (m_filling) return;
  try {
    const std::string text = combo.currentText().toStdString();
    if (m_editMode && !WizardText::EqualNoCase(text, stored)) {
      combo.setCurrentIndex(WizardText::SelectString(ComboEntries(combo), stored));
      MessageBoxA(nullptr, Platform::LoadResString(134).c_str(), CPairwellWizardBase::kCaption, MB_ICONWARNING);
      return;
    }
    // Kept so that a cancelled wait can put back both the name and the combo's selection.
    const std::string before = stored;
    stored = text;
    try {
      ReloadFoldersTreeCtrl();
    } catch (const CPartnerWaitCancelled&) {
      // The tree still shows the profile chosen before.
      stored = before;
      m_filling = true;
      combo.setCurrentIndex(WizardText::SelectString(ComboEntries(combo), stored));
      m_filling = false;
    }
  } catch (...) {
    ReportException(std::current_exception());
  }
}

void CPropPageSelectFolders::OnLocalProfileChanged() { ProfileChanged(m_localCombo, m_localProfile); }
void CPropPageSelectFolders::OnRemoteProfileChanged() { ProfileChanged(m_remoteCombo, m_remoteProfile); }

// Sets what is visible and enabled from the three flags alone, so it can be called after any
// change. The simple boxes and the tree with its colour key exclude each other. Positions are left
// to LayoutSimpleView.
void CPropPageSelectFolders::UpdateControls() {
  const bool profiles = m_profilesShown != 0;
  const bool advanced = m_advanced != 0;
  const bool online = m_online != 0;
  for (QWidget* w : std::initializer_list<QWidget*>{&m_localCombo, &m_remoteCombo, &m_localLabel, &m_remoteLabel})
    w->setVisible(profiles);
  m_tree.setVisible(advanced);
  for (int row = 0; row < CSimpleFolderAssocs::RowCount; ++row) {
    m_kindBoxes[row]->setVisible(!advanced);
    m_includeBoxes[row]->setVisible(!advanced);
    m_kindBoxes[row]->setEnabled(online);
    // Subfolders can be chosen only for a folder kind that is ticked.
    m_includeBoxes[row]->setEnabled(online && m_kindBoxes[row]->GetCheck());
  }
  for (QLabel* l : {&m_keyLabel, &m_greenLabel, &m_redLabel, &m_blackLabel}) l->setVisible(advanced);
  m_profilesButton.setText(QString::fromStdString(Platform::LoadResString(profiles ? 122 : 121)));
  // The two texts differ in length, so the button is fitted to the new one.
  m_profilesButton.resize(m_profilesButton.sizeHint());
  m_viewButton.setText(QString::fromStdString(Platform::LoadResString(advanced ? 123 : 124)));
  m_viewButton.setVisible(online);
  m_profilesButton.setVisible(online);
  // The offline line uses the space of the profile row, so the two are not shown together.
  m_offlineText.setVisible(!online && !profiles);
  update();
}

// Places the controls for both views, with or without the profile row. With top at 100 and boxes
// 24 high, the rows start at 101, 126 and 151. The separators, drawn at multiples of 25 below top,
// fall on 125 and 150, in the gaps between the rows. This holds as long as all boxes are as high
// as the first.
void CPropPageSelectFolders::LayoutSimpleView() {
  const UI::WRect h = GetHeaderRect();
  const int top = h.bottom + (m_profilesShown ? 70 : 40);
  const int left = h.left + kMargin;
  const int right = h.right - kMargin;
  int y = top + 1;
  const int rowHeight = m_kindBoxes[0]->height() + 1;
  for (int row = 0; row < CSimpleFolderAssocs::RowCount; ++row) {
    m_kindBoxes[row]->move(left + 1, y);
    // Starts 100 pixels left of the middle and is centred on its row: with left 20 and right 620
    // it stands at 220, and a box 18 high beside one of 24 sits 3 pixels lower.
    m_includeBoxes[row]->move((right - left) / 2 - 100 + left, y + (m_kindBoxes[row]->height() - m_includeBoxes[row]->height()) / 2);
    y = m_kindBoxes[row]->y() + m_kindBoxes[row]->height() + 1;
  }
  m_rowHeight = rowHeight;
  m_area = QRect(QPoint(left, top), QPoint(right, y));
  m_offlineIcon.setGeometry(left, top - 27, 16, 16);
  m_offlineText.move(left + 25, top - 27);
  m_viewButton.move(width() - m_viewButton.width(), height() - m_viewButton.height());
  m_profilesButton.move(left, height() - m_viewButton.height() - 28);
  m_link.move(left, height() - m_link.height() - 4);
  // Cancels the 30 pixels by which the profile row pushes the area down, so the tree's lower edge
  // and the key stay put. With the header ending at 100 and rows taking 150, the area ends at 290,
  // or at 320 with the profiles shown, and the tree ends at 290 both times.
  const int treeBottom = m_area.bottom() - (m_profilesShown ? 30 : 0);
  m_tree.setGeometry(left, top, right - left, treeBottom - top);
  int x = left;
  const int keyY = treeBottom + 10;
  for (QLabel* l : {&m_keyLabel, &m_greenLabel, &m_redLabel, &m_blackLabel}) {
    l->move(x, keyY);
    // Leaves room for the next label's picture, which is drawn 5 pixels before that label. A label
    // from 20 to 45 and a picture 12 wide put the next label at 72 and its picture at 55.
    x = l->x() + l->width() + m_keyPicture.GetWidth() + 15;
  }
  update();
}

// Draws what lies behind the controls: the colour samples of the key in the advanced view, or the
// frame and row separators in the simple one. Positions come from the last LayoutSimpleView.
void CPropPageSelectFolders::OnEraseBackground(QPainter& p) {
  if (m_advanced) {
    for (QLabel* l : {&m_greenLabel, &m_redLabel, &m_blackLabel})
      m_keyPicture.Draw(p, l->x() - 5 - m_keyPicture.GetWidth(),
                        m_greenLabel.y() + m_greenLabel.height() - 1 - m_keyPicture.GetHeight());
    return;
  }
  p.setPen(QPen(QColor(200, 200, 200), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRect(m_area.adjusted(0, 0, -1, -1));
  // Starts at 1 because the frame already draws the top edge. Before the first layout there may be
  // no row height, and then no separators are drawn.
  for (int i = 1; i < CSimpleFolderAssocs::RowCount && m_rowHeight > 0; ++i) {
    const int y = m_area.top() + i * m_rowHeight;
    p.drawLine(m_area.left(), y, m_area.right(), y);
  }
}

void CPropPageSelectFolders::OnPaint(QPainter& p) {
  // Same condition as for the offline text in UpdateControls, so the two appear together. The icon
  // label only marks the place.
  if (!m_online && !m_profilesShown) m_offlinePicture.Draw(p, m_offlineIcon.x(), m_offlineIcon.y());
}
