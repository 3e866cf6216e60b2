/*
 * Maps the progress of a nested task onto a fixed share of its parent's ticks and forwards names
 * and cancellation unchanged. BeginTask must come before any work, since the scale is zero until
 * then.
 */
#include "ProgressMonitor.h"

#include "StringUtils.h"

SubProgressMonitor::SubProgressMonitor(IProgressMonitor* parent, int parentTicks)
    : parent_(parent), parentTicks_(parentTicks), sent_(0.0), scale_(0.0), usedUp_(false), hasSubTask_(false) {}

void SubProgressMonitor::BeginTask(const std::u16string& name, int total) {
  // With 10 parent ticks and a total of 4, each unit is worth 2.5. A total of zero or less gives 0
  // and leaves the whole share to Done.
  scale_ = total > 0 ? double(parentTicks_) / double(total) : 0.0;
  parent_->SetTaskName(name);
}

void SubProgressMonitor::Done() {
  double remaining = double(parentTicks_) - sent_;
  if (remaining > 0.0) parent_->InternalWorked(remaining);
  if (hasSubTask_) SubTask(u"");
  // Marks the share as sent, so a second Done adds nothing.
  sent_ = parentTicks_;
}

void SubProgressMonitor::InternalWorked(double work) {
  if (usedUp_) return;
  double delta = scale_ * work;
  parent_->InternalWorked(delta);
  sent_ += delta;
  if (sent_ >= parentTicks_) usedUp_ = true;
}

bool SubProgressMonitor::IsCanceled() { return parent_->IsCanceled(); }
void SubProgressMonitor::SetCanceled(bool value) { parent_->SetCanceled(value); }
void SubProgressMonitor::SetTaskName(const std::u16string& name) { parent_->SetTaskName(name); }

void SubProgressMonitor::SubTask(const std::u16string& name) {
  hasSubTask_ = true;
  parent_->SubTask(name);
}

void SubProgressMonitor::Worked(int work) { InternalWorked(double(work)); }

NullProgressMonitor* GetNullProgressMonitor() {
  static NullProgressMonitor instance;
  return &instance;
}

std::u16string FormatProgressCount(int done, int total) {
  return IntToString(done) + u" out of " + IntToString(total);
}
