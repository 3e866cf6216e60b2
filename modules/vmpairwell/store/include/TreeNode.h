// The two tree templates of the program: CTreeNodeT holds its value in
// place (trees of folder pairs), CTreeNodeIT holds a shared, counted value
// (folder trees of one store). Both own their children through counted
// pointers and keep a plain link to their parent.
//
// Both forms are file and wire formats: int item 1, the value's own form,
// int item child count, then each child's form. Readers bound the child
// count by the bytes left and stop at kMaxTreeDepth levels, so a damaged
// file or a hostile peer cannot make them allocate without limit or recurse
// without end.
#pragma once

#include <vector>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "StoreArchive.h"
#include "VmMemoryArchive.h"

template <class T>
class CTreeNodeT : public CRefCountedT<FreeThreadedModel> {
 public:
  typedef CRefCountPtr<CTreeNodeT<T>> NodePtr;
  typedef std::vector<NodePtr> NodeVector;

  // Smallest form of a node: version, the smallest value, a child count.
  static constexpr DWORD kMinArchiveSize = StoreArchive::kIntItem + T::kMinArchiveSize + StoreArchive::kIntItem;

  CTreeNodeT() = default;
  explicit CTreeNodeT(const T& value) : m_value(value) {}
  CTreeNodeT(const CTreeNodeT&) = delete;
  CTreeNodeT& operator=(const CTreeNodeT&) = delete;
  ~CTreeNodeT() override {
    m_children.clear();
  }

  T& GetValue() { return m_value; }
  const T& GetValue() const { return m_value; }

  void AddChild(NodePtr child) {
    if (!child) return;
    child->m_parent = this;
    m_children.push_back(std::move(child));
  }
  // Appends the children, in order, to what the vector already holds.
  void GetChildren(NodeVector& out) const { out.insert(out.end(), m_children.begin(), m_children.end()); }
  const NodeVector& Children() const { return m_children; }
  size_t GetChildCount() const { return m_children.size(); }
  void RemoveChildren() { m_children.clear(); }
  NodePtr GetParent() const { return NodePtr(m_parent); }
  CTreeNodeT* GetParentNode() const { return m_parent; }
  void SetParent(CTreeNodeT* parent) { m_parent = parent; }

  // A new plain node with a copy of the value (the value's assignment) and
  // clones of the children; a derived root copies its own fields itself.
  NodePtr Clone() const {
    NodePtr copy(new CTreeNodeT<T>());
    CopyInto(*copy);
    return copy;
  }

  virtual void Serialize(VmMemoryArchive& ar) const {
    ar.WriteInt(1);
    m_value.Serialize(ar);
    ar.WriteInt(static_cast<int32_t>(m_children.size()));
    for (const NodePtr& child : m_children) child->Serialize(ar);
  }
  virtual void Deserialize(VmMemoryArchive& ar) { ReadNode(ar, 0); }

 protected:
  void CopyInto(CTreeNodeT<T>& copy) const {
    copy.m_value = m_value;
    for (const NodePtr& child : m_children) copy.AddChild(child->Clone());
  }

  // Reads the node form; children are always plain nodes.
  void ReadNode(VmMemoryArchive& ar, int depth) {
    m_children.clear();
    ar.SkipItem();
    m_value.Deserialize(ar);
    int32_t count = StoreArchive::ReadCount(ar, kMinArchiveSize);
    if (count > 0 && depth >= StoreArchive::kMaxTreeDepth) {
      StoreArchive::StopReading(ar);
      return;
    }
    for (int32_t i = 0; i < count && StoreArchive::HasRoom(ar, kMinArchiveSize); ++i) {
      NodePtr child(new CTreeNodeT<T>());
      child->ReadNode(ar, depth + 1);
      AddChild(child);
    }
  }

  T m_value;
  NodeVector m_children;
  CTreeNodeT* m_parent = nullptr;
};

template <class T>
class CTreeNodeIT : public CRefCountedT<FreeThreadedModel> {
 public:
  typedef CRefCountPtr<CTreeNodeIT<T>> NodePtr;
  typedef std::vector<NodePtr> NodeVector;

  static constexpr DWORD kMinArchiveSize = StoreArchive::kIntItem + T::kMinArchiveSize + StoreArchive::kIntItem;

  CTreeNodeIT() : m_value(new T()) {}
  explicit CTreeNodeIT(const CRefCountPtr<T>& value) : m_value(value ? value : CRefCountPtr<T>(new T())) {}
  CTreeNodeIT(const CTreeNodeIT&) = delete;
  CTreeNodeIT& operator=(const CTreeNodeIT&) = delete;
  ~CTreeNodeIT() override {
    m_children.clear();
  }

  // The held value itself, not a copy.
  CRefCountPtr<T> GetValue() const { return m_value; }

  void AddChild(NodePtr child) {
    if (!child) return;
    child->m_parent = this;
    m_children.push_back(std::move(child));
  }
  void GetChildren(NodeVector& out) const { out.insert(out.end(), m_children.begin(), m_children.end()); }
  const NodeVector& Children() const { return m_children; }
  size_t GetChildCount() const { return m_children.size(); }
  NodePtr GetParent() const { return NodePtr(m_parent); }
  CTreeNodeIT* GetParentNode() const { return m_parent; }

  virtual void Serialize(VmMemoryArchive& ar) const {
    ar.WriteInt(1);
    m_value->Serialize(ar);
    ar.WriteInt(static_cast<int32_t>(m_children.size()));
    for (const NodePtr& child : m_children) child->Serialize(ar);
  }
  virtual void Deserialize(VmMemoryArchive& ar) { ReadNode(ar, 0); }

 protected:
  void ReadNode(VmMemoryArchive& ar, int depth) {
    m_children.clear();
    ar.SkipItem();
    m_value->Deserialize(ar);
    int32_t count = StoreArchive::ReadCount(ar, kMinArchiveSize);
    if (count > 0 && depth >= StoreArchive::kMaxTreeDepth) {
      StoreArchive::StopReading(ar);
      return;
    }
    for (int32_t i = 0; i < count && StoreArchive::HasRoom(ar, kMinArchiveSize); ++i) {
      NodePtr child(new CTreeNodeIT<T>());
      child->ReadNode(ar, depth + 1);
      AddChild(child);
    }
  }

  CRefCountPtr<T> m_value;
  NodeVector m_children;
  CTreeNodeIT* m_parent = nullptr;
};
