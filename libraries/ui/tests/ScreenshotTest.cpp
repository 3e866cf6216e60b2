// One window holding every control, saved as a picture (scripts/screenshots
// collects it).
#include <gtest/gtest.h>

#include <QGroupBox>
#include <QLabel>
#include <QPainter>

#include "BCGPButtonEx.h"
#include "BCGPListCtrlEx.h"
#include "BCGPStaticEx.h"
#include "BCGPURLLinkButtonNoFocus.h"
#include "CustomToolTipCtrl.h"
#include "DescriptionPanel.h"
#include "ImageButton.h"
#include "ImageCheckbox.h"
#include "StaticTooltip.h"
#include "StepProgressControl.h"
#include "SyncWizardHeaderDrawer.h"
#include "UiResources.h"
#include "VmHyperLink.h"
#include "VmImageList.h"
#include "VmTransparentStatic.h"
#include "WindowShots.h"

using namespace UI;

namespace {
// A page that paints the wizard header band and a few program pictures.
class Page : public QWidget {
 public:
  Page() : m_header(211, 209, 0) {
    // The band is as wide as the page the test makes, 860 pixels, and ends at the height that
    // paintEvent fills with white.
    m_header.Setup("Select the Outlook folders to keep in step with the other computer.", WRect{0, 0, 860, 110});
    // paintEvent draws these by position, so the number and order of the ids must match its
    // indexes 0 to 3.
    for (UINT id : {223u, 316u, 224u, 229u}) {
      CImageEx img;
      img.LoadFromResource(id);
      // Stored whether or not the load succeeded, which keeps the later pictures at their indexes.
      m_pictures.push_back(img);
    }
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(246, 248, 251));
    // Painted after the page colour and before the header; in another order one fill would cover
    // what is already drawn. The white ends at row 109, just above the header's separator lines.
    p.fillRect(QRect(0, 0, width(), 110), Qt::white);
    m_header.Draw(p);
    int x = 560;
    m_pictures[0].Draw(p, x, 140);
    m_pictures[1].Draw(p, x + 112, 166);
    m_pictures[2].Draw(p, x + 160, 140);
    m_pictures[3].Draw(p, x + 160, 240);
  }

 private:
  CSyncWizardHeaderDrawer m_header;
  std::vector<CImageEx> m_pictures;
};
}  // namespace

TEST(Screenshot, EveryControlInOneWindow) {
  Page page;
  page.resize(860, 620);
  QFont f = page.font();
  // Set before any control is made, so that the ones fitted to their text measure with this font.
  // A size in pixels does not change with the screen's resolution, as one in points would.
  f.setPixelSize(12);
  page.setFont(f);

  // Image check boxes for the folder kinds, with their icons.
  const char* kinds[] = {"Calendars", "Contacts", "Tasks", "Journal", "Notes", "E-Mails"};
  // In the order of the names above: 216 goes with Calendars, 219 with E-Mails.
  const UINT icons[] = {216, 217, 221, 218, 220, 219};
  for (int i = 0; i < 6; ++i) {
    auto* box = new CImageCheckbox(kinds[i], &page);
    box->SetIcon(icons[i]);
    // Three to a row: box 4 lands in column 1 of row 1, at 20 + 150 = 170 and 125 + 36 = 161.
    box->move(20 + (i % 3) * 150, 125 + (i / 3) * 36);
    // Boxes 0, 2 and 4 are checked, so both states appear in the picture.
    box->setChecked(i % 2 == 0);
  }
  // Kit check boxes and an option pair.
  auto* autosync = new CBCGPButtonEx("&Autosync", &page, CBCGPButtonEx::CheckBox);
  autosync->setChecked(true);
  autosync->setGeometry(20, 205, 130, 22);
  auto* notify = new CBCGPButtonEx("Show notification window", &page, CBCGPButtonEx::CheckBox);
  notify->setGeometry(160, 205, 220, 22);
  // The window is not shown yet; Qt remembers the choice and gives the control the focus once the
  // window becomes active.
  notify->setFocus();
  auto* info1 = new CStaticTooltip(&page);
  info1->move(135, 208);
  auto* info2 = new CStaticTooltip(&page);
  info2->move(380, 208);
  CCustomToolTipCtrl tips;
  tips.AddToolWithDescription(info1, "Autosync", "Synchronize as soon as Outlook items change.");
  auto* both = new CImageCheckbox("Keep folder from both this and other PC", &page, CBCGPButtonEx::RadioButton);
  both->SetCheckPictures(202, 203);
  both->move(20, 235);
  both->setChecked(true);
  auto* mine = new CImageCheckbox("Keep folder from this PC", &page, CBCGPButtonEx::RadioButton);
  mine->SetCheckPictures(202, 203);
  mine->move(20, 260);

  // The folder list with pictures from the resource module, sorted by a header click.
  VmImageList images(CStringTokenizer(MakeStringList({"VmRes.dll", "VmResEN.dll"})), VmImageList::NoThrow{});
  images.LoadFolderImages(1);
  auto* list = new CBCGPListCtrlEx(&page);
  list->setGeometry(20, 290, 420, 190);
  list->InsertColumn(0, "Folder", 190);
  list->InsertColumn(1, "Action", 200);
  list->SetSmallImageList(&images);
  const struct {
    const char* name;
    DWORD kind;
    const char* action;
  } rows[] = {{"Calendar", 0x10010, "Uploading items"},  {"Inbox", 0x10101, "Downloading items"},
              {"Contacts", 0x10008, "Comparing"},        {"Sent Items", 0x10401, "Up to date"},
              {"Deleted Items", 0x10801, "Up to date"},  {"Tasks", 0x10002, "Deleting items"},
              {"Notes", 0x10020, "Up to date"},          {"Journal", 0x10004, "Up to date"}};
  for (const auto& r : rows) {
    // The returned row is used for the second column, because the position passed in is -1.
    // Without pictures the image index is -1 too, and the row is still added.
    int row = list->InsertItem(-1, r.name, images.GetFolderImageIndex(r.kind));
    list->SetItemText(row, 1, r.action);
  }
  // The first click sorts descending and the second turns the order round. Which header is clicked
  // makes no difference, as sorting goes by the first column.
  list->OnColumnClick(0);
  list->OnColumnClick(1);  // ascending by name
  // Done after sorting, so the marked row is Contacts, second by name after Calendar.
  list->SetItemSelected(1, true);

  // Panels, fitted statics and transparent statics.
  auto* panel = new CDescriptionPanel(214, &page);
  panel->move(460, 350);
  panel->SetText("Pairwell already runs on another computer of this network: pick it on the next page.");
  panel->resize(250, 130);
  auto* status = new CBCGPStaticEx("Partnership established", &page);
  status->move(580, 125);
  // Has to follow the text, since the width is taken from it; the position set before is kept.
  status->FitToText();
  auto* description = new VmTransparentStaticAdjustable(
      "Items of both computers are kept; duplicates are possible on the first synchronization.", &page);
  description->setGeometry(460, 490, 380, 36);
  description->SetTextColor(RGB(90, 90, 90));
  auto* elided = new VmTransparentStatic("C:\\Users\\someone\\AppData\\Roaming\\Velmora\\Pairwell\\Logs\\2024.txt",
                                         &page);
  // This style shortens a path that is too long in its middle and keeps the file name. The 260
  // pixels set next are too few for the whole path.
  SetControlStyle(elided, SS_PATHELLIPSIS);
  elided->setGeometry(460, 530, 260, 18);

  // Links: a plain one, a hovered one, a visited one, and the kit link button.
  auto* manual = new VmHyperLink("User's Manual", &page);
  manual->move(20, 490);
  manual->SetURL("https://example.org/manual");
  manual->SubclassWindow();
  auto* website = new VmHyperLink("Program's Website", &page);
  website->move(130, 490);
  website->SubclassWindow();
  // Called directly to bring up the hovered look, as no real mouse is over the window.
  website->OnMouseMove();
  auto* learn = new VmHyperLink("Learn more...", &page);
  learn->move(270, 490);
  learn->SubclassWindow();
  learn->SetColours(RGB(0, 66, 255), RGB(128, 0, 128), RGB(178, 32, 38));
  // Sets the visited state without opening anything.
  learn->SetVisited(true);
  auto* profiles = new CBCGPURLLinkButtonNoFocus("Outlook profiles...", &page);
  profiles->move(20, 515);
  // The page has no layout, so a control gets its size only when it is set explicitly.
  profiles->resize(profiles->sizeHint());

  // Wizard buttons with their kit images and the step bar.
  auto* back = new CImageButton(252, 200, 201, &page);
  back->setText("Back");
  back->SetImage(LoadProgramBitmap(175));
  back->move(20, 575);
  auto* next = new CImageButton(246, 249, 250, &page);
  next->setText("Next");
  next->SetImage(LoadProgramBitmap(176));
  next->move(650, 575);
  auto* cancel = new CImageButton(252, 200, 201, &page);
  cancel->setText("Close");
  cancel->SetImage(LoadProgramBitmap(169));
  cancel->move(750, 575);
  // Shows the pressed look without a click.
  cancel->setDown(true);
  auto* steps = new CStepProgressControl;
  // Both fields are set before Create, which sizes the control from the step count: 5 steps of 21
  // pixels make it 105 wide. Steps count from 0, so step 2 marks the first three as reached.
  steps->m_stepCount = 5;
  steps->m_currentStep = 2;
  steps->Create(0, QPoint(130, 580), &page);
  auto* welcome = new CImageButton(244, 247, 167, &page);
  welcome->setText("Yes, I have");
  welcome->SetImage(LoadProgramBitmap(159));
  welcome->move(230, 540);
  auto* test = new CImageButton(266, 264, 265, &page);
  test->setText("Connection Test");
  test->move(480, 575);

  page.show();
  // Save runs the pending events before it grabs the window, so the page has to be shown first.
  const QImage saved = WindowShots::Save(page, "controls", VMUI_SCREENSHOT_DIR);
  // Stops the test on a mismatch. The picture counts device pixels, so its size equals the page's
  // at a scale factor of 1.
  ASSERT_EQ(saved.size(), QSize(860, 620));
  // The list shows folder pictures: its first row has an icon.
  EXPECT_FALSE(images.IsFailed());
  // Row 0 is Calendar after sorting; -1 here would mean that its folder picture was not found.
  EXPECT_GE(list->GetItemImage(0), 0);
}
