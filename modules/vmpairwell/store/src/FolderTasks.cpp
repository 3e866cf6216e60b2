/*
 * Archives a folder rename as two 1s and the new name, and makes tasks from a type number.
 */
#include "FolderTasks.h"

namespace Tasks {

void CTaskRenameFolder::Serialize(VmMemoryArchive& ar) const {
  ar.WriteInt(1);
  ar.WriteInt(1);
  ar.WriteStringA(m_newName);
}

void CTaskRenameFolder::Deserialize(VmMemoryArchive& ar) {
  // One skip for each leading integer, so that the name comes next.
  ar.SkipItem();
  ar.SkipItem();
  ar.ReadStringA(m_newName);
}

CRefCountPtr<ITask> CreateTask(int32_t type) {
  switch (type) {
    case TaskCreateFolder:
      return CRefCountPtr<ITask>(new CTaskCreateFolder());
    case TaskDeleteFolder:
      return CRefCountPtr<ITask>(new CTaskDeleteFolder());
    case TaskRenameFolder:
      return CRefCountPtr<ITask>(new CTaskRenameFolder());
    default:
      // An unknown type gives an empty pointer, which callers must test for.
      return CRefCountPtr<ITask>();
  }
}

}  // namespace Tasks
