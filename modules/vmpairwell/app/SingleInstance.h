// One running copy per user and computer. The first copy holds a lock file
// for its whole life and answers on a local socket; a later start finds the
// lock taken, asks the running copy over the socket to bring its window to
// the front, and ends. The lock goes with the process, so a crashed copy
// never blocks the next start.
#pragma once

#include <QObject>
#include <string>

class QLocalServer;

class CSingleInstance : public QObject {
  Q_OBJECT
 public:
  // What a later start sends, and the running copy's answer.
  static constexpr char kRaiseRequest[] = "raise\n";
  static constexpr char kRaiseAnswer[] = "ok\n";
  // How long a later start waits for the running copy to answer.
  static constexpr int kAnswerTimeoutMs = 3000;

  // The socket path for this user (user id and home folder) and computer
  // (COMPUTERNAME overrides the host name), under $XDG_RUNTIME_DIR when it
  // is there, else the temporary folder.
  static std::string DefaultName();

  explicit CSingleInstance(const std::string& name = DefaultName(), QObject* parent = nullptr);
  ~CSingleInstance() override;

  // Takes the lock and starts answering later starts. False when another
  // copy holds the lock: that copy has then been asked to come to the front
  // (ActivateRunning).
  bool Acquire();
  // Asks the running copy to bring its window to the front; true when it
  // answered within the time-out.
  bool ActivateRunning(int timeoutMs = kAnswerTimeoutMs);

  bool IsPrimary() const { return m_primary; }
  const std::string& GetName() const { return m_name; }

 signals:
  // A later start asked for the window (emitted on the UI thread).
  void activationRequested();

 private:
  void OnNewConnection();

  std::string m_name;
  int m_lockFd = -1;
  bool m_primary = false;
  QLocalServer* m_server = nullptr;
};
