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

// What both forms share: counted children, the plain link to the parent and
// the node form in the archive. Node is the node class itself; it hands the
// value object to this base through Item().
template <class Node, class T>
class CTreeNodeBaseT : public CRefCountedT<FreeThreadedModel> {
 public:
  typedef CRefCountPtr<Node> NodePtr;
  typedef std::vector<NodePtr> NodeVector;

  // Smallest form of a node: version, the smallest value, a child count.
  static constexpr DWORD kMinArchiveSize = StoreArchive::kIntItem + T::kMinArchiveSize + StoreArchive::kIntItem;

  CTreeNodeBaseT() = default;
  CTreeNodeBaseT(const CTreeNodeBaseT&) = delete;
  CTreeNodeBaseT& operator=(const CTreeNodeBaseT&) = delete;
  ~CTreeNodeBaseT() override {
    m_children.clear();
  }

  void AddChild(NodePtr child) {
    if (!child) return;
    child->m_parent = Self();
    m_children.push_back(std::move(child));
  }
  // Appends the children, in order, to what the vector already holds.
  void GetChildren(NodeVector& out) const { out.insert(out.end(), m_children.begin(), m_children.end()); }
  const NodeVector& Children() const { return m_children; }
  size_t GetChildCount() const { return m_children.size(); }
  void RemoveChildren() { m_children.clear(); }
  NodePtr GetParent() const { return NodePtr(m_parent); }
  Node* GetParentNode() const { return m_parent; }
  void SetParent(Node* parent) { m_parent = parent; }

  virtual void Serialize(VmMemoryArchive& ar) const {
    ar.WriteInt(1);
    Self()->Item().Serialize(ar);
    ar.WriteInt(static_cast<int32_t>(m_children.size()));
    for (const NodePtr& child : m_children) child->Serialize(ar);
  }
  virtual void Deserialize(VmMemoryArchive& ar) { ReadNode(ar, 0); }

 protected:
  // Reads the node form; children are always plain nodes.
  void ReadNode(VmMemoryArchive& ar, int depth) {
    m_children.clear();
    ar.SkipItem();
    Self()->Item().Deserialize(ar);
    int32_t count = StoreArchive::ReadCount(ar, kMinArchiveSize);
    if (count > 0 && depth >= StoreArchive::kMaxTreeDepth) {
      StoreArchive::StopReading(ar);
      return;
    }
    for (int32_t i = 0; i < count && StoreArchive::HasRoom(ar, kMinArchiveSize); ++i) {
      NodePtr child(new Node());
      child->ReadNode(ar, depth + 1);
      AddChild(child);
    }
  }

  NodeVector m_children;
  Node* m_parent = nullptr;

 private:
  Node* Self() { return static_cast<Node*>(this); }
  const Node* Self() const { return static_cast<const Node*>(this); }
};

template <class T>
class CTreeNodeT : public CTreeNodeBaseT<CTreeNodeT<T>, T> {
  typedef CTreeNodeBaseT<CTreeNodeT<T>, T> Base;
  friend Base;

 public:
  using typename Base::NodePtr;
  using typename Base::NodeVector;

  CTreeNodeT() = default;
  explicit CTreeNodeT(const T& value) : m_value(value) {}

  T& GetValue() { return m_value; }
  const T& GetValue() const { return m_value; }

  // A new plain node with a copy of the value (the value's assignment) and
  // clones of the children; a derived root copies its own fields itself.
  NodePtr Clone() const {
    NodePtr copy(new CTreeNodeT<T>());
    CopyInto(*copy);
    return copy;
  }

 protected:
  void CopyInto(CTreeNodeT<T>& copy) const {
    copy.m_value = m_value;
    for (const NodePtr& child : this->m_children) copy.AddChild(child->Clone());
  }

  T m_value;

 private:
  T& Item() { return m_value; }
  const T& Item() const { return m_value; }
};

template <class T>
class CTreeNodeIT : public CTreeNodeBaseT<CTreeNodeIT<T>, T> {
  typedef CTreeNodeBaseT<CTreeNodeIT<T>, T> Base;
  friend Base;

 public:
  using typename Base::NodePtr;
  using typename Base::NodeVector;

  CTreeNodeIT() : m_value(new T()) {}
  explicit CTreeNodeIT(const CRefCountPtr<T>& value) : m_value(value ? value : CRefCountPtr<T>(new T())) {}

  // The held value itself, not a copy.
  CRefCountPtr<T> GetValue() const { return m_value; }

 protected:
  CRefCountPtr<T> m_value;

 private:
  T& Item() const { return *m_value; }
};
