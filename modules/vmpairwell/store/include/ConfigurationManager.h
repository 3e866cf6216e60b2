// The synchronisation engine's door to the settings: it reads the active
// partnership's id and stores the settled association tree of the active
// partnership, which saves the settings and tells the engine host.
#pragma once

#include <functional>
#include <string>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "FolderAssocDescTree.h"
#include "Settings.h"

class IConfigurationManager : public CRefCountedT<FreeThreadedModel> {
 public:
  ~IConfigurationManager() override = default;
  virtual void NotifyConfigurationChanged() = 0;
  virtual void SetFolderAssocTrees(const CFolderAssocDescTreePtr& tree) = 0;
  // The id (not the name) of the active partnership; empty when none.
  virtual std::string GetActiveGroupName() = 0;
  // The tree the partner sent (in this computer's orientation), with the
  // user's choice of pairs laid over it while the partner has yet to agree
  // to that choice; when the partner's tree already holds the same choice,
  // the choice counts as agreed from now on.
  virtual CFolderAssocDescTreePtr KeepLocalChoice(const CFolderAssocDescTreePtr& received) = 0;
  // The partner answered a tree this computer sent while holding the
  // choice made at the given time: that choice counts as agreed. A choice
  // made since stays pending.
  virtual void ChoiceAgreed(int64_t choiceTime) = 0;
  // The time of the active partnership's pending choice, 0 when none.
  virtual int64_t GetChoiceTime() = 0;
};

typedef CRefCountPtr<IConfigurationManager> IConfigurationManagerPtr;

class CConfigurationManager : public IConfigurationManager {
 public:
  // changed runs when the stored configuration changed (it may be empty);
  // it may save the settings and rebuild what depends on them.
  CConfigurationManager(std::function<void()> changed, const CSettingsPtr& settings)
      : m_changed(std::move(changed)), m_settings(settings) {}

  void NotifyConfigurationChanged() override;
  // Stores the tree at the active view of the active partnership, saves the
  // settings and tells whoever watches; nothing happens without an active
  // partnership.
  void SetFolderAssocTrees(const CFolderAssocDescTreePtr& tree) override;
  std::string GetActiveGroupName() override;
  CFolderAssocDescTreePtr KeepLocalChoice(const CFolderAssocDescTreePtr& received) override;
  void ChoiceAgreed(int64_t choiceTime) override;
  int64_t GetChoiceTime() override;

 private:
  std::function<void()> m_changed;
  CSettingsPtr m_settings;
};
