#include "SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <cstdint>
#include <cstdlib>

#include "winsys.h"

namespace {

// FNV-1a: a short, stable tag for the home folder.
uint32_t Fnv1a(const std::string& text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string SafeName(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (out.size() >= 32) break;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out.push_back(ok ? c : '_');
  }
  return out.empty() ? std::string("host") : out;
}

}  // namespace

std::string CSingleInstance::DefaultName() {
  QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (dir.isEmpty() || !QFileInfo(dir).isDir()) dir = QDir::tempPath();
  const char* home = std::getenv("HOME");
  char tag[16];
  std::snprintf(tag, sizeof(tag), "%08x", Fnv1a(home ? home : ""));
  std::string name = "vmpairwell-" + std::to_string(static_cast<unsigned long>(getuid())) + "-" +
                     SafeName(Platform::ComputerName()) + "-" + tag;
  return (dir + "/").toStdString() + name;
}

CSingleInstance::CSingleInstance(const std::string& name, QObject* parent) : QObject(parent), m_name(name) {}

CSingleInstance::~CSingleInstance() {
  if (m_server) {
    m_server->close();
    delete m_server;
  }
  // The lock file stays: removing it would let two later starts lock two
  // different files.
  if (m_lockFd >= 0) ::close(m_lockFd);
}

bool CSingleInstance::Acquire() {
  if (m_primary) return true;
  std::string lockPath = m_name + ".lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    ActivateRunning();
    return false;
  }
  // Without a lock file (an unwritable folder) the socket alone decides.
  if (fd < 0 && ActivateRunning(500)) return false;
  m_lockFd = fd;
  m_primary = true;

  // Whatever socket is left there belongs to a copy that is gone.
  QLocalServer::removeServer(QString::fromStdString(m_name));
  m_server = new QLocalServer;
  m_server->setSocketOptions(QLocalServer::UserAccessOption);
  connect(m_server, &QLocalServer::newConnection, this, &CSingleInstance::OnNewConnection);
  m_server->listen(QString::fromStdString(m_name));
  return true;
}

bool CSingleInstance::ActivateRunning(int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  // The running copy may be between taking the lock and listening.
  while (true) {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(m_name));
    if (socket.waitForConnected(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) {
      socket.write(kRaiseRequest);
      if (!socket.waitForBytesWritten(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) return false;
      QByteArray answer;
      while (!answer.contains('\n') && !deadline.hasExpired()) {
        if (!socket.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) break;
        answer += socket.read(64);
      }
      return answer == kRaiseAnswer;
    }
    if (deadline.hasExpired()) return false;
    QThread::msleep(50);
  }
}

void CSingleInstance::OnNewConnection() {
  while (QLocalSocket* socket = m_server->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // One short line is all a later start sends; anything longer is cut.
      QByteArray line = socket->read(64);
      if (line.startsWith("raise")) {
        socket->write(kRaiseAnswer);
        socket->flush();
        emit activationRequested();
      }
      socket->disconnectFromServer();
    });
  }
}
