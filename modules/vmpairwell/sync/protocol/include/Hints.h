// Small typed notes that ride on every peer message: progress of the
// sending side and the partnership it belongs to.
#pragma once

#include <string>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "CRefCountedVector.h"
#include "VmMemoryArchive.h"

namespace Hints {

class CHintBase {
 public:
  virtual ~CHintBase() = default;
  virtual long GetType() const = 0;
  virtual void Serialize(VmMemoryArchive& ar) const = 0;
  virtual void Deserialize(VmMemoryArchive& ar) = 0;
  virtual LONG AddRef() = 0;
  virtual LONG Release() = 0;
};

// The counting part every hint shares.
template <long Id>
class CHintT : public CHintBase, public CRefCountedT<FreeThreadedModel> {
 public:
  static constexpr long TypeId = Id;
  long GetType() const override { return Id; }
  LONG AddRef() override { return CRefCountedT::AddRef(); }
  LONG Release() override { return CRefCountedT::Release(); }
};

// Number of steps of the peer's progress bar.
class CHintSetProgressRange : public CHintT<1000> {
 public:
  explicit CHintSetProgressRange(int32_t value = 0) : m_value(value) {}
  void Serialize(VmMemoryArchive& ar) const override;
  void Deserialize(VmMemoryArchive& ar) override;
  int32_t GetValue() const { return m_value; }

 private:
  int32_t m_value;
};

// Position on the peer's progress bar.
class CHintSetProgressPos : public CHintT<1001> {
 public:
  explicit CHintSetProgressPos(int32_t value = 0) : m_value(value) {}
  void Serialize(VmMemoryArchive& ar) const override;
  void Deserialize(VmMemoryArchive& ar) override;
  int32_t GetValue() const { return m_value; }

 private:
  int32_t m_value;
};

// The synchronisation action now running (an index of the action texts).
class CHintProgressActionSwitched : public CHintT<1002> {
 public:
  CHintProgressActionSwitched() = default;
  CHintProgressActionSwitched(const std::string& name, int32_t action) : m_name(name), m_action(action) {}
  void Serialize(VmMemoryArchive& ar) const override;
  void Deserialize(VmMemoryArchive& ar) override;
  std::string GetName() const { return m_name; }
  int32_t GetAction() const { return m_action; }

 private:
  std::string m_name;
  int32_t m_action = 0;
};

// The folder now being synchronised.
class CHintProgressFolderSwitched : public CHintT<1003> {
 public:
  CHintProgressFolderSwitched() = default;
  CHintProgressFolderSwitched(const std::string& folderName, const std::string& folderId)
      : m_folderName(folderName), m_folderId(folderId) {}
  void Serialize(VmMemoryArchive& ar) const override;
  void Deserialize(VmMemoryArchive& ar) override;
  std::string GetFolderName() const { return m_folderName; }
  std::string GetFolderId() const { return m_folderId; }

 private:
  std::string m_folderName;
  std::string m_folderId;
};

// The id of the sending side's active synchro group.
class CHintValidatePartnership : public CHintT<1004> {
 public:
  CHintValidatePartnership() = default;
  explicit CHintValidatePartnership(const std::string& partnership) : m_partnership(partnership) {}
  void Serialize(VmMemoryArchive& ar) const override;
  void Deserialize(VmMemoryArchive& ar) override;
  std::string GetPartnership() const { return m_partnership; }

 private:
  std::string m_partnership;
};

typedef CRefCountPtr<CHintBase> CHintPtr;

// A new hint of the class for the id, or null for any other id.
CHintPtr CreateHint(long id);

class CHintsVector : public CRefCountedVector<CHintBase> {
 public:
  using CRefCountedVector<CHintBase>::CRefCountedVector;
  // int 1; int count; per hint: int id, then the hint's body.
  void Serialize(VmMemoryArchive& ar) const;
  // Hint bodies carry no length, so a hint id without a class leaves no way
  // to find the items after it: such a vector (or a missing id) fails the
  // whole message with VmExceptionText.
  void Deserialize(VmMemoryArchive& ar);
};

}  // namespace Hints
