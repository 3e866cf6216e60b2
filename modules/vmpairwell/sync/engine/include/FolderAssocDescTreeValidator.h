// Checks this computer's side of an association tree against the store and
// turns what changed since the last synchronisation into folder tasks for
// the partner: renamed folders, vanished folders and (simple mode) new
// subfolders below pairs that include subfolders. Works on a copy of the
// tree; the caller adopts GetTree afterwards.
#pragma once

#include <string>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "FolderAssocDescTree.h"
#include "MessageStore.h"

class CFolderAssocDescTreeValidator : public CRefCountedT<FreeThreadedModel> {
 public:
  // Clears the cached item lists of the folders of a subtree.
  class CFolderNodeChasheEraser {
   public:
    explicit CFolderNodeChasheEraser(const IMessageStorePtr& store) : m_store(store) {}
    virtual ~CFolderNodeChasheEraser() = default;
    void Erase(const CFolderAssocDescNode& node);

   private:
    IMessageStorePtr m_store;
  };

  CFolderAssocDescTreeValidator(const std::string& profile, const IMessageStorePtr& store,
                                const CFolderAssocDescTreePtr& tree);
  ~CFolderAssocDescTreeValidator() override = default;

  virtual void OnProcessNode(CFolderAssocDescNode& /*node*/) {}
  CFolderAssocDescTreePtr GetTree() const { return m_tree; }

 protected:
  enum class Mode { Simple, Advanced };
  void ProcessNode(CFolderAssocDescNode& node, Mode mode, const char* source, const char* function);

  std::string m_profile;
  IMessageStorePtr m_store;
  CFolderAssocDescTreePtr m_tree;
};

class CFolderAssocDescTreeValidatorSimple : public CFolderAssocDescTreeValidator {
 public:
  using CFolderAssocDescTreeValidator::CFolderAssocDescTreeValidator;
  void OnProcessNode(CFolderAssocDescNode& node) override;
};

class CFolderAssocDescTreeValidatorAdvanced : public CFolderAssocDescTreeValidator {
 public:
  using CFolderAssocDescTreeValidator::CFolderAssocDescTreeValidator;
  void OnProcessNode(CFolderAssocDescNode& node) override;
};

typedef CRefCountPtr<CFolderAssocDescTreeValidator> CFolderAssocDescTreeValidatorPtr;

// The validator of the tree's working mode (0 simple, 1 advanced); null for
// any other mode.
CFolderAssocDescTreeValidatorPtr CreateTreeValidator(const std::string& profile, const IMessageStorePtr& store,
                                                     const CFolderAssocDescTreePtr& tree);
