// The computer the wizard tests run on: its own HOME and XDG folders, the
// MAPI layer with the profiles "Work" (default) and "Home", the program's
// message store and synchroniser context over it, and a partner stand-in on
// a local port that answers the wizard's requests the way the program does
// (or, when told, not at all or wrongly). Message boxes and modal dialogs
// are answered by script.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FolderDesc.h"
#include "MessageStore.h"
#include "Settings.h"

class QWidget;
#include "SynchronizerContext.h"

class WizardEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  static std::string Home();
  static CMessageStorePtr Store();
};

// The partner stand-in: one request per connection. Hang keeps every
// connection open without reading or answering (HangAfterEcho answers the
// echo first) until the mode changes.
class CFakePartner {
 public:
  enum Mode { Normal, Silent, WrongReply, Hang, HangAfterEcho };
  CFakePartner();
  ~CFakePartner();
  int Port() const { return m_port; }

  std::atomic<Mode> mode{Normal};
  // The computer name the partner's replies carry.
  std::string computerName = "PARTNER-PC";
  std::vector<std::string> profiles{"Outlook", "Archive"};
  std::string defaultProfile = "Outlook";
  CFolderDescNodePtr tree;
  std::vector<long> Requests();
  std::vector<std::string> TreeProfiles();

 private:
  void Serve();
  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::mutex m_lock;
  std::vector<long> m_requests;
  std::vector<int> m_held;
  std::vector<std::string> m_treeProfiles;
};

// The partner's folder tree: every default folder, a subfolder and a
// folder of its own.
CFolderDescNodePtr PartnerTree();

// Records message boxes and answers them with IDOK.
class CMessageBoxRecorder {
 public:
  CMessageBoxRecorder();
  ~CMessageBoxRecorder();
  std::vector<std::string> texts;
  std::vector<unsigned> types;
  std::string Last() const { return texts.empty() ? std::string() : texts.back(); }
};

// Answers the next modal dialog that opens: accept or reject; counts them.
class CModalAnswerer {
 public:
  explicit CModalAnswerer(bool accept);
  ~CModalAnswerer();
  int shown = 0;
  std::string lastClass;
  // The last dialog's window under it, and its text (the not-responding
  // notice's).
  QWidget* lastParent = nullptr;
  std::string lastText;

 private:
  bool m_accept;
  class QTimer* m_timer;
};

// A settings object over a file in the test HOME, listening on the port.
CSettingsPtr MakeSettings(int port);
Sync::CSynchronizerContextPtr MakeContext(const CSettingsPtr& settings);
