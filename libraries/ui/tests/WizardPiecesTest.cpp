// Step progress, wizard header band and the information icon.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "StaticTooltip.h"
#include "StepProgressControl.h"
#include "SyncWizardHeaderDrawer.h"

using namespace UI;

// Reduces the markers to their flags, so a whole row of steps can be compared in one check.
static std::vector<bool> Reached(const std::vector<StepMarker>& markers) {
  std::vector<bool> r;
  for (auto& m : markers) r.push_back(m.reached);
  return r;
}

TEST(StepProgress, MarkersUpToTheCurrentStepAreReached) {
  auto markers = ComputeStepMarkers(4, 1, 16, 16, 5);
  // The current step counts from 0 and is itself reached: step 1 marks the first two.
  EXPECT_EQ(Reached(markers), (std::vector<bool>{true, true, false, false}));
  std::vector<int> xs;
  for (auto& m : markers) xs.push_back(m.x);
  // Each marker starts one width and one gap after the last, 16 + 5 = 21.
  EXPECT_EQ(xs, (std::vector<int>{0, 21, 42, 63}));

  // A current step outside the range is accepted: -1 reaches none, and 3 or 7 of three steps reach
  // all.
  EXPECT_EQ(Reached(ComputeStepMarkers(3, -1, 16, 16, 5)), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(Reached(ComputeStepMarkers(3, 3, 16, 16, 5)), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(Reached(ComputeStepMarkers(3, 7, 16, 16, 5)), (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(ComputeStepMarkers(0, 0, 16, 16, 5).empty());
}

TEST(StepProgress, CreateSizesTheControlForItsSteps) {
  // Declared before its children, so they are destroyed first and leave it; the other way round it
  // would delete objects on the stack.
  QWidget wizard;
  CStepProgressControl steps;
  steps.m_stepCount = 4;
  steps.m_currentStep = 1;
  ASSERT_TRUE(steps.Create(0, QPoint(110, 20), &wizard));
  // The gap after the last marker counts too: 4 * 21 = 84.
  EXPECT_EQ(steps.geometry(), QRect(110, 20, 84, 16));
  EXPECT_EQ(Reached(steps.Markers()), (std::vector<bool>{true, true, false, false}));

  CStepProgressControl none;
  // With the step count left at its default the control is still created, with no width.
  ASSERT_TRUE(none.Create(0, QPoint(0, 0), &wizard));
  EXPECT_EQ(none.width(), 0);
}

TEST(WizardHeader, LayoutPlacesPicturesTitleAndIcon) {
  const WRect header{0, 0, 500, 100};
  HeaderLayout l = ComputeHeaderLayout(header, QSize(48, 48), QSize(82, 81), QSize());
  EXPECT_EQ(l.left, QPoint(30, 15));
  // Halves are whole numbers: 100 / 2 = 50 and 81 / 2 = 40, so the picture starts at 10.
  EXPECT_EQ(l.right, QPoint(500 - 82 - 20, 50 - 40));
  EXPECT_EQ(l.title, (WRect{30, 48 + 25, 500 - 82 - 50, 95}));

  HeaderLayout withIcon = ComputeHeaderLayout(header, QSize(48, 48), QSize(82, 81), QSize(24, 24));
  EXPECT_EQ(withIcon.icon, QPoint(30, 73));
  // The icon takes the title's old corner and pushes the text right, to 59.
  EXPECT_EQ(withIcon.title.left, 30 + 24 + 5);
}

TEST(WizardHeader, DrawsThePicturesAndTheTwoSeparatorLines) {
  CSyncWizardHeaderDrawer drawer(213, 209, 0);
  drawer.Setup("Welcome", WRect{0, 0, 400, 110});
  EXPECT_EQ(drawer.Layout().title.left, 30);  // no icon
  // Ten rows taller than the band, because the separator lines lie just below it, at 110 and 111.
  QImage page(400, 120, QImage::Format_RGB32);
  page.fill(Qt::white);
  {
    // The inner block ends the painter before the pixels are read.
    QPainter p(&page);
    drawer.Draw(p);
  }
  EXPECT_EQ(QColor(page.pixel(200, 110)), QColor(160, 160, 160));
  EXPECT_EQ(QColor(page.pixel(200, 111)), QColor(250, 250, 250));
  // The left picture is there (not just the white page).
  EXPECT_NE(QColor(page.pixel(30 + 24, 15 + 24)), QColor(Qt::white));
  drawer.SetTitle("Choose folders");
  EXPECT_EQ(drawer.GetTitle(), "Choose folders");
}

TEST(StaticTooltip, ShowsTheInformationIcon) {
  CStaticTooltip icon;
  // The control takes the picture's size by itself, with no resize or layout.
  EXPECT_EQ(icon.size(), QSize(16, 16));
  EXPECT_EQ(icon.GetPicture().GetWidth(), 16);
}
