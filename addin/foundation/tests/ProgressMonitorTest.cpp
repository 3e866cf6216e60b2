/*
 * Checks that a sub-monitor scales its own units to the share it was given of a parent's work. A
 * recording parent keeps what reaches it, so amounts, number of calls, texts and the cancel flag
 * can be compared.
 */
#include "ProgressMonitor.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct RecordingMonitor : IProgressMonitor {
  double worked = 0;
  int calls = 0;
  std::u16string task, subTask;
  bool canceled = false;
  std::vector<double> deltas;
  void BeginTask(const std::u16string& name, int) override { task = name; }
  void Done() override {}
  void InternalWorked(double w) override {
    worked += w;
    deltas.push_back(w);
    ++calls;
  }
  bool IsCanceled() override { return canceled; }
  void SetCanceled(bool v) override { canceled = v; }
  void SetTaskName(const std::u16string& name) override { task = name; }
  void SubTask(const std::u16string& name) override { subTask = name; }
  // Goes through InternalWorked so that whole and fractional work end up in the same records.
  void Worked(int w) override { InternalWorked(w); }
};

TEST(SubProgressMonitor, MapsOwnScaleOntoParentSlice) {
  RecordingMonitor parent;
  SubProgressMonitor sub(&parent, 70);
  sub.BeginTask(u"Loading", 200);
  EXPECT_EQ(parent.task, u"Loading");
  // 200 units share 70 of the parent's, 0.35 each, so half of them pass on 35. Done then adds the
  // other 35.
  for (int i = 0; i < 100; ++i) sub.Worked(1);
  EXPECT_NEAR(parent.worked, 35.0, 1e-9);
  EXPECT_NEAR(parent.deltas[0], 0.35, 1e-12);
  sub.SubTask(u"50 out of 100");
  EXPECT_EQ(parent.subTask, u"50 out of 100");
  sub.Done();
  EXPECT_NEAR(parent.worked, 70.0, 1e-9);
  EXPECT_EQ(parent.subTask, u"");  // cleared by Done
  int calls = parent.calls;
  sub.Done();
  sub.Worked(5);
  EXPECT_EQ(parent.calls, calls + 1);  // a second Done passes nothing; Done does not mark the slice used up
}

TEST(SubProgressMonitor, UsedUpIgnoresFurtherWork) {
  RecordingMonitor parent;
  SubProgressMonitor sub(&parent, 10);
  sub.BeginTask(u"t", 4);
  // Each unit is worth 10 / 4 = 2.5. Four of them use up the share, the last two are dropped, and
  // Done has nothing left to pass.
  for (int i = 0; i < 6; ++i) sub.Worked(1);
  EXPECT_NEAR(parent.worked, 10.0, 1e-9);
  EXPECT_EQ(parent.calls, 4);
  sub.Done();
  EXPECT_EQ(parent.calls, 4);
}

TEST(SubProgressMonitor, ZeroTotalOrNoBeginTaskPassesNothingUntilDone) {
  for (int total : {0, -3}) {
    RecordingMonitor parent;
    SubProgressMonitor sub(&parent, 50);
    // A total of zero or less gives no scale to divide by, so work passes nothing and Done hands
    // over all 50 at once.
    sub.BeginTask(u"t", total);
    sub.Worked(3);
    EXPECT_EQ(parent.worked, 0.0);
    sub.Done();
    EXPECT_EQ(parent.worked, 50.0);
  }
  RecordingMonitor parent;
  SubProgressMonitor sub(&parent, 50);
  sub.Worked(1);
  EXPECT_EQ(parent.worked, 0.0);
  // Cancelling goes straight to the parent and does not need BeginTask first.
  sub.SetCanceled(true);
  EXPECT_TRUE(parent.canceled);
  EXPECT_TRUE(sub.IsCanceled());
}

TEST(ProgressMonitor, NullMonitorAndCountText) {
  EXPECT_FALSE(GetNullProgressMonitor()->IsCanceled());
  // The request is ignored, so code given the null monitor can never be cancelled through it.
  GetNullProgressMonitor()->SetCanceled(true);
  EXPECT_FALSE(GetNullProgressMonitor()->IsCanceled());
  EXPECT_EQ(FormatProgressCount(3, 12), u"3 out of 12");
}

}  // namespace
