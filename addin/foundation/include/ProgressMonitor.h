// Progress and cancellation handed down every long operation.
#pragma once

#include <string>

class IProgressMonitor {
 public:
  virtual ~IProgressMonitor() = default;
  virtual void BeginTask(const std::u16string& name, int total) = 0;
  virtual void Done() = 0;
  virtual void InternalWorked(double work) = 0;
  virtual bool IsCanceled() = 0;
  virtual void SetCanceled(bool value) = 0;
  virtual void SetTaskName(const std::u16string& name) = 0;
  virtual void SubTask(const std::u16string& name) = 0;
  virtual void Worked(int work) = 0;
};

// Maps a sub-operation's own scale onto a slice of the parent's ticks.
class SubProgressMonitor : public IProgressMonitor {
 public:
  SubProgressMonitor(IProgressMonitor* parent, int parentTicks);
  void BeginTask(const std::u16string& name, int total) override;
  void Done() override;
  void InternalWorked(double work) override;
  bool IsCanceled() override;
  void SetCanceled(bool value) override;
  void SetTaskName(const std::u16string& name) override;
  void SubTask(const std::u16string& name) override;
  void Worked(int work) override;

 private:
  IProgressMonitor* parent_;
  int parentTicks_;
  double sent_;
  double scale_;
  bool usedUp_;
  bool hasSubTask_;
};

class NullProgressMonitor : public IProgressMonitor {
 public:
  void BeginTask(const std::u16string&, int) override {}
  void Done() override {}
  void InternalWorked(double) override {}
  bool IsCanceled() override { return false; }
  void SetCanceled(bool) override {}
  void SetTaskName(const std::u16string&) override {}
  void SubTask(const std::u16string&) override {}
  void Worked(int) override {}
};

// The process-wide instance for work that shows no progress.
NullProgressMonitor* GetNullProgressMonitor();

// "<done> out of <total>"
std::u16string FormatProgressCount(int done, int total);
