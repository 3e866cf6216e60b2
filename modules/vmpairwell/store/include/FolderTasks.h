// Folder operations still to be carried out on one side of a folder pair.
// A task in a pair's local slot is this computer's to do; one in the remote
// slot is the partner's, which sees it in its local slot after mirroring.
#pragma once

#include <string>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "VmMemoryArchive.h"

namespace Tasks {

enum TaskType : int32_t {
  TaskCreateFolder = 2000,
  TaskDeleteFolder = 2001,
  TaskRenameFolder = 2002,
};

class ITask : public CRefCountedT<FreeThreadedModel> {
 public:
  ~ITask() override = default;
  virtual int32_t GetType() const = 0;
  // A new task of the same kind with the same data.
  virtual CRefCountPtr<ITask> CreateNew() const = 0;
  virtual void Serialize(VmMemoryArchive& ar) const = 0;
  virtual void Deserialize(VmMemoryArchive& ar) = 0;
};

typedef CRefCountPtr<ITask> ITaskPtr;

// Creates the side's folder under the folder of the parent pair; the pair's
// descriptor on the task's side says what to create.
class CTaskCreateFolder : public ITask {
 public:
  int32_t GetType() const override { return TaskCreateFolder; }
  CRefCountPtr<ITask> CreateNew() const override { return CRefCountPtr<ITask>(new CTaskCreateFolder()); }
  void Serialize(VmMemoryArchive& ar) const override { ar.WriteInt(1); }
  void Deserialize(VmMemoryArchive& ar) override { ar.SkipItem(); }
};

// Deletes the side's folder from the folder of the parent pair.
class CTaskDeleteFolder : public ITask {
 public:
  int32_t GetType() const override { return TaskDeleteFolder; }
  CRefCountPtr<ITask> CreateNew() const override { return CRefCountPtr<ITask>(new CTaskDeleteFolder()); }
  void Serialize(VmMemoryArchive& ar) const override { ar.WriteInt(1); }
  void Deserialize(VmMemoryArchive& ar) override { ar.SkipItem(); }
};

// Renames the side's folder.
class CTaskRenameFolder : public ITask {
 public:
  CTaskRenameFolder() = default;
  explicit CTaskRenameFolder(const std::string& newName) : m_newName(newName) {}
  int32_t GetType() const override { return TaskRenameFolder; }
  CRefCountPtr<ITask> CreateNew() const override { return CRefCountPtr<ITask>(new CTaskRenameFolder(m_newName)); }
  void Serialize(VmMemoryArchive& ar) const override;
  void Deserialize(VmMemoryArchive& ar) override;
  std::string GetNewName() const { return m_newName; }
  void SetNewName(const std::string& name) { m_newName = name; }

 private:
  std::string m_newName;
};

// A new empty task of the given type; null for a type of no task kind.
CRefCountPtr<ITask> CreateTask(int32_t type);

}  // namespace Tasks
