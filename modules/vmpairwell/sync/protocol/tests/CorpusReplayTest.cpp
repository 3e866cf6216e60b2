// Replays every input of the fuzz corpus through the frame and message
// readers, so inputs the fuzzer once found stay harmless in ordinary runs.
#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../fuzz/ProtocolInput.h"

namespace {

std::vector<std::string> CorpusFiles() {
  std::vector<std::string> files;
  if (DIR* d = opendir(PROTOCOL_CORPUS_DIR)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') files.push_back(std::string(PROTOCOL_CORPUS_DIR) + "/" + e->d_name);
    closedir(d);
  }
  return files;
}

std::string Frame(const Notifs::CNotif& n) {
  VmMemoryArchive ar;
  ar.WriteInt(0).WriteObject(static_cast<int32_t>(n.GetType()), n);
  DWORD total = ar.GetSize();
  ar.Rewind();
  ar.WriteInt(static_cast<int32_t>(total));
  return std::string(reinterpret_cast<const char*>(ar.GetData()), total);
}

}  // namespace

TEST(ProtocolCorpus, EveryInputReplaysWithoutHarm) {
  setenv("COMPUTERNAME", "REPLAY", 1);
  auto files = CorpusFiles();
  ASSERT_GE(files.size(), 26u) << PROTOCOL_CORPUS_DIR;
  int messages = 0;
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    messages += ProtocolFuzz::ReplayInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // The seeds hold a well-formed frame of every message.
  EXPECT_GE(messages, 25);
}

// Writes the seed inputs: one frame of each message class, and a few damaged
// ones. Run with --gtest_also_run_disabled_tests to renew them.
TEST(ProtocolCorpus, DISABLED_WriteSeeds) {
  setenv("COMPUTERNAME", "SEED", 1);
  std::vector<std::pair<std::string, std::string>> seeds;
  for (long id = 1; id <= 26; ++id) {
    CRefCountPtr<Notifs::CNotif> n = Notifs::CAllNotifFactory::Create(id);
    n->AddHint(new Hints::CHintProgressActionSwitched("Sync", 2));
    n->AddHint(new Hints::CHintValidatePartnership("{G}"));
    seeds.push_back({"seed-type-" + std::to_string(id), Frame(*n)});
  }
  std::string echo = Frame(Notifs::CNotifEcho());
  seeds.push_back({"seed-empty-reply-then-frame", std::string(4, '\0') + echo});
  seeds.push_back({"seed-two-frames", echo + Frame(Notifs::CNotifSyncAbort())});
  seeds.push_back({"seed-truncated", echo.substr(0, echo.size() / 2)});
  std::string big = echo;
  int32_t huge = 0x600000;
  big.replace(4, 4, reinterpret_cast<const char*>(&huge), 4);
  seeds.push_back({"seed-claims-spill-size", big});
  for (auto& [name, bytes] : seeds) {
    std::ofstream out(std::string(PROTOCOL_CORPUS_DIR) + "/" + name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}
