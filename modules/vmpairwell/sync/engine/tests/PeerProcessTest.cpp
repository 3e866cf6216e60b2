// Two computers as two real processes over the MAPI layer: "PC-B" serves
// with vmsync_peer, "PC-A" runs synchronisations against it with vmsync_peer
// over TCP loopback, and the store editor stands in for the person who adds,
// reads and deletes items on each computer. PC-A is named "localhost": the
// partnership it proposes carries its computer name, which PC-B must
// resolve to PC-A's address to serve it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

const char* const kProfile = "Outlook";

struct Result {
  int rc = -1;
  std::string out;
  std::string err;
  long peakKb = 0;  // the program's peak resident memory
};

std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

// A simulated computer: its own HOME, XDG folders, machine hive and name.
class Computer {
 public:
  Computer(const std::string& root, const std::string& name) : m_name(name), m_home(root + "/" + name) {
    std::string cmd = "mkdir -p '" + m_home + "'";
    EXPECT_EQ(0, std::system(cmd.c_str()));
    for (char** e = environ; *e; ++e) {
      std::string var = *e;
      for (const char* key : {"HOME=", "XDG_", "COMPUTERNAME=", "PAIRWELL_MACHINE_HIVE="})
        if (var.rfind(key, 0) == 0) var.clear();
      if (!var.empty()) m_env.push_back(var);
    }
    m_env.push_back("HOME=" + m_home);
    m_env.push_back("XDG_DATA_HOME=" + m_home + "/data");
    m_env.push_back("XDG_CONFIG_HOME=" + m_home + "/config");
    m_env.push_back("XDG_STATE_HOME=" + m_home + "/state");
    m_env.push_back("XDG_CACHE_HOME=" + m_home + "/cache");
    m_env.push_back("PAIRWELL_MACHINE_HIVE=" + m_home + "/machine.reg");
    m_env.push_back("COMPUTERNAME=" + name);
  }
  ~Computer() { StopServing(); }

  // Runs a program with this computer's environment; stdin is /dev/null,
  // stderr (the engine's log) goes to a file.
  Result Run(const std::vector<std::string>& args) {
    int out[2];
    EXPECT_EQ(0, pipe2(out, O_CLOEXEC));
    std::string errPath = m_home + "/last-stderr.txt";
    int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = Spawn(args, -1, out[1], errFd);
    close(out[1]);
    close(errFd);
    Result r;
    r.out = ReadAll(out[0]);
    close(out[0]);
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.peakKb = usage.ru_maxrss;
    std::ifstream in(errPath);
    r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (r.err.size() > 20000) r.err = r.err.substr(r.err.size() - 20000);
    return r;
  }

  std::string Editor(const std::vector<std::string>& args) {
    std::vector<std::string> all{STOREEDITOR};
    all.insert(all.end(), args.begin(), args.end());
    Result r = Run(all);
    EXPECT_EQ(0, r.rc) << m_name << " storeeditor " << args[0] << ": " << r.err;
    return r.out;
  }

  // A profile with one personal store, as a user would set it up.
  void SetUpProfile() {
    Editor({"create-profile", kProfile});
    Editor({"create-store", kProfile, "Personal Folders"});
  }

  std::string AddItem(const std::string& folder, const std::vector<std::string>& options) {
    std::vector<std::string> args{"add-item", kProfile, folder};
    args.insert(args.end(), options.begin(), options.end());
    std::string out = Editor(args);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  // Subject -> entry id of the folder's items.
  std::map<std::string, std::string> Items(const std::string& folder) {
    std::map<std::string, std::string> items;
    std::istringstream lines(Editor({"list-items", kProfile, folder}));
    std::string line;
    while (std::getline(lines, line)) {
      // "<entry id> <read|unread> <subject>"
      size_t first = line.find(' ');
      if (first == std::string::npos) continue;
      size_t second = line.find_first_not_of(' ', line.find(' ', first + 1));
      items[second == std::string::npos ? "" : line.substr(second)] = line.substr(0, first);
    }
    return items;
  }

  // The store editor's property dump, then the item's recipients and
  // attachments as the driver reads them over the MAPI layer.
  std::string Dump(const std::string& entryId) {
    Result r = Run({VMSYNC_PEER, "show", kProfile, entryId});
    EXPECT_EQ(0, r.rc) << r.err;
    return Editor({"dump", kProfile, entryId}) + r.out;
  }

  std::map<std::string, std::string> Folders() {
    Result r = Run({VMSYNC_PEER, "folders", kProfile});
    EXPECT_EQ(0, r.rc) << r.err;
    std::map<std::string, std::string> folders;
    std::istringstream lines(r.out);
    std::string kind, id;
    while (lines >> kind >> id) folders[kind] = id;
    return folders;
  }

  // Starts serving; the port it listens on.
  int Serve() {
    int in[2], out[2];
    EXPECT_EQ(0, pipe2(in, O_CLOEXEC));
    EXPECT_EQ(0, pipe2(out, O_CLOEXEC));
    std::string log = m_home + "/serve.log";
    int errFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    m_server = Spawn({VMSYNC_PEER, "serve", kProfile}, in[0], out[1], errFd);
    close(in[0]);
    close(out[1]);
    close(errFd);
    m_serverIn = in[1];
    // The first line is "PORT <n>"; the driver flushes it once listening.
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    int port = 0;
    if (line.rfind("PORT ", 0) == 0) port = std::atoi(line.c_str() + 5);
    EXPECT_GT(port, 0) << "server said '" << line << "'";
    return port;
  }

  int StopServing() {
    if (m_server <= 0) return 0;
    close(m_serverIn);  // end of input: the driver stops
    int status = 0;
    waitpid(m_server, &status, 0);
    m_server = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The serving program's peak resident memory so far (KB).
  long ServerPeakKb() {
    std::ifstream in("/proc/" + std::to_string(m_server) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
  }

  std::string ServeLog() {
    std::ifstream in(m_home + "/serve.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  const std::string& Home() const { return m_home; }

 private:
  // Every descriptor of this process is opened close-on-exec: a child that
  // inherited the server's stdin pipe would keep the server from ever
  // seeing the end of its input.
  pid_t Spawn(const std::vector<std::string>& args, int inFd, int outFd, int errFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (inFd >= 0)
      posix_spawn_file_actions_adddup2(&actions, inFd, STDIN_FILENO);
    else
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : m_env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(0, posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data())) << argv[0];
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  std::string m_name;
  std::string m_home;
  std::vector<std::string> m_env;
  pid_t m_server = 0;
  int m_serverIn = -1;
};

class PeerProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vmsync-e2e-XXXXXX";
    m_root = mkdtemp(tmpl);
    a = std::make_unique<Computer>(m_root, "localhost");
    b = std::make_unique<Computer>(m_root, "PC-B");
    a->SetUpProfile();
    b->SetUpProfile();
    std::ofstream(m_root + "/plan.txt") << "first line of the plan\nsecond line\n";
  }
  void TearDown() override {
    a.reset();
    b.reset();
    if (!HasFailure()) {
      std::string cmd = "rm -rf '" + m_root + "'";
      (void)std::system(cmd.c_str());
    }
  }

  // A synchronisation run from PC-A against the serving PC-B.
  void SyncFromA(int port, const std::map<std::string, std::string>& fa, const std::map<std::string, std::string>& fb) {
    std::vector<std::string> args{VMSYNC_PEER, "sync", kProfile, "127.0.0.1", std::to_string(port), kProfile};
    for (const char* kind : {"Calendar", "Contacts", "Notes"}) args.push_back(fa.at(kind) + "=" + fb.at(kind));
    Result r = a->Run(args);
    ASSERT_EQ(0, r.rc) << "PC-A:\n" << r.err << "\nPC-B:\n" << b->ServeLog();
  }

  std::string m_root;
  std::unique_ptr<Computer> a, b;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST_F(PeerProcesses, FullSynchronisationMovesItemsBothWaysAndDeletionsToTheBackupFolder) {
  std::string attachment = m_root + "/plan.txt";
  a->AddItem("Calendar", {"--subject", "Dentist", "--body", "Bring the card", "--start", "2024-03-01T09:00:00Z",
                          "--end", "2024-03-01T10:00:00Z", "--to", "anna@example.org", "--attach", attachment});
  a->AddItem("Contacts", {"--subject", "Anna Berg", "--body", "met at the fair"});
  b->AddItem("Notes", {"--subject", "Shopping", "--body", "milk, bread", "--cc", "bob@example.org"});
  b->AddItem("Calendar", {"--subject", "Team lunch", "--body", "the usual place", "--to", "team@example.org",
                          "--attach", attachment});

  std::map<std::string, std::string> fa = a->Folders(), fb = b->Folders();
  ASSERT_EQ(3u, fa.size());
  ASSERT_EQ(3u, fb.size());
  int port = b->Serve();
  ASSERT_GT(port, 0);

  SyncFromA(port, fa, fb);
  for (Computer* c : {a.get(), b.get()}) {
    std::map<std::string, std::string> calendar = c->Items("Calendar");
    ASSERT_EQ(2u, calendar.size()) << c->Home();
    ASSERT_TRUE(calendar.count("Dentist") && calendar.count("Team lunch")) << c->Home();
    ASSERT_EQ(1u, c->Items("Contacts").count("Anna Berg")) << c->Home();
    ASSERT_EQ(1u, c->Items("Notes").count("Shopping")) << c->Home();
    // Body, recipients and attachments came with the item.
    std::string dentist = c->Dump(calendar["Dentist"]);
    EXPECT_TRUE(Has(dentist, "Bring the card")) << dentist;
    EXPECT_TRUE(Has(dentist, "recipient anna@example.org")) << dentist;
    EXPECT_TRUE(Has(dentist, "attachment plan.txt 35 first line of the plan|second line|")) << dentist;
    std::string lunch = c->Dump(calendar["Team lunch"]);
    EXPECT_TRUE(Has(lunch, "the usual place")) << lunch;
    EXPECT_TRUE(Has(lunch, "recipient team@example.org")) << lunch;
    EXPECT_TRUE(Has(lunch, "attachment plan.txt 35 first line of the plan|second line|")) << lunch;
    std::string shopping = c->Dump(c->Items("Notes")["Shopping"]);
    EXPECT_TRUE(Has(shopping, "milk, bread")) << shopping;
    EXPECT_TRUE(Has(shopping, "recipient bob@example.org")) << shopping;
  }

  // Nothing changed: a second run moves nothing and both stores stay as they are.
  std::map<std::string, std::string> calendarA = a->Items("Calendar"), calendarB = b->Items("Calendar");
  SyncFromA(port, fa, fb);
  EXPECT_EQ(calendarA, a->Items("Calendar"));
  EXPECT_EQ(calendarB, b->Items("Calendar"));
  EXPECT_EQ(1u, a->Items("Notes").size());
  EXPECT_EQ(1u, b->Items("Contacts").size());

  // Deleted by the user on A: removed on B into B's backup folder.
  a->Editor({"delete-item", kProfile, calendarA["Team lunch"]});
  a->Editor({"delete-item", kProfile, a->Items("Contacts")["Anna Berg"]});
  SyncFromA(port, fa, fb);
  EXPECT_EQ(1u, b->Items("Calendar").size());
  EXPECT_EQ(1u, b->Items("Calendar").count("Dentist"));
  EXPECT_TRUE(b->Items("Contacts").empty());
  std::map<std::string, std::string> backup = b->Items("VmBackupFolder");
  EXPECT_EQ(1u, backup.count("Team lunch")) << b->Editor({"list-folders", kProfile});
  EXPECT_EQ(1u, backup.count("Anna Berg"));
  // And deleted on B: removed on A.
  b->Editor({"delete-item", kProfile, b->Items("Notes")["Shopping"]});
  SyncFromA(port, fa, fb);
  EXPECT_TRUE(a->Items("Notes").empty());
  EXPECT_EQ(1u, a->Items("VmBackupFolder").count("Shopping"));

  EXPECT_EQ(0, b->StopServing()) << b->ServeLog();
}

// The same item changed on both computers within one second: no time orders
// the two versions, and both computers end with the same one (the version
// made on the computer whose name sorts first: "localhost" before "PC-B");
// the other is kept in the backup folder of the computer that held it.
TEST_F(PeerProcesses, SameSecondEditsOnBothComputersEndAlike) {
  a->AddItem("Notes", {"--subject", "Shared", "--body", "original"});
  std::map<std::string, std::string> fa = a->Folders(), fb = b->Folders();
  int port = b->Serve();
  ASSERT_GT(port, 0);
  SyncFromA(port, fa, fb);
  const std::string onA = a->Items("Notes")["Shared"], onB = b->Items("Notes")["Shared"];
  ASSERT_FALSE(onA.empty());
  ASSERT_FALSE(onB.empty());

  // Both edits in one second (tried again should a second end between them).
  bool sameSecond = false;
  for (int attempt = 0; attempt < 5 && !sameSecond; ++attempt) {
    time_t start = time(nullptr);
    while (time(nullptr) == start) usleep(5000);
    start = time(nullptr);
    a->Editor({"set-item", kProfile, onA, "--body", "A edit"});
    b->Editor({"set-item", kProfile, onB, "--body", "B edit"});
    sameSecond = time(nullptr) == start;
  }
  ASSERT_TRUE(sameSecond);

  SyncFromA(port, fa, fb);
  SyncFromA(port, fa, fb);
  std::string itemA = a->Dump(a->Items("Notes")["Shared"]);
  std::string itemB = b->Dump(b->Items("Notes")["Shared"]);
  EXPECT_TRUE(Has(itemA, "A edit")) << itemA;
  EXPECT_TRUE(Has(itemB, "A edit")) << itemB;
  std::map<std::string, std::string> backup = b->Items("VmBackupFolder");
  ASSERT_EQ(1u, backup.count("Shared")) << b->Editor({"list-folders", kProfile});
  EXPECT_TRUE(Has(b->Dump(backup["Shared"]), "B edit"));
  EXPECT_TRUE(a->Items("VmBackupFolder").empty());

  // Settled: the next run moves nothing.
  std::vector<std::string> args{VMSYNC_PEER, "sync", kProfile, "127.0.0.1", std::to_string(port), kProfile};
  Result settled = a->Run(args);
  EXPECT_EQ(0, settled.rc) << settled.err;
  EXPECT_FALSE(Has(settled.err, "Uploading 1 items")) << settled.err;
  EXPECT_FALSE(Has(settled.err, "Downloading 1 items")) << settled.err;
  EXPECT_EQ(0, b->StopServing()) << b->ServeLog();
}

// A changed large item is stored over its old version with no more memory
// than its first copy took: the received image and one working copy, never
// the old version beside them. Peak resident memory of each receiving
// program, measured for the first copy and for an update in either
// direction (the serving side stores uploads, the synchronising side
// downloads).
TEST_F(PeerProcesses, UpdatingALargeItemTakesNoMoreMemoryThanItsFirstCopy) {
  const long itemKb = 64 * 1024;
  const std::string attachment = m_root + "/large.bin";
  ASSERT_EQ(0, std::system(("head -c " + std::to_string(itemKb * 1024) + " /dev/urandom > '" + attachment + "'").c_str()));
  a->AddItem("Notes", {"--subject", "Large", "--body", "first", "--attach", attachment});
  std::map<std::string, std::string> fa = a->Folders(), fb = b->Folders();
  std::vector<std::string> sync{VMSYNC_PEER, "sync", kProfile, "127.0.0.1", "", kProfile};
  for (const char* kind : {"Calendar", "Contacts", "Notes"}) sync.push_back(fa.at(kind) + "=" + fb.at(kind));
  // One run against a freshly started server: the server's program alone,
  // then its peak while the run lasts.
  auto run = [&](long* serverProgramKb, long* serverPeakKb, long* clientPeakKb) {
    int port = b->Serve();
    ASSERT_GT(port, 0);
    *serverProgramKb = b->ServerPeakKb();
    sync[4] = std::to_string(port);
    Result r = a->Run(sync);
    ASSERT_EQ(0, r.rc) << r.err << b->ServeLog();
    *serverPeakKb = b->ServerPeakKb();
    *clientPeakKb = r.peakKb;
    ASSERT_EQ(0, b->StopServing()) << b->ServeLog();
  };
  long program = 0, firstCopy = 0, client = 0;
  run(&program, &firstCopy, &client);
  ASSERT_EQ(1u, b->Items("Notes").count("Large"));

  // Changed on A: B stores the new version over the old one.
  long updated = 0, sent = 0;
  sleep(1);
  a->Editor({"set-item", kProfile, a->Items("Notes")["Large"], "--body", "changed on A"});
  run(&program, &updated, &sent);
  EXPECT_TRUE(Has(b->Dump(b->Items("Notes")["Large"]), "changed on A"));
  // Changed on B: A fetches it and stores it over its own.
  long fetchedServer = 0, fetched = 0;
  sleep(1);
  b->Editor({"set-item", kProfile, b->Items("Notes")["Large"], "--body", "changed on B"});
  run(&program, &fetchedServer, &fetched);
  EXPECT_TRUE(Has(a->Dump(a->Items("Notes")["Large"]), "changed on B"));

  std::printf("item %ld KB; program %ld KB; first copy %ld KB (its sender %ld KB); update stored by the server "
              "%ld KB (its sender %ld KB); update fetched and stored by the initiator %ld KB (its server %ld KB)\n",
              itemKb, program, firstCopy, client, updated, sent, fetched, fetchedServer);
  // Twice the item and the program, with room for the allocator's slack.
  const long bound = 2 * itemKb + program + 16 * 1024;
  EXPECT_LE(firstCopy, bound);
  EXPECT_LE(updated, bound);
  EXPECT_LE(fetched, bound);
  EXPECT_LE(fetchedServer, bound);
  EXPECT_LE(client, bound);
  EXPECT_LE(sent, bound);
}
