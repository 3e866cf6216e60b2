/*
 * Lets the user choose how existing items are merged at the first synchronization, either once for
 * the whole folder tree or pair by pair in a grid. OnSetActive takes the active tree from the
 * folder page, reads the stored choice from its root and works out which pairs are eligible. The
 * radio buttons and the view button then change m_choice and m_perPair, and UpdateControls derives
 * visibility from them. Leaving or finishing the page writes the result back into the same tree
 * through StoreSyncTypes. Painting depends on the same state, so changes to it are followed by an
 * update.
 */
#include "PropPageSyncType.h"

#include <QPainter>

#include "DlgFirstSyncTypeWarning.h"
#include "FirstSyncTypeChoice.h"
#include "PairwellWizardBase.h"
#include "PropPageSelectFolders.h"
#include "PropPageSummary.h"
#include "VmExceptionText.h"
#include "winsys.h"

namespace {
// Indexes into the pictures.
enum { PicBoth, PicThis, PicOther, PicBothOff, PicThisOff, PicOtherOff, PicBanner, PicSides, PicRule };
// Has to stay in the order of the enum above, since m_pictures[i] is loaded from entry i.
// PicThisOff, for example, is 4 and so gets picture 305.
const UINT kPictureIds[9] = {302, 304, 306, 303, 305, 307, 309, 313, 314};
}  // namespace

CPropPageSyncType::CPropPageSyncType(CPairwellWizardBase* wizard, const IMessageStorePtr& store, BYTE partnerOnline,
                                     const CSynchroGroupPtr& group)
    : CPairwellWizardPage(wizard, IDD, "First Synchronization Settings", 212, 209, 301),
      m_viewButton(198, 196, 197, this),
      m_thisPc(QStringLiteral("This PC"), this, UI::CBCGPButtonEx::RadioButton),
      m_otherPc(QStringLiteral("Other PC"), this, UI::CBCGPButtonEx::RadioButton),
      m_bothPcs(QStringLiteral("Both PCs"), this, UI::CBCGPButtonEx::RadioButton),
      m_link(QStringLiteral("Learn more about first synchronization settings..."), this),
      m_continuation(QStringLiteral("before choosing this option, make sure selected folders do not contain the same "
                                    "items."),
                     this),
      m_description(this),
      m_learnMore(QStringLiteral("Learn more."), this),
      m_online(partnerOnline ? 1 : 0),
      m_store(store),
      m_groupPtr(group) {
  SetHeaderHeight(kHeaderHeight + 14);
  // Taken before the folder page changes the group's trees.
  if (group && group->GetFolderAssocTrees()) {
    // Kept for CollectEligible, which is given these folders on each activation. Without a group,
    // trees or an active tree the set stays empty.
    if (CFolderAssocDescTreePtr tree = group->GetFolderAssocTrees()->GetActive())
      m_chosenBefore = CFirstSyncTypeChoice::ChosenFolders(CFolderAssocDescNodePtr(tree.Get()));
  }
  UI::SetDlgCtrlID(&m_viewButton, 1003);
  UI::SetDlgCtrlID(&m_thisPc, 1068);
  UI::SetDlgCtrlID(&m_otherPc, 1069);
  UI::SetDlgCtrlID(&m_bothPcs, 1070);
  UI::SetDlgCtrlID(&m_link, 1083);
  UI::SetDlgCtrlID(&m_continuation, 1123);
  UI::SetDlgCtrlID(&m_description, 1121);
  UI::SetDlgCtrlID(&m_learnMore, 1122);
  m_group.setExclusive(true);
  // The button ids are the choice values themselves: 0 for both PCs, 1 for this PC, 2 for the
  // other PC. ReadChoice, GetOption and the texts rely on this numbering.
  m_group.addButton(&m_bothPcs, 0);
  m_group.addButton(&m_thisPc, 1);
  m_group.addButton(&m_otherPc, 2);
  for (UI::CImageCheckbox* b : {&m_bothPcs, &m_thisPc, &m_otherPc}) {
    b->setCheckable(true);
    connect(b, &QPushButton::clicked, this, &CPropPageSyncType::OnChoiceClicked);
  }
  m_description.setWordWrap(true);
  m_description.setAlignment(Qt::AlignLeft | Qt::AlignTop);
  m_continuation.setWordWrap(false);
  m_grid.hide();
  connect(&m_viewButton, &QPushButton::clicked, this, &CPropPageSyncType::OnToggleView);
}

CPropPageSyncType::~CPropPageSyncType() = default;

// A value other than 1 or 2 falls back to the option for both PCs, so the reference returned is
// valid for every input.
UI::CImageCheckbox& CPropPageSyncType::GetOption(int choice) {
  return choice == 1 ? m_thisPc : choice == 2 ? m_otherPc : m_bothPcs;
}

// QButtonGroup reports -1 when no button is checked, and that is read as 0, the choice for both
// PCs.
int CPropPageSyncType::ReadChoice() const {
  int id = m_group.checkedId();
  return id >= 0 && id <= 2 ? id : 0;
}

void CPropPageSyncType::WriteChoice(int choice) {
  if (choice < 0 || choice > 2) choice = 0;
  GetOption(choice).SetCheck(1);
}

std::string CPropPageSyncType::GetDescriptionText(int choice) {
  switch (choice) {
    case 0: return Platform::LoadResString(180);
    case 1: return Platform::LoadResString(181);
    case 2: return Platform::LoadResString(182);
    default: return std::string();
  }
}

std::string CPropPageSyncType::GetShownText(int choice) const {
  std::string text = GetDescriptionText(choice);
  // The mixing text ends in mid-sentence ("Therefore"): static 1123 goes on
  // with it in the same paragraph, not on a line of its own.
  if (choice == 0) {
    text += ' ';
    // The label serves as a text source here although it is itself kept hidden. Changing its text
    // therefore changes the description.
    text += m_continuation.text().toStdString();
  }
  return text;
}

BOOL CPropPageSyncType::OnInitDialog() {
  // The pictures have to be loaded before the layout below, which takes its measures from the
  // width and height of PicBoth.
  for (int i = 0; i < 9; ++i) m_pictures[i].LoadFromResource(kPictureIds[i], "PNG");
  m_description.setText(QString::fromStdString(GetShownText(m_choice)));
  for (UI::CImageCheckbox* b : {&m_bothPcs, &m_thisPc, &m_otherPc}) b->SetCheckPictures(202, 203);
  GetHeader().Setup(Platform::LoadResString(125), GetHeaderRect());
  m_viewButton.SubclassWindow();
  // The grid is read-only while the partner is offline.
  m_grid.Create(this, QRect(kMargin, 120, 600, 200), -1);
  m_grid.setEditTriggers(m_online ? m_grid.editTriggers() : QAbstractItemView::NoEditTriggers);
  m_grid.setEnabled(true);
  m_link.SubclassWindow();
  m_link.SetURL(Platform::LoadResString(293), "");
  m_link.SetColours(RGB(0, 0, 0), RGB(0, 0, 0), RGB(0, 0, 0));
  m_learnMore.SubclassWindow();
  m_learnMore.SetLinkText(Platform::LoadResString(183));
  m_learnMore.SetURL(Platform::LoadResString(185), "");
  m_learnMore.SetColours(RGB(0, 0, 0), RGB(0, 0, 0), RGB(0, 0, 0));

  // Layout: the banner under the header, the picture centred under it with
  // room for its overlays, the options below it.
  const int pw = m_pictures[PicBoth].GetWidth(), ph = m_pictures[PicBoth].GetHeight();
  const int header = GetHeaderRect().Height();
  m_bannerPlace = QRect(kMargin, header + 4, width() - 2 * kMargin, 48);
  // QRect::bottom() is the last row inside the rectangle, hence the + 1. With the header height h,
  // the banner covers rows h + 4 to h + 51 and the picture starts at h + 92. The gap of 40 holds
  // the overlays, which are drawn 20 and 24 above the picture.
  m_pictureRect = QRect(width() / 2 - pw / 2, m_bannerPlace.bottom() + 1 + 40, pw, ph);
  int x = m_pictureRect.left();
  for (UI::CImageCheckbox* b : {&m_bothPcs, &m_thisPc, &m_otherPc}) {
    b->SizeToContent();
    // Each option gets a third of the picture's width by integer division: a picture 301 wide
    // gives three options of 100 and leaves one pixel over.
    b->setGeometry(x, m_pictureRect.bottom() + 4, pw / 3, 30);
    x += pw / 3;
  }
  m_viewButton.move(width() - m_viewButton.width(), height() - m_viewButton.height());
  m_grid.setGeometry(m_pictureRect.adjusted(-80, -40, 80, 40));
  m_link.move(kMargin, height() - m_link.height() - 1);
  LayoutTexts();
  WriteChoice(m_choice);
  return TRUE;
}

// The description's height follows from its wrapped text, so this has to run after each change of
// that text. Otherwise the link below it would overlap the text or stand apart from it. It also
// needs m_pictureRect to be set, which OnInitDialog does first.
void CPropPageSyncType::LayoutTexts() {
  const int textWidth = width() - 2 * kMargin;
  const int top = m_pictureRect.bottom() + 34;
  m_description.setGeometry(kMargin, top, textWidth, m_description.heightForWidth(textWidth));
  m_learnMore.move(kMargin, m_description.geometry().bottom() + 1);
}

BOOL CPropPageSyncType::OnSetActive() {
  try {
    // The presence of a summary page tells the two uses of this page apart. With it the wizard
    // goes on, so Next and Cancel are shown; without it this page is the last one and shows Finish
    // instead.
    const bool newPartnership = m_wizard->FindPage<CPropPageSummary>() != nullptr;
    m_wizard->ShowButton(CPairwellWizardBase::kIdBack, true);
    m_wizard->ShowButton(CPairwellWizardBase::kIdNext, newPartnership);
    m_wizard->ShowButton(CPairwellWizardBase::kIdCancel, newPartnership);
    m_wizard->ShowButton(CPairwellWizardBase::kIdFinish, !newPartnership);

    CPropPageSelectFolders* folders = m_wizard->FindPage<CPropPageSelectFolders>();
    if (!folders)
      throw Error::VmExceptionText(Platform::LoadResString(144), "PropPageSyncType", "CPropPageSyncType::OnSetActive",
                                   144);
    CFolderAssocDescTreeVectorPtr trees = folders->GetFolderAssocTrees();
    if (!trees)
      throw Error::VmExceptionText(Platform::LoadResString(145), "PropPageSyncType", "CPropPageSyncType::OnSetActive",
                                   147);
    // The active tree is accepted only if its index denotes a folder association view. Any other
    // index leaves m_tree null and ends in the exception below.
    m_tree = IsFolderAssocView(trees->GetActiveIndex()) ? trees->GetActive() : CFolderAssocDescTreePtr();
    if (!m_tree)
      throw Error::VmExceptionText(Platform::LoadResString(146), "PropPageSyncType", "CPropPageSyncType::OnSetActive",
                                   150);
    bool perPair = false;
    int32_t choice = 0;
    CFirstSyncTypeChoice::ReadRoot(CFolderAssocDescNodePtr(m_tree.Get()), perPair, choice);
    m_perPair = perPair ? 1 : 0;
    m_choice = choice;
    const std::string key = m_groupPtr ? m_groupPtr->GetId() : std::string();
    // Collected again on every activation, since the user may have gone back and changed the
    // folders. An empty result switches the title and image and, through UpdateControls, disables
    // the options.
    std::set<std::string> eligible =
        CFirstSyncTypeChoice::CollectEligible(CFolderAssocDescNodePtr(m_tree.Get()), *m_store, key, m_chosenBefore);
    m_eligible = eligible.empty() ? 0 : 1;
    if (m_eligible) {
      m_grid.Fill(CFolderAssocDescNodePtr(m_tree.Get()), eligible, m_online);
      GetHeader().SetTitle(Platform::LoadResString(125));
      GetHeader().SetImage(212);
    } else {
      GetHeader().SetTitle(Platform::LoadResString(159));
      GetHeader().SetImage(291);
    }
    // The button is checked before UpdateControls runs, because that method asks ReadChoice and
    // not m_choice whether the mixing text is shown.
    WriteChoice(m_choice);
    m_description.setText(QString::fromStdString(GetShownText(m_choice)));
    LayoutTexts();
    UpdateControls();
  } catch (...) {
    ReportException(std::current_exception());
    // Without a tree there is nothing for this page to edit, so a failure is reported and then
    // ends the wizard as cancelled.
    m_wizard->EndAsCancel();
  }
  return TRUE;
}

void CPropPageSyncType::UpdateControls() {
  const bool perPair = m_perPair != 0;
  // Both conditions are needed: a partner that is online and at least one eligible pair. If either
  // is missing, the options stay visible but disabled in the common view, and the button for
  // changing the view disappears.
  const bool usable = m_online && m_eligible;
  m_viewButton.setText(QString::fromStdString(Platform::LoadResString(perPair ? 123 : 124)));
  m_viewButton.setVisible(usable);
  for (UI::CImageCheckbox* b : {&m_bothPcs, &m_thisPc, &m_otherPc}) {
    b->setVisible(!perPair);
    b->setEnabled(usable);
  }
  m_grid.setVisible(perPair);
  m_description.setVisible(!perPair);
  // The continuation is shown within the mixing text; its link belongs to
  // that text only.
  const bool mixing = ReadChoice() == 0;
  m_continuation.setVisible(false);
  m_learnMore.setVisible(!perPair && mixing);
  update();
}

void CPropPageSyncType::OnChoiceClicked() {
  m_choice = ReadChoice();
  m_description.setText(QString::fromStdString(GetShownText(m_choice)));
  LayoutTexts();
  UpdateControls();
  // The area is extended by 24 upwards because the rule is drawn that far above the picture.
  update(m_pictureRect.adjusted(0, -24, 0, 0));
}

void CPropPageSyncType::OnToggleView() {
  // Only the view changes here. The radio choice and the grid keep their values, so switching back
  // and forth loses nothing.
  m_perPair = m_perPair ? 0 : 1;
  UpdateControls();
}

void CPropPageSyncType::StoreSyncTypes() {
  // With the partner offline the tree keeps the choices it had. The null check covers leaving the
  // page after an activation that failed to get a tree.
  if (!m_online || !m_tree) return;
  m_choice = ReadChoice();
  CFolderAssocDescNodePtr tree(m_tree.Get());
  m_grid.Apply(tree);
  // The grid's choices are put into the tree first. The common choice is then stored together with
  // the flag that tells which of the two views was in use.
  CFirstSyncTypeChoice::Store(tree, m_choice, m_perPair != 0);
}

bool CPropPageSyncType::ConfirmChoice() {
  // The view in use decides which control is asked: the grid for choices per pair, the radio
  // buttons otherwise. The warning appears only if something is eligible, and anything but OK in
  // it keeps the user on the page.
  const bool mixing = m_perPair ? m_grid.HasKeepBothChoice() : ReadChoice() == 0;
  if (!m_eligible || !mixing) return true;
  CDlgFirstSyncTypeWarning warning;
  return warning.exec() == IDOK;
}

// Stores nothing itself; the choice is written to the tree in OnKillActive.
long CPropPageSyncType::OnWizardNext() { return ConfirmChoice() ? 0 : kStay; }

BOOL CPropPageSyncType::OnWizardFinish() {
  // Refusing the warning stops the finish, whereas a failure while storing is reported and lets
  // the wizard close.
  if (!ConfirmChoice()) return FALSE;
  try {
    StoreSyncTypes();
  } catch (...) {
    ReportException(std::current_exception());
  }
  return TRUE;
}

BOOL CPropPageSyncType::OnKillActive() {
  try {
    StoreSyncTypes();
  } catch (...) {
    ReportException(std::current_exception());
  }
  return TRUE;
}

void CPropPageSyncType::OnEraseBackground(QPainter& p) {
  if (m_perPair) return;
  const int choice = ReadChoice();
  const bool off = !m_eligible || !m_online;
  // Choice 1 with an offline partner gives PicThisOff, for instance. The same choice with the
  // partner online and eligible pairs gives PicThis.
  const int pic = choice == 1 ? (off ? PicThisOff : PicThis) : choice == 2 ? (off ? PicOtherOff : PicOther)
                                                                           : (off ? PicBothOff : PicBoth);
  m_pictures[pic].Draw(p, m_pictureRect.left(), m_pictureRect.top());
  // Drawn after the main picture so that the overlays lie on top wherever they meet it.
  m_pictures[PicSides].Draw(p, m_pictureRect.left(), m_pictureRect.top() - 20);
  m_pictures[PicRule].Draw(p, m_pictureRect.left(), m_pictureRect.top() - 24);
}

void CPropPageSyncType::OnPaint(QPainter& p) {
  if (m_perPair) return;
  const CImageEx& banner = m_pictures[PicBanner];
  m_pictures[PicBanner].Draw(p, m_bannerPlace.center().x() - banner.GetWidth() / 2,
                             m_bannerPlace.center().y() - banner.GetHeight() / 2);
}
