// Where the main window's controls sit and what it paints. The window is a
// fixed 580-pixel-wide sheet: the toolbar band across the top, the error
// notice under it, the two computers with the partnership picture between
// them, the status texts, and the folder list that the details switch folds
// away. Logic lives in DlgPairwell.cpp; this unit only places and draws.
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>
#include <algorithm>

#include "BCGPStaticEx.h"
#include "BCGPURLLinkButtonNoFocus.h"
#include "DetailedFolderListCtrl.h"
#include "DialogBackground.h"
#include "DlgPairwell.h"
#include "GlobalObjects.h"
#include "MainToolbar.h"
#include "NotificationFieldCtrl.h"
#include "UiResources.h"
#include "UiTypes.h"
#include "VmHyperLink.h"
#include "winsys.h"

namespace {

QString QStr(UINT id) { return QString::fromStdString(Platform::LoadResString(id)); }

// The notice starts at 110, ten pixels below the toolbar band, and is 56 high, so it normally ends
// just above the pictures at 175.
constexpr int kMargin = 20;
constexpr int kPicturesTop = 175;
constexpr int kToolbarHeight = 100;

}  // namespace

// ---------------------------------------------------------------- controls

void CDlgPairwell::InitControls() {
  // Creates the controls and gives them a first position. The bitmaps and controls have to exist
  // before ArrangeStatusArea runs at the end, since it measures them and uses several without a
  // null test. The width is fixed for good; only the height changes later, with the details
  // switch.
  resize(kWidth, kFullHeight);
  setFixedWidth(kWidth);
  m_cmdFrame = new UI::CDialogCmdFrame(this);
  m_cmdFrame->SetCommandTarget(this);

  m_toolbarBand = QRect(0, 0, kWidth, kToolbarHeight);
  m_toolbar = new UI::CMainToolbar(this);
  CRefCountPtr<UI::CPairwellToolbarRenderer> renderer = CGlobalObjects::Instance().GetToolbarRenderer();
  // The renderer comes from the global objects and may already be loaded, so its pictures are read
  // only when they are not there yet.
  if (renderer && !renderer->IsLoaded()) renderer->Load();
  m_toolbar->Create(this, m_toolbarBand, renderer);
  UI::CDialogCmdFrame* frame = m_cmdFrame;
  // Toolbar commands go through the command frame, whose target is this dialog. The frame is also
  // the connection's context object, so the connection ends with it.
  connect(m_toolbar, &UI::CMainToolbar::command, frame, [frame](UINT id) { frame->OnCmdMsg(id, 0); });
  m_toolbar->SetRecentPartners(Settings()->GetMRUSynchroGroupsList());

  m_detailsButton = new CBCGPURLLinkButtonNoFocus(QStr(111), this);
  m_autoSyncButton = new CBCGPURLLinkButtonNoFocus(QStr(110), this);
  UI::SetDlgCtrlID(m_detailsButton, IDC_SHOW_DETAILS);
  UI::SetDlgCtrlID(m_autoSyncButton, IDC_AUTOSYNC);
  for (CBCGPURLLinkButtonNoFocus* b : {m_detailsButton, m_autoSyncButton}) {
    b->EnableDefaultClickProcessing(true);
    b->resize(b->sizeHint());
  }
  connect(m_detailsButton, &QPushButton::clicked, this, [this] { OnCmdMsg(IDC_SHOW_DETAILS, 0); });
  connect(m_autoSyncButton, &QPushButton::clicked, this, [this] { OnCmdMsg(IDC_AUTOSYNC, 0); });

  m_imgPartnership.LoadFromResource(316);
  m_imgNoPartnership.LoadFromResource(317);
  m_imgThisComputer.LoadFromResource(223);
  m_imgPartnerOnline.LoadFromResource(224);
  m_imgPartnerOffline.LoadFromResource(229);
  m_imgDetailsShown.LoadFromResource(256);
  m_imgDetailsHidden.LoadFromResource(255);

  // The transfer animation: bitmap 228 cut into frames 65 pixels wide,
  // magenta transparent.
  m_animation = new QLabel(this);
  UI::SetDlgCtrlID(m_animation, 1058);
  m_animation->setAlignment(Qt::AlignCenter);
  m_animationFrames = UI::LoadProgramAnimation(228, 65);
  // As wide as one animation frame. The box keeps its geometry while hidden, and the partnership
  // picture and the connection text are placed by it.
  m_animation->resize(65, 60);
  m_animation->hide();
  connect(&m_animationTimer, &QTimer::timeout, this, &CDlgPairwell::NextAnimationFrame);

  QFont bold = font();
  bold.setBold(true);
  m_thisComputer = new QLabel(this);
  m_partnerName = new QLabel(this);
  UI::SetDlgCtrlID(m_thisComputer, 1078);
  UI::SetDlgCtrlID(m_partnerName, 1079);
  for (QLabel* l : {m_thisComputer, m_partnerName}) {
    l->setFont(bold);
    l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  }

  m_folderLabel = new QLabel(this);
  UI::SetDlgCtrlID(m_folderLabel, 1062);
  m_folderLabel->setGeometry(kMargin, 300, kWidth - 2 * kMargin, 18);
  m_progress = new QProgressBar(this);
  UI::SetDlgCtrlID(m_progress, 1054);
  m_progress->setGeometry(kMargin, 322, kWidth - 2 * kMargin, 14);
  m_progress->setTextVisible(false);
  m_progress->setRange(0, 100);
  m_progress->installEventFilter(this);
  m_progress->hide();

  m_lastSyncLabel = new QLabel("Last sync time: ", this);
  UI::SetDlgCtrlID(m_lastSyncLabel, 1089);
  m_lastSyncLabel->adjustSize();
  m_lastSyncLabel->move(kMargin, 356);
  // The placeholder gives the label a realistic width for placing the separator. PlaceStatusTexts
  // measures again with the real text.
  m_lastSyncTime = new QLabel("xx.xx.xxxx xx:xx", this);
  UI::SetDlgCtrlID(m_lastSyncTime, 1088);
  m_lastSyncTime->adjustSize();
  // QRect::right() is the last pixel inside the rectangle, so one more is the first free pixel.
  // The same + 1 recurs throughout the layout.
  m_lastSyncTime->move(m_lastSyncLabel->geometry().right() + 1, 356);
  m_separator = new QFrame(this);
  UI::SetDlgCtrlID(m_separator, 1091);
  m_separator->setFrameShape(QFrame::VLine);
  m_separator->setFrameShadow(QFrame::Sunken);
  m_separator->setGeometry(m_lastSyncTime->geometry().right() + 3, 354, 2, 20);

  m_connectionText = new UI::CBCGPStaticEx(QString(), this);
  UI::SetDlgCtrlID(m_connectionText, 1124);
  m_connectionText->setAlignment(Qt::AlignCenter);
  m_helpLink = new VmHyperLink("Help.", this);
  UI::SetDlgCtrlID(m_helpLink, 1128);

  m_folderList = new UI::CDetailedFolderListCtrl(this);
  UI::SetDlgCtrlID(m_folderList, 1045);
  m_folderList->PreSubclassWindow();
  m_folderList->setGeometry(kMargin, 392, kWidth - 2 * kMargin, kDetailsHeight - 8);
  {
    CSynchroGroupPtr group = Settings()->GetActiveSynchroGroup();
    if (group) ReloadFolderList(group);
  }

  m_noticePlace = QRect(kMargin, kToolbarHeight + 10, kWidth - 2 * kMargin, 56);
  m_notificationField = new UI::CNotificationFieldCtrl(this);
  m_notificationField->Create(m_noticePlace, this);
  m_notificationField->show();

  m_toolbar->SetRecentPartners(Settings()->GetMRUSynchroGroupsList());
  ArrangeStatusArea();
}

void CDlgPairwell::ArrangeStatusArea() {
  // The minimum of 96 by 80 keeps a usable cell for a bitmap that is small or did not load. With
  // both at the minimum the row is 96 + 96 + 180 = 372 wide and starts at 290 - 186 = 104.
  int lw = std::max(m_imgThisComputer.GetWidth(), 96), lh = std::max(m_imgThisComputer.GetHeight(), 80);
  int rw = std::max(m_imgPartnerOnline.GetWidth(), 96), rh = std::max(m_imgPartnerOnline.GetHeight(), 80);
  int h = std::max(lh, rh);
  int rowWidth = lw + rw + 180;
  int left = width() / 2 - rowWidth / 2;
  // A notice longer than its place grows downwards and the computers move
  // down with it (as far as the room above the status line allows).
  QRect notice = m_noticePlace;
  // Only an error notice may grow, and it never gets shorter than its normal place.
  if (m_notificationField && m_errorNotice)
    notice.setHeight(std::max(m_noticePlace.height(), m_notificationField->NeededHeight(notice.width())));
  // At the normal height of 56 the notice's bottom is 165, and 165 + 8 - 175 = -2 is clamped to 0,
  // so the pictures stay at 175. A notice 90 high ends at 199 and moves them by 32 to 207. From a
  // height of 114 on, the shift stays at 56.
  const int top = kPicturesTop + std::clamp(notice.bottom() + 8 - kPicturesTop, 0, 56);
  m_statusPictureArea = QRect(left, top, rowWidth, h);
  m_leftPicture = QRect(left, top, lw, lh);
  m_rightPicture = QRect(m_statusPictureArea.right() + 1 - rw, top, rw, rh);
  int namesTop = top + h + 5;
  m_thisComputer->setGeometry(m_leftPicture.center().x() - 90, namesTop, 180, 18);
  m_partnerName->setGeometry(m_rightPicture.center().x() - 90, namesTop, 180, 18);
  if (m_notificationField) m_notificationField->setGeometry(notice);
  // The animation's box spans the middle of the row; its frames are drawn
  // centred in it and the partnership picture sits in the same place.
  m_animation->move(m_statusPictureArea.center().x() - m_animation->width() / 2, top + 10);
  QSize arrow(std::max(m_imgDetailsHidden.GetWidth(), 16), std::max(m_imgDetailsHidden.GetHeight(), 16));
  m_detailsButton->resize(m_detailsButton->sizeHint());
  m_detailsButton->move(kWidth - kMargin - m_detailsButton->width(), 354);
  m_detailsArrow = QRect(QPoint(m_detailsButton->x() - arrow.width() - 2,
                                m_detailsButton->y() + (m_detailsButton->height() - arrow.height()) / 2),
                         arrow);
  m_connectionText->FitToText();
  m_connectionText->move(m_animation->geometry().center().x() - m_connectionText->width() / 2,
                         m_animation->geometry().bottom() + 1);
}

// Runs after texts have changed: it measures the labels again and shifts them sideways, keeping
// the heights ArrangeStatusArea gave the bottom row. Each control is measured before the one
// placed beside it.
void CDlgPairwell::PlaceStatusTexts() {
  m_detailsButton->resize(m_detailsButton->sizeHint());
  m_detailsButton->move(kWidth - kMargin - m_detailsButton->width(), m_detailsButton->y());
  m_detailsArrow.moveTo(m_detailsButton->x() - m_detailsArrow.width() - 2, m_detailsArrow.y());

  // The auto-sync switch follows the last sync time, or takes its place
  // when there has been none.
  m_lastSyncTime->adjustSize();
  m_separator->move(m_lastSyncTime->geometry().right() + 4, m_separator->y());
  // isHidden() asks about the label's own state. It stays false when merely the window is hidden,
  // so the switch does not jump while the program sits in the tray.
  if (m_lastSyncTime->isHidden())
    m_autoSyncButton->move(m_lastSyncLabel->x(), m_lastSyncLabel->y() - 2);
  else
    m_autoSyncButton->move(m_lastSyncTime->geometry().right() + 1 + 8, m_lastSyncTime->y() - 2);
  m_autoSyncButton->resize(m_autoSyncButton->sizeHint());

  // The connection text is centred under the animation, together with the
  // help link when that is shown.
  m_connectionText->FitToText();
  QRect anim = m_animation->geometry();
  // paintEvent centres the partnership picture on this same pixel, so the text and the picture
  // share one axis.
  int centre = anim.center().x() + 1;
  // A text wider than the room between the two computers (a long partner
  // name) breaks into lines there rather than run under the pictures.
  const int room = m_rightPicture.left() - m_leftPicture.right() - 8;
  const int helpWidth = m_helpLink->isHidden() ? 0 : m_helpLink->sizeHint().width();
  const bool wrap = room > 0 && m_connectionText->width() + helpWidth > room;
  m_connectionText->setWordWrap(wrap);
  // Wrapping has to be switched on before this, because a label gives a useful height for a width
  // only when it wraps.
  if (wrap) m_connectionText->resize(room - helpWidth, m_connectionText->heightForWidth(room - helpWidth));
  if (!m_helpLink->isHidden()) {
    m_helpLink->adjustSize();
    // Centres text and link as one block: a text of 100 and a link of 30 start 65 pixels left of
    // the centre, and the link follows directly.
    int x = centre - m_connectionText->width() / 2 - m_helpLink->width() / 2;
    m_connectionText->move(x, anim.bottom() + 1);
    m_helpLink->move(m_connectionText->geometry().right() + 1,
                     m_connectionText->y() + (m_connectionText->height() - m_helpLink->height()) / 2);
  } else {
    m_connectionText->move(centre - m_connectionText->width() / 2, anim.bottom() + 1);
  }
}

void CDlgPairwell::HideDetails() {
  if (m_folderList) m_folderList->hide();
  // The height changes only when the state does, so a repeated call has no further effect. The
  // list is hidden in either case.
  if (m_detailsShown) {
    setFixedHeight(kFullHeight - kDetailsHeight);
    m_detailsShown = false;
  }
}

void CDlgPairwell::ShowDetails() {
  if (m_folderList) m_folderList->show();
  if (!m_detailsShown) {
    setFixedHeight(kFullHeight);
    m_detailsShown = true;
  }
}

void CDlgPairwell::CenterWindow() {
  QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect s = screen->geometry();
  move(s.width() / 2 - width() / 2, s.height() / 2 - height() / 2);
}

// ---------------------------------------------------------------- painting

void CDlgPairwell::paintEvent(QPaintEvent*) {
  QPainter p(this);
  UI::DrawDialogBackground(p, rect());
  if (isMinimized()) {
    m_icon.paint(&p, rect());
    return;
  }
  bool hasGroup = !Settings()->GetActiveGroupName().empty() && Settings()->GetActiveSynchroGroup();
  // The arrow belongs to the details switch and is left out while there is no active group.
  if (hasGroup) (m_detailsShown ? m_imgDetailsShown : m_imgDetailsHidden).Draw(p, m_detailsArrow.x(), m_detailsArrow.y());
  m_imgThisComputer.Draw(p, m_leftPicture.x(), m_leftPicture.y());
  bool online = m_host->IsOnline();
  const CImageEx& partner = online ? m_imgPartnerOnline : m_imgPartnerOffline;
  // Aligned by its right edge, because the cell was sized from the online picture and the offline
  // one may have another width.
  partner.Draw(p, m_rightPicture.right() + 1 - partner.GetWidth(), m_rightPicture.y());
  // During a run the middle of the row is left free for the animation.
  if (!IsRunning()) {
    bool confirmed = m_host->IsPartnershipEstablished();
    const CImageEx& img = confirmed ? m_imgPartnership : m_imgNoPartnership;
    QRect a = m_animation->geometry();
    img.Draw(p, a.center().x() + 1 - img.GetWidth() / 2, a.top() + 20);
  }
}

