// Pictures, image buttons, check boxes and the focus rectangle.
#include <gtest/gtest.h>

#include <QFontMetrics>

#include "BCGPButtonEx.h"
#include "ImageButton.h"
#include "ImageCheckbox.h"
#include "ImageEx.h"
#include "VmExceptionText.h"

using namespace UI;

// The expected sizes are those of the compiled-in pictures, so exchanging picture 273 or 209 means
// changing them here. A missing id must leave an empty picture without throwing, unlike
// LoadResourceStream below.
TEST(ImageEx, LoadsProgramPicturesAndDropsMissingOnes) {
  CImageEx info;
  info.LoadFromResource(273);
  EXPECT_FALSE(info.IsEmpty());
  EXPECT_EQ(info.GetWidth(), 16);
  EXPECT_EQ(info.GetHeight(), 16);

  CImageEx header;
  header.LoadFromResource(209);
  EXPECT_EQ(header.GetWidth(), 82);
  EXPECT_EQ(header.GetHeight(), 81);

  for (UINT id : {0u, 9999u}) {
    CImageEx none;
    EXPECT_NO_THROW(none.LoadFromResource(id));
    EXPECT_TRUE(none.IsEmpty());
    EXPECT_EQ(none.GetWidth(), 0);
    EXPECT_EQ(none.GetHeight(), 0);
  }

  // Copies share the decoded picture.
  CImageEx copy = info;
  EXPECT_EQ(copy.GetImage(), info.GetImage());
}

TEST(ImageEx, ResourceStreamOfMissingResourceThrows) {
  // Caught by hand because the text of the exception is checked too, not just its type.
  try {
    CImageEx::LoadResourceStream(9999, "PNG");
    FAIL() << "no exception";
  } catch (const Error::VmExceptionText& e) {
    EXPECT_EQ(e.GetText(), "Failed to load resource. id: 9999");
  }
  EXPECT_FALSE(CImageEx::LoadResourceStream(273, "PNG").isEmpty());
}

TEST(ButtonFocusRect, FollowsKindAndStyle) {
  const WRect client{0, 0, 200, 40};
  const WRect caption{20, 0, 200, 40};
  const QSize text(50, 14);
  // With the caption starting at 20 and text of 50 by 14 centred in a height of 40, the text
  // covers 20 to 70 and 13 to 27. The single-line case expects one pixel more on every side; the
  // multi-line cases widen only the left and the bottom. Push-like buttons ignore the text and
  // expect the client area less one pixel all round.
  struct Case {
    const char* name;
    bool checkOrRadio;
    DWORD style;
    WRect expected;
  } cases[] = {
      {"push button", false, 0, {1, 1, 199, 39}},
      {"push-like check box", true, BS_PUSHLIKE, {1, 1, 199, 39}},
      {"single line", true, 0, {19, 12, 71, 14 + 13 + 1}},
      {"multi-line centred", true, BS_MULTILINE, {19, 13, 70, 28}},
      {"multi-line centre value", true, BS_MULTILINE | BS_VCENTER, {19, 13, 70, 28}},
      {"multi-line top", true, BS_MULTILINE | BS_TOP, {19, 0, 70, 15}},
      {"multi-line bottom", true, BS_MULTILINE | BS_BOTTOM, {19, 26, 70, 40}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ComputeButtonFocusRect(c.checkOrRadio, c.style, caption, client, text), c.expected) << c.name;

  // Never above or below the client area.
  WRect tall = ComputeButtonFocusRect(true, 0, WRect{20, 0, 200, 10}, WRect{0, 0, 200, 10}, QSize(50, 14));
  // Text 14 high centred in a height of 10 would start at -2 and end at 12, so both edges must be
  // cut to the client area.
  EXPECT_EQ(tall.top, 0);
  EXPECT_EQ(tall.bottom, 10);
}

TEST(ButtonFocusRect, CheckBoxCaptionIsMeasuredWithoutAmpersands) {
  // Both ampersands of a doubled pair go, which leaves two blanks in a row.
  EXPECT_EQ(StripAmpersands("Sa&ve && close"), "Save  close");
  CBCGPButtonEx box("&Autosync", nullptr, CBCGPButtonEx::CheckBox);
  box.resize(200, 24);
  QFontMetrics fm(box.font());
  WRect r = box.FocusRect();
  // The two extra pixels are the one on each side of a single-line caption.
  EXPECT_EQ(r.Width(), fm.horizontalAdvance("Autosync") + 2);
}

TEST(ImageButton, TakesItsNormalPictureSizeAndPicksPictureByState) {
  CImageButton ok(262, 260, 261);
  // The button is never resized here, so this size has to come from the constructor.
  EXPECT_EQ(ok.size(), QSize(80, 26));
  EXPECT_EQ(ok.GetCaptionFont().pixelSize(), 11);

  EXPECT_EQ(ImageButtonPictureIndex(false, false), 0);
  EXPECT_EQ(ImageButtonPictureIndex(false, true), 1);
  EXPECT_EQ(ImageButtonPictureIndex(true, false), 2);
  // When both arguments are true the first one decides.
  EXPECT_EQ(ImageButtonPictureIndex(true, true), 2);
  EXPECT_EQ(ok.CurrentPictureIndex(), 0);
  ok.setDown(true);
  EXPECT_EQ(ok.CurrentPictureIndex(), 2);

  // The result is relative to the button: an 80 by 60 rectangle placed at 10,10 must give a right
  // edge of 80 and a bottom of 60.
  EXPECT_EQ(ImageButtonCaptionRect(WRect{10, 10, 90, 70}), (WRect{0, 37, 80, 60}));

  // Missing pictures leave the button as it was and nothing fails.
  CImageButton bare(9991, 9992, 9993);
  EXPECT_TRUE(bare.GetPicture(0).IsEmpty());
}

TEST(ImageCheckbox, IconSitsBetweenCheckMarkAndCaption) {
  // Without an icon: the plain kit layout.
  ImageCheckboxLayout plain = ComputeImageCheckboxLayout(QSize(32, 32), QSize(), QSize(60, 14));
  EXPECT_EQ(plain.size, QSize(32 + 10 + 60, 32));
  EXPECT_EQ(plain.caption.left, 42);

  ImageCheckboxLayout l = ComputeImageCheckboxLayout(QSize(32, 32), QSize(24, 24), QSize(60, 14), 32);
  // The icon adds its 24 pixels and a gap of 3, so the width grows from 102 to 129 and the caption
  // moves from 42 to 69.
  EXPECT_EQ(l.size, QSize(32 + 10 + 60 + 27, 32));
  EXPECT_EQ(l.icon, QPoint(32 + 5 + 3, 16 - 12));
  EXPECT_EQ(l.caption.left, 42 + 27);
  EXPECT_EQ(l.caption.right, 32 + 10 + 60 + 27 + 24);

  CImageCheckbox box("Calendars");
  QSize before = box.size();
  EXPECT_EQ(before.height(), 32);  // the check pictures' height
  box.SetIcon(216);
  EXPECT_EQ(box.size().width(), before.width() + 24 + 3);
  // Measuring again must not add the icon's width a second time.
  EXPECT_EQ(box.SizeToContent(true), box.size());

  box.setChecked(true);
  EXPECT_EQ(box.GetCheck(), 1);
}
